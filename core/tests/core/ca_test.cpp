// The core's trust operations, `ca_info` and `install_ca`, end to end with
// the real NSS certutil on a temporary database (never the user's own).
#include <sys/stat.h>

#include "bramblecot/util/error.hpp"
#include "core/core_fixture.hpp"

namespace bc::testing {
namespace {

// What was done here and what is left for Firefox, with this system's paths.
std::string installed(const fs::path& database, const fs::path& data_dir) {
  return "Installed in your NSS database " + database.string() +
         ", which Chromium, Chrome and other NSS-based programs read. Firefox keeps its own store: import " +
         (data_dir / "ca" / "bramblecot-ca.crt").string() + " under Settings, Certificates";
}

class CaTest : public CoreFixture {
 protected:
  fs::path database() const { return root_ / "home" / ".pki" / "nssdb"; }

  CoreOptions with_certutil(const std::string& program) {
    CoreOptions o = options();
    o.trust_store = certs::TrustStore{program, database()};
    return o;
  }

  Core& start_with(const std::string& program) {
    core_ = Core::start(data_dir_, std::nullopt, with_certutil(program));
    return *core_;
  }

  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = root_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(CaTest, InstallThenInstalledAndRegeneratedAuthorityIsNot) {
  Core& core = start_with("certutil");

  CaInfo before = run(core, core.ca_info());
  EXPECT_EQ(before.cert_path, (data_dir_ / "ca" / "bramblecot-ca.crt").string());
  EXPECT_EQ(before.subject, "Bramblecot Local CA");
  EXPECT_FALSE(before.installed);

  EXPECT_EQ(run(core, core.install_ca()), installed(database(), data_dir_));
  EXPECT_TRUE(fs::exists(database() / "cert9.db"));

  CaInfo after = run(core, core.ca_info());
  EXPECT_TRUE(after.installed);
  EXPECT_EQ(after.cert_path, before.cert_path);
  EXPECT_TRUE(run(core, core.state()).ca.installed);

  // A second data folder makes an authority of its own with the same name;
  // the shared database trusts only the first one.
  auto other = Core::start(root_ / "data2", std::nullopt, with_certutil("certutil"));
  CaInfo regenerated = run(*other, other->ca_info());
  EXPECT_EQ(regenerated.subject, "Bramblecot Local CA");
  EXPECT_FALSE(regenerated.installed);
  EXPECT_TRUE(run(core, core.ca_info()).installed);

  // Installing the new one trusts it too.
  EXPECT_EQ(run(*other, other->install_ca()), installed(database(), root_ / "data2"));
  EXPECT_TRUE(run(*other, other->ca_info()).installed);
  EXPECT_TRUE(run(core, core.ca_info()).installed);
}

TEST_F(CaTest, InstallFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> program;
    std::string message;  // the error's outermost message
    std::string full;     // the whole chain
  };
  const std::vector<Case> cases = {
      {"missing program", [this] { return (root_ / "no-certutil").string(); }, "certutil not found",
       "certutil not found: No such file or directory (os error 2)"},
      {"certutil exits with a failure",
       [this] {
         return script("fake-certutil", "echo '  the database is locked  '\necho noise >&2\nexit 3\n").string();
       },
       "certutil failed: the database is locked", "certutil failed: the database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core& core = start_with(c.program());
    EXPECT_FALSE(run(core, core.ca_info()).installed);
    try {
      run(core, core.install_ca());
      ADD_FAILURE() << "installed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.full(), c.full);
    }
    EXPECT_FALSE(run(core, core.ca_info()).installed);
    EXPECT_FALSE(fs::exists(database() / "cert9.db"));
    core_.reset();
  }
}

}  // namespace
}  // namespace bc::testing

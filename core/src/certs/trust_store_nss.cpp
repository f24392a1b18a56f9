// The trust store on Linux: the user's shared NSS database, the one that
// Chromium-based browsers read. The trust check reads it in process through
// NSS's own library, so a status read starts no program; `certutil` only
// installs.
#include <cert.h>
#include <certdb.h>
#include <dlfcn.h>
#include <nss.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "files.hpp"

namespace bc::certs {

namespace {

// What was done on this system and what is left: Chromium, Chrome and the
// other NSS-based programs read the user's shared database; Firefox keeps
// a certificate store of its own, so there the certificate file is
// imported by hand.
std::string installed_text(const LocalCa& ca, const TrustStore& store) {
  return "Installed in your NSS database " + store.database.string() +
         ", which Chromium, Chrome and other NSS-based programs read. Firefox keeps its own store: import " +
         ca.cert_path().string() + " under Settings, Certificates";
}

std::string database_arg(const TrustStore& store) { return "sql:" + store.database.string(); }

struct CertFree {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct CertListFree {
  void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};
using CertPtr = std::unique_ptr<CERTCertificate, CertFree>;
using CertListPtr = std::unique_ptr<CERTCertList, CertListFree>;

// NSS keeps one set of open databases per process: every context opened
// while another is open adds its database to the same set, so one check
// at a time keeps each answer to its own database.
std::mutex nss_mutex;

// True when the database lists, among the certificates that share the
// subject of the one stored under the authority's nickname (the set that
// `certutil -L -n` prints), this very certificate (byte for byte, so an
// earlier authority of the same name does not count) trusted to issue
// server certificates (the "C" of "C,,"). A certificate added without
// trust, as a failed install can leave it, does not count.
// NSS loads its software token and that token's cryptography library when
// a context opens and unloads them when the last one closes: mapping and
// relocating them again made up about 40 % of a check. Holding one more
// reference keeps the code loaded; every context still starts the token
// afresh and opens the database anew. Failures are harmless: NSS then loads
// them itself as before.
void keep_token_libraries_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"libsoftokn3.so", "libfreeblpriv3.so"}) (void)::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  });
}

bool database_trusts(const std::string& database, const std::vector<std::uint8_t>& der) {
  keep_token_libraries_loaded();
  std::lock_guard<std::mutex> hold(nss_mutex);
  // Read-only and for this call alone: no module list, no built-in roots,
  // nothing kept once the context is shut down, so the next call sees the
  // database as it is then. A missing database fails here.
  NSSInitContext* context =
      NSS_InitContext(database.c_str(), "", "", "", nullptr,
                      NSS_INIT_READONLY | NSS_INIT_NOMODDB | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
  if (context == nullptr) return false;
  bool trusted = false;
  {
    CERTCertDBHandle* handle = CERT_GetDefaultCertDB();
    std::string nickname(kCaName);
    CertPtr named(CERT_FindCertByNicknameOrEmailAddrCX(handle, nickname.data(), nullptr));
    if (named) {
      CertListPtr same_subject(CERT_CreateSubjectCertList(nullptr, handle, &named->derSubject, PR_Now(), PR_FALSE));
      if (same_subject) {
        for (CERTCertListNode* node = CERT_LIST_HEAD(same_subject.get()); !CERT_LIST_END(node, same_subject.get());
             node = CERT_LIST_NEXT(node)) {
          const SECItem& item = node->cert->derCert;
          if (item.len != der.size() || std::memcmp(item.data, der.data(), der.size()) != 0) continue;
          CERTCertTrust trust{};
          if (CERT_GetCertTrust(node->cert, &trust) == SECSuccess && (trust.sslFlags & CERTDB_TRUSTED_CA) != 0) {
            trusted = true;
            break;
          }
        }
      }
    }
  }
  NSS_ShutdownContext(context);
  return trusted;
}

// The files whose state decides what the database says: the certificate
// database itself and the journal SQLite keeps beside it while a change is
// under way. Each is known by its identity and its change times; any write
// to a file moves its modification and change times, and a file replaced
// by another is another inode.
struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileMark& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileMark mark_of(const std::filesystem::path& file) {
  struct stat st {};
  FileMark m;
  if (::stat(file.c_str(), &st) != 0) return m;
  m = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return m;
}

using DatabaseMark = std::array<FileMark, 3>;

DatabaseMark mark_of_database(const std::filesystem::path& database) {
  return {mark_of(database / "cert9.db"), mark_of(database / "cert9.db-journal"), mark_of(database / "cert9.db-wal")};
}

// A file's times have the granularity of the kernel's clock tick (of a
// second on some file systems), so a change made within the same tick as
// the read that follows it can leave them as they were. An answer is
// therefore kept only when every file was last changed well before it was
// read; a database changed within that moment is read again each time.
constexpr auto kSettledAfter = std::chrono::seconds(2);

bool settled(const DatabaseMark& mark, std::chrono::system_clock::time_point now) {
  for (const FileMark& m : mark) {
    if (!m.exists) continue;
    for (const timespec& t : {m.mtime, m.ctime}) {
      const auto at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                         std::chrono::nanoseconds(t.tv_nsec)));
      if (at > now - kSettledAfter) return false;
    }
  }
  return true;
}

// The last answer, for the database and the authority it was read for.
// The status answer asks for the trust on every call; opening the
// database costs milliseconds, looking at three files microseconds, and
// an unchanged database gives the same answer.
struct TrustAnswer {
  std::filesystem::path database;
  std::vector<std::uint8_t> der;
  DatabaseMark mark;
  bool trusted = false;
};
std::mutex answer_mutex;
std::optional<TrustAnswer> last_answer;

bool cached_trust(const TrustStore& store, const std::vector<std::uint8_t>& der) {
  const std::filesystem::path& database = store.database;
  const auto now = store.now();
  const DatabaseMark mark = mark_of_database(database);
  {
    std::lock_guard<std::mutex> hold(answer_mutex);
    if (last_answer && last_answer->mark == mark && last_answer->database == database && last_answer->der == der)
      return last_answer->trusted;
  }
  const bool trusted = database_trusts(database_arg(store), der);
  // Kept only when the files read are the ones marked before the read.
  if (settled(mark, now) && mark_of_database(database) == mark) {
    std::lock_guard<std::mutex> hold(answer_mutex);
    last_answer = TrustAnswer{database, der, mark, trusted};
  }
  return trusted;
}

platform::Output run_certutil(const TrustStore& store, const std::vector<std::string>& args) {
  platform::RunOptions limit;  // the short-program limit
  limit.label = "certutil " + args.front();
  try {
    return platform::run_program(store.certutil, args, {}, limit);
  } catch (const platform::TimeLimitError&) {
    throw;
  } catch (const Error& e) {
    throw e.context("certutil not found");
  }
}

// NSS's certutil reports its failures on standard error; standard output
// is used when it says anything.
void check_success(const platform::Output& r) {
  if (r.status.success()) return;
  std::string text(utf8::trim(utf8::lossy(r.out)));
  if (text.empty()) text = std::string(utf8::trim(utf8::lossy(r.err)));
  throw Error("certutil failed: " + text);
}

}  // namespace

TrustStore TrustStore::for_current_user() {
  TrustStore store;
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  store.database = home / ".pki" / "nssdb";
  return store;
}

CaInfo ca_info_check(const LocalCa& ca, const TrustStore& store) {
  CaInfo info;
  info.cert_path = ca.cert_path().string();
  info.subject = std::string(kCaName);
  info.installed = cached_trust(store, ca.cert_der());
  return info;
}

std::string install_ca_blocking(const LocalCa& ca, const TrustStore& store) {
  const std::string db = database_arg(store);
  struct stat st {};
  if (::stat((store.database / "cert9.db").c_str(), &st) != 0) {
    create_private_dirs(store.database);
    check_success(run_certutil(store, {"-N", "-d", db, "--empty-password"}));
  }
  // "C,,": trusted to issue server certificates; nothing for mail or code.
  // The empty password file answers a database without a password and
  // makes one with a password fail at once instead of prompting on the
  // terminal.
  check_success(run_certutil(store, {"-A", "-d", db, "-f", "/dev/null", "-n", std::string(kCaName), "-t", "C,,", "-i",
                                     ca.cert_path().string()}));
  return installed_text(ca, store);
}

}  // namespace bc::certs

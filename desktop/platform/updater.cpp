/*
 * Finds out from a JSON manifest whether a newer version exists, downloads its package, verifies
 * the minisign signature and replaces the running program's file. check() fetches and reads the
 * manifest and remembers the result in last_; download_and_install() takes that, or checks first,
 * then fetches the package and hands it to install_package on the service's own thread. The mutex
 * guards last_ and the lazily made thread pool, and is not held across a co_await. The fetch
 * function is passed in; the one for HTTPS follows redirects under a single time limit.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"

namespace bc::desktop {

namespace {

namespace asio = boost::asio;

// The updater follows a few redirects (release files are often served from
// another host), always to https addresses.
constexpr int kMaxRedirects = 5;
// The largest manifest or package read.
constexpr std::size_t kMaxDownload = 512u * 1024 * 1024;

// The identifiers are views into the parsed text, which must outlive this struct. An empty pre
// means a release; build metadata is checked but not kept.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // dot-separated pre-release identifiers
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Refuses leading zeros, and numbers too large for 64 bits: from_chars reports those as out of
// range, as with twenty nines.
bool numeric_part(std::string_view s, unsigned long long& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Keeps empty parts, so n separators give n + 1 parts and an empty text gives one empty part. That
// lets the callers catch a stray dot or a trailing hyphen.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = ascii::is_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Cuts from the back: build metadata first, since it may contain hyphens, then the pre-release at
// the first hyphen left, since it may contain more. 1.2.3-rc-1+b-7 gives the build b-7, the
// pre-release rc-1 and the core 1.2.3. Errors name the whole text, not the part left over.
Version parse_version(std::string_view text) {
  auto bad = [&] { return Error(fmt::format("invalid version {}", code_span(text))); };
  std::string_view s = text;
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.')) {
      if (!identifier_ok(id)) throw bad();
    }
    s = s.substr(0, plus);
  }
  Version v;
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto id : v.pre) {
      // Leading zeros are refused in numeric pre-release identifiers but allowed in build
      // metadata, which takes no part in ordering.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) throw bad();
    }
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3 || !numeric_part(core[0], v.major) || !numeric_part(core[1], v.minor) ||
      !numeric_part(core[2], v.patch)) {
    throw bad();
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // With no leading zeros, which parse_version ensures, the longer number is the larger one, and
    // equal lengths compare as text. So 2 comes before 10, and numbers of whatever length cannot
    // overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A member that is missing or not a string reads as empty, so callers need a single test for both.
std::string member_text(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

}  // namespace

std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Gives exactly -1, 0 or 1, and throws if either text is not a valid version.
int compare_versions(std::string_view a, std::string_view b) {
  const Version x = parse_version(a);
  const Version y = parse_version(b);
  for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  // A pre-release comes before the release itself.
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
  // The first differing identifier decides. If the shared ones are equal, the longer list is
  // later: alpha comes before alpha.1.
  for (size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
    if (int c = compare_identifiers(x.pre[i], y.pre[i]); c != 0) return c;
  }
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

// The package's address and signature are left out.
json::Value Update::to_json() const {
  json::Value v = json::Value::object();
  v.add("version", json::Value::string(version));
  v.add("current_version", json::Value::string(current_version));
  v.add("date", json::Value::string(date));
  v.add("body", json::Value::string(body));
  return v;
}

// Gives nothing when the offered version is not newer, and throws when the manifest cannot be
// used. The signature is decoded here but verified only by install_package.
std::optional<Update> read_manifest(std::string_view text, std::string_view current_version) {
  json::Value manifest;
  try {
    manifest = json::parse(text);
  } catch (const Error& e) {
    throw e.context("cannot read the release manifest");
  }
  if (!manifest.is_object()) throw Error("the release manifest is not a JSON object");
  const std::string version = member_text(manifest, "version");
  if (version.empty()) throw Error("the release manifest has no version");
  int order = 0;
  try {
    order = compare_versions(version, current_version);
  } catch (const Error& e) {
    throw e.context("invalid release manifest");
  }
  // Decided before the package is looked up, so a manifest for the current version is no error
  // even if it lists nothing for this platform.
  if (order <= 0) return std::nullopt;

  const json::Value* platforms = manifest.find("platforms");
  const json::Value* package =
      platforms != nullptr && platforms->is_object() ? platforms->find(update_platform()) : nullptr;
  if (package == nullptr || !package->is_object()) {
    throw Error(fmt::format("the release manifest has no package for {}", update_platform()));
  }
  Update u;
  u.version = version;
  u.current_version = std::string(current_version);
  u.date = member_text(manifest, "pub_date");
  u.body = member_text(manifest, "notes");
  u.url = member_text(*package, "url");
  // A missing address reads as empty and is refused here too.
  if (u.url.rfind("https://", 0) != 0) throw Error("the update package address is not https");
  const std::string signature = member_text(*package, "signature");
  if (signature.empty()) throw Error("the update package has no signature");
  try {
    // The manifest may carry the signature file's text itself or its base64 form; the first words
    // of the file tell them apart.
    u.signature = signature.rfind("untrusted comment:", 0) == 0 ? signature : base64_decode(signature);
  } catch (const Error& e) {
    throw e.context("invalid signature in the release manifest");
  }
  return u;
}

void install_package(const std::filesystem::path& executable, std::string_view package, std::string_view signature,
                     const MinisignKey& key) {
  // Comes before anything touches the disk, so a refused package leaves the folder as it was.
  try {
    verify_minisign(key, package, signature);
  } catch (const Error& e) {
    throw e.context("the update package does not verify");
  }

  const std::filesystem::path dir = executable.parent_path();
  // Names the folder because the new file is made there: the right to write to the folder counts,
  // not that to the old file.
  auto cannot_write = [&](const Error& cause) { return cause.context(fmt::format("cannot write {}", code_span(dir.string()))); };
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) {
    throw os_error(errno).context(fmt::format("cannot read {}", code_span(executable.string())));
  }
  // Replaced whole, with the old file's permissions: a program started
  // meanwhile runs the old version or the new one, never a torn file.
  std::optional<FileReplacement> file;
  try {
    file.emplace(executable, st.st_mode & 07777);
    file->write(package);
  } catch (const Error& e) {
    throw cannot_write(e);
  }
  try {
    file->commit();
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot replace {}", code_span(executable.string())));
  }
}

}  // namespace bc::desktop

namespace bc::desktop {

// Nothing is judged here: check() looks at the settings and download_and_install() parses the key,
// each when called.
UpdateService::UpdateService(Settings settings, std::string current_version, std::filesystem::path executable,
                             Fetch fetch, UpdateLimits limits)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      executable_(std::move(executable)),
      fetch_(std::move(fetch)),
      limits_(limits) {}

// Defined here, where asio::thread_pool is a complete type, as destroying a unique_ptr to it
// requires.
UpdateService::~UpdateService() = default;

asio::awaitable<std::optional<Update>> UpdateService::check() {
  if (settings_.endpoint.empty() || settings_.public_key.empty()) {
    throw Error("updates are not configured in this build");
  }
  if (settings_.endpoint.rfind("https://", 0) != 0) throw Error("the update endpoint is not https");
  net::RequestLimits limits;
  // The manifest gets a limit in all, however steadily it arrives.
  limits.timeout = limits_.manifest;
  limits.max_body = kMaxDownload;
  std::string manifest;
  try {
    manifest = co_await fetch_(settings_.endpoint, std::move(limits), Progress{});
  } catch (const Error& e) {
    throw e.context("cannot fetch the release manifest");
  }
  auto update = read_manifest(manifest, current_version_);
  // Taken after the await, since a coroutine may resume on another thread and a mutex must be
  // unlocked by the thread that locked it. A result of nothing also replaces an older offer; a
  // check that threw leaves it in place.
  std::lock_guard lock(mu_);
  last_ = update;
  co_return update;
}

asio::awaitable<void> UpdateService::download_and_install(std::function<void(std::string payload_json)> progress) {
  std::optional<Update> update;
  {
    // Copied in a scope of its own: the copy stays the same if another check runs meanwhile, and
    // check() below locks the same mutex, so holding it would deadlock.
    std::lock_guard lock(mu_);
    update = last_;
  }
  if (!update) update = co_await check();
  if (!update) throw Error("there is no newer version to install");
  // The key is read before the download so that a build with a broken key
  // fails without fetching anything.
  const MinisignKey key = parse_minisign_public_key(settings_.public_key);

  Progress report;
  // The callbacks hold copies of progress, as report is moved into the fetch and progress itself
  // is needed again afterwards.
  report.started = [progress](std::optional<uint64_t> length) {
    json::Writer w;
    w.begin_object().key("event").string("Started").key("content_length");
    if (length) {
      w.u64(*length);
    } else {
      // The length is null when the server did not announce one.
      w.null();
    }
    progress(w.end_object().take());
  };
  report.chunk = [progress](uint64_t n) {
    progress(json::Writer().begin_object().key("event").string("Progress").key("chunk_length").u64(n).end_object().take());
  };
  net::RequestLimits limits;
  limits.timeout = std::nullopt;
  limits.idle_timeout = limits_.package_idle;
  limits.max_body = kMaxDownload;
  std::string package;
  try {
    package = co_await fetch_(update->url, std::move(limits), std::move(report));
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot download {}", code_span(update->url)));
  }
  // Sent when the download is complete, before the signature is checked, so a listener must not
  // take it to mean installed: the call can still throw.
  progress(R"({"event":"Finished"})");
  // Verifying and writing take a while for a large package: on the
  // service's own thread, so the caller's threads stay free. The thread is
  // made by the first installation: most runs install nothing and keep no
  // idle thread for it. It lives until the service ends (~thread_pool joins
  // it once its work is done).
  asio::thread_pool* installer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!installer_) installer_ = std::make_unique<asio::thread_pool>(1);
    installer = installer_.get();
  }
  // The lambda refers to this coroutine's locals, which stay alive because it is suspended here
  // until the work ends. An exception from install_package is rethrown at this await. With one
  // thread, overlapping installations run one after another.
  co_await asio::co_spawn(
      *installer,
      [&]() -> asio::awaitable<void> {
        install_package(executable_, package, update->signature, key);
        co_return;
      },
      asio::use_awaitable);
  // Forgotten only after success, so that after a failure another attempt can use the same update
  // without a new check.
  std::lock_guard lock(mu_);
  last_.reset();
}

namespace {

// The parameters are taken by value, so the coroutine's frame keeps the client and the callbacks
// alive across hops.
asio::awaitable<std::string> fetch_following_redirects(std::shared_ptr<net::HttpsClient> client, std::string url,
                                                       net::RequestLimits limits, UpdateService::Progress progress) {
  limits.plain_http = net::PlainHttp::Refused;
  // Shared by the hops, so the start is reported once, for the answer that carries the package.
  bool started = false;
  limits.on_body = [&](unsigned status, std::optional<std::uint64_t> length, std::size_t bytes) {
    if (status < 200 || status >= 300) return;  // a redirect's or an error's own body
    if (!started) {
      started = true;
      if (progress.started) progress.started(length);
    }
    if (bytes > 0 && progress.chunk) progress.chunk(bytes);
  };
  // A limit in all (RequestLimits::timeout) holds for the whole chain of
  // redirects, not for each hop: each is given what is left of it, and one
  // that runs out says the limit in all, as a single request does.
  const auto limit = limits.timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  const std::string timed_out = limit ? net::timed_out_text(*limit) : "";
  for (int redirects = 0;; ++redirects) {
    if (deadline) {
      // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and zero is seen only once the
      // deadline has been reached.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw net::HttpError(net::HttpError::Stage::Send, Error(timed_out));
      limits.timeout = left;
    }
    net::HttpRequest request;
    request.url = url;
    net::HttpResponse response;
    try {
      // The limits are passed anew for each hop; just the timeout changes between them.
      response = co_await client->send(std::move(request), limits);
    } catch (const net::HttpError& e) {
      // The hop's own limit ran out: told as the limit in all.
      if (!limit || e.chain().back() != net::timed_out_text(*limits.timeout)) throw;
      // The chain runs from the outermost context to the cause. The cause is swapped for the text
      // of the whole limit and the contexts are put back from the inside out. With 1 s in all and
      // 400 ms left for this hop, the error says 1 s.
      const auto& chain = e.chain();
      Error said(timed_out);
      for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) said = said.context(*it);
      throw net::HttpError(e.stage(), said);
    }
    if (response.status >= 300 && response.status < 400 && redirects < kMaxRedirects) {
      const auto location = response.header("location");
      if (location && location->rfind("https://", 0) == 0) {
        url = *location;
        continue;
      }
    }
    if (response.status < 200 || response.status >= 300) throw Error(net::status_text(response.status));
    co_return std::move(response.body);
  }
}

}  // namespace

UpdateService::Fetch https_fetch() {
  // One client is shared by copies of the returned function. Each running fetch also holds it, so
  // it outlives the function if need be.
  auto client = std::make_shared<net::HttpsClient>();
  return [client](std::string url, net::RequestLimits limits, UpdateService::Progress progress) {
    return fetch_following_redirects(client, std::move(url), std::move(limits), std::move(progress));
  };
}

// The link names the file being run, whatever the working directory or the name it was started by.
// Once that file has been replaced, Linux adds " (deleted)" to the link's text, so the path has to
// be read before an installation.
std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message()).context("cannot find the program's executable");
  return p;
}

}  // namespace bc::desktop

// bramblecot-hosts-copy /etc/hosts COUNT: brings the system's hosts file in
// step with the COUNT names on standard input, one a line, exactly as the
// hosts sync does for a file it may write itself (update_hosts_file). The
// sync runs it through pkexec, from an argument list, for a file only the
// administrator may write. Run as root, it trusts its caller with nothing
// but names: it writes /etc/hosts and no other file, reads the file and
// renders the new text itself, so it can change nothing outside the managed
// block and put nothing but loopback entries of names the block allows into
// it.
//
// Built again as bramblecot-hosts-copy-test (BC_HOSTS_COPY_ANY_PATH), which
// the tests run: it takes any absolute path, and ends itself with SIGKILL
// after the step of the write that BRAMBLECOT_HOSTS_COPY_KILL_AFTER names.
// It is never installed.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/platform/file_size_signal.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/util/domain_name.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log_format.hpp"

namespace {

#ifdef BC_HOSTS_COPY_ANY_PATH
constexpr const char* kUsage =
    "usage: bramblecot-hosts-copy-test PATH COUNT < NAMES\n"
    "The test build of bramblecot-hosts-copy: PATH is any absolute path.\n";
#else
constexpr const char* kUsage =
    "usage: bramblecot-hosts-copy /etc/hosts COUNT < NAMES\n"
    "Brings the managed block of /etc/hosts in step with the COUNT names on\n"
    "standard input, one a line, as a hosts sync does: replaced whole where its\n"
    "folder allows, else in place, keeping its owner and mode; outside the block,\n"
    "only the filler lines that an interrupted write left go. Nothing is written\n"
    "unless exactly COUNT names arrive; on any failure the file stays as it was.\n";
#endif

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

std::optional<size_t> number(std::string_view text) {
  size_t n = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // A limit on file sizes must end a write with an error that the write
  // undoes, not end this program half-way through the file.
  bc::platform::ignore_file_size_signal();
  const std::optional<size_t> count = argc == 3 ? number(argv[2]) : std::nullopt;
  if (argc != 3 || !count) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view path = argv[1];
#ifdef BC_HOSTS_COPY_ANY_PATH
  if (!path.starts_with('/')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
#else
  if (path != bc::platform::texts::kDefaultHostsPath) {
    std::fprintf(stderr, "bramblecot-hosts-copy writes %s and no other file, not `%s`; nothing written\n",
                 std::string(bc::platform::texts::kDefaultHostsPath).c_str(), bc::log::escape_controls(path).c_str());
    return 2;
  }
#endif

  // The names must arrive whole: a sender that ends early (killed while
  // the password prompt waited) leaves fewer than it announced, and a cut
  // list would take the other names out of the file. No name the block
  // allows is longer than DNS allows, so no more than that is read.
  constexpr size_t kLine = bc::kMaxDnsName + 1;
  const size_t most = *count > SIZE_MAX / kLine ? SIZE_MAX - 1 : *count * kLine;
  std::string input;
  char buf[65536];
  while (input.size() <= most) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(bc::os_error(errno).context("cannot read standard input").full());
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(input.substr(start, nl - start));
  const bool cut = start < input.size();  // a last line without its line feed
  if (names.size() != *count || cut)
    return fail("expected " + std::to_string(*count) + " names on standard input, got " +
                (names.size() > *count || (cut && names.size() == *count) || input.size() > most
                     ? std::string("more")
                     : std::to_string(names.size())) +
                "; nothing written");
  for (const auto& name : names)
    if (!bc::platform::hosts_entry_allowed(name))
      return fail("not a name the hosts file may hold: `" + bc::log::escape_controls(name) + "`; nothing written");

  bc::platform::HostsWriteSteps steps;
#ifdef BC_HOSTS_COPY_ANY_PATH
  if (const char* kill_after = std::getenv("BRAMBLECOT_HOSTS_COPY_KILL_AFTER"); kill_after && *kill_after) {
    steps = [kill_after = std::string(kill_after)](std::string_view step) {
      if (step == kill_after) ::raise(SIGKILL);
    };
  }
#endif
  try {
    bc::platform::update_hosts_file(std::string(path), names, steps);
  } catch (const bc::Error& e) {
    return fail(e.full());
  }
  return 0;
}

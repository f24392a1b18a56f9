// bramblecot-hosts-copy /etc/hosts COUNT: brings the system's hosts file in
// step with the COUNT names on standard input, one a line, exactly as the
// hosts sync does for a file it may write itself (update_hosts_file). The
// sync runs it through pkexec, from an argument list, for a file only the
// administrator may write. Run as root, it trusts its caller with nothing
// but names: it writes /etc/hosts and no other file, reads the file and
// renders the new text itself, so it can change nothing outside the managed
// block and put nothing but loopback entries of names a domain may have into
// it. It reads no more than the names it takes can fill, and finds the file
// one part of its path at a time (update_hosts_file).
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
#include "bramblecot/util/code_span.hpp"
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
    "unless exactly COUNT names arrive (100000 at most), each a domain's name as\n"
    "Bramblecot stores it; on any failure the file stays as it was.\n";
#endif

// The most names it takes, whatever COUNT says: far more domains than
// anyone configures, and few enough that what it holds as root stays
// small (25.4 MB of names at most; no line is read past the 253 bytes a
// name may have).
constexpr size_t kMostNames = 100000;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s; nothing written\n", why.c_str());
  return 1;
}

constexpr std::string_view kRefused = "not a name the hosts file may hold: ";

// How much of a line too long for a name its refusal shows.
constexpr size_t kShownStart = 64;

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
    std::fprintf(stderr, "bramblecot-hosts-copy writes %s and no other file, not %s; nothing written\n",
                 std::string(bc::platform::texts::kDefaultHostsPath).c_str(),
                 bc::code_span(bc::log::escape_controls(path)).c_str());
    return 2;
  }
#endif

  if (*count > kMostNames) {
    std::fprintf(stderr, "bramblecot-hosts-copy takes at most %zu names, not %s; nothing written\n", kMostNames,
                 argv[2]);
    return 2;
  }

  // The names must arrive whole: a sender that ends early (killed while
  // the password prompt waited) leaves fewer than it announced, and a cut
  // list would take the other names out of the file. Each is checked as it
  // arrives, and reading stops at the first line that is no name the block
  // may hold or at the first byte past COUNT lines: no more is ever read or
  // held than COUNT names may fill.
  std::vector<std::string> names;
  names.reserve(*count);
  std::string line;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(bc::os_error(errno).context("cannot read standard input").full());
    }
    if (n == 0) break;
    for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
      if (names.size() == *count)
        return fail("expected " + std::to_string(*count) + " names on standard input, got more than " +
                    std::to_string(*count));
      const size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      if (line.size() + part.size() > bc::kMaxDnsName) {
        line.append(part.substr(0, kShownStart));
        return fail(std::string(kRefused) +
                    bc::code_span(bc::log::escape_controls(std::string_view(line).substr(0, kShownStart)) + "...") +
                    " is longer than " + std::to_string(bc::kMaxDnsName) + " bytes");
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (!bc::platform::hosts_entry_allowed(line))
        return fail(std::string(kRefused) + bc::code_span(bc::log::escape_controls(line)));
      names.push_back(std::move(line));
      line.clear();
    }
  }
  // A last line without its line feed is cut short, and no name.
  if (names.size() != *count)
    return fail("expected " + std::to_string(*count) + " names on standard input, got " +
                std::to_string(names.size()));

  bc::platform::HostsWriteSteps steps;
#ifdef BC_HOSTS_COPY_ANY_PATH
  if (const char* kill_after = std::getenv("BRAMBLECOT_HOSTS_COPY_KILL_AFTER"); kill_after && *kill_after) {
    steps = [kill_after = std::string(kill_after)](std::string_view step) {
      if (step == kill_after) ::raise(SIGKILL);
    };
  }
#endif
  try {
    // Said on standard error once the file is written, which the sync that
    // ran this program logs.
    bc::platform::update_hosts_file(std::string(path), names, steps, [](const std::string& warning) {
      std::fprintf(stderr, "%s\n", bc::log::escape_controls(warning).c_str());
    });
  } catch (const bc::Error& e) {
    // "could not update `{path}`: {reason}", as the sync says its own; the
    // sync that ran this program gives the reason under its own.
    std::fprintf(stderr, "%s\n", e.full().c_str());
    return 1;
  }
  return 0;
}

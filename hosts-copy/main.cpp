// bramblecot-hosts-copy PATH LENGTH: writes the LENGTH bytes on standard
// input as the whole content of the hosts file PATH, exactly as the hosts
// sync writes a file it may write itself (write_hosts_file). The sync runs
// it through pkexec, from an argument list, for a file only the
// administrator may write; it is no tool for anything else, so it takes
// nothing but an absolute path and a byte count.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/util/error.hpp"

namespace {

constexpr const char* kUsage =
    "usage: bramblecot-hosts-copy PATH LENGTH < TEXT\n"
    "Writes the LENGTH bytes of TEXT as the whole content of the hosts file PATH\n"
    "(an absolute path), replacing it whole where its folder allows, else in\n"
    "place, keeping its owner and mode; on any failure the file stays as it was.\n";

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

std::optional<size_t> byte_count(std::string_view text) {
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
  std::signal(SIGXFSZ, SIG_IGN);
  const std::optional<size_t> length = argc == 3 ? byte_count(argv[2]) : std::nullopt;
  if (argc != 3 || argv[1][0] != '/' || !length) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The text must arrive whole: a sender that ends early (killed while the
  // password prompt waited) leaves less than it announced, and a cut text
  // written over the file would lose the lines after the cut.
  std::string text;
  char buf[65536];
  while (text.size() <= *length) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(bc::os_error(errno).context("cannot read standard input").full());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() != *length)
    return fail("expected " + std::to_string(*length) + " bytes on standard input, got " +
                (text.size() > *length ? "more" : std::to_string(text.size())) + "; nothing written");
  try {
    bc::platform::write_hosts_file(argv[1], text);
  } catch (const bc::Error& e) {
    return fail(e.full());
  }
  return 0;
}

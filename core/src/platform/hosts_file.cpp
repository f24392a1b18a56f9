// The pure part of the hosts-file block: rendering and comparing texts.
#include <string>

#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/util/domain_name.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::platform {
namespace {

// Lines as they are read for rendering: split at line feeds, a carriage
// return right before a line feed dropped with it; a last line without a
// line feed still counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

// Non-empty, valid UTF-8, no white space and no control characters: a name
// that cannot break the file's line structure or add entries of its own.
bool line_safe(std::string_view host) {
  if (host.empty() || !utf8::valid(host)) return false;
  size_t i = 0;
  while (i < host.size()) {
    auto b = static_cast<unsigned char>(host[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    // Decode one multi-byte character (the text is known to be valid).
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(host[i + k]) & 0x3F);
    if (utf8::is_whitespace(c) || (c >= 0x80 && c <= 0x9F)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// A line of the form the block writes: an address of ours and one name.
bool managed_entry_line(std::string_view line) {
  std::string_view t = utf8::trim(line);
  for (std::string_view prefix : {std::string_view("127.0.0.1 "), std::string_view("::1 ")}) {
    if (t.substr(0, prefix.size()) != prefix) continue;
    std::string_view host = utf8::trim(t.substr(prefix.size()));
    return line_safe(host);
  }
  return false;
}

// A line an interrupted in-place write left: the filler text padded with
// spaces, as the writer puts it at the start of a line.
bool filler_line(std::string_view line) {
  return line.starts_with(kHostsFiller) &&
         line.find_first_not_of(' ', kHostsFiller.size()) == std::string_view::npos;
}

std::string render_block(const std::vector<std::string>& hosts) {
  std::string block;
  for (const auto& h : hosts) {
    if (!hosts_entry_allowed(h)) continue;
    block.append("127.0.0.1 ").append(h).append("\n");
    block.append("::1 ").append(h).append("\n");
  }
  if (block.empty()) return block;
  return std::string(kHostsBeginMarker) + "\n" + block + std::string(kHostsEndMarker) + "\n";
}

}  // namespace

bool hosts_entry_allowed(std::string_view host) {
  // The one check of a domain's name, which must leave it as it is: a name
  // the configuration could not hold is never written, wherever it came
  // from (a hand-edited config.json, the copy program's caller).
  try {
    return normalize_domain_host(host) == host;
  } catch (const Error&) {
    return false;
  }
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::string_view line : split_lines(text)) out.append(line).append("\n");
  return out;
}

std::string render_hosts_file(std::string_view current, const std::vector<std::string>& hosts) {
  const std::string block = render_block(hosts);
  const std::vector<std::string_view> lines = split_lines(current);
  std::string out;
  out.reserve(current.size() + block.size() + 1);
  bool met_begin = false;
  size_t i = 0;
  while (i < lines.size()) {
    if (filler_line(lines[i])) {
      ++i;
      continue;
    }
    if (utf8::trim(lines[i]) != kHostsBeginMarker) {
      out.append(lines[i]).append("\n");
      ++i;
      continue;
    }
    met_begin = true;
    size_t end = i + 1;
    while (end < lines.size() && utf8::trim(lines[end]) != kHostsEndMarker) ++end;
    if (end < lines.size()) {
      i = end + 1;
    } else {
      // A block whose end marker was lost: it runs over the entry lines of
      // our own form that follow the begin marker, and no further, so that
      // the user's lines after it survive.
      ++i;
      while (i < lines.size() && managed_entry_line(lines[i])) ++i;
    }
    out.append(block);
  }
  if (!met_begin && !block.empty()) {
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out.append(block);
  }
  return out;
}

}  // namespace bc::platform

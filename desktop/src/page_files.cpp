/*
 * Finds page files in a table compiled into the program and hands them out compressed or unpacked,
 * with a content type chosen by their ending. page_file_compressed looks the path up in a map
 * built on first use, and page_file runs the bytes it finds through the brotli decoder. Paths must
 * match the table's spelling exactly; an unknown path gives no value.
 */
#include "bramblecot/desktop/page_files.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <unordered_map>

#include "page_table_data.hpp"

namespace bc::desktop {

namespace {

// Built once from the generated index; lookups need no search.
const std::unordered_map<std::string_view, std::string_view>& table() {
  // The map is never deleted, so lookups still work while other static objects are destroyed at
  // exit.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (unsigned long i = 0; i < page_table::kEntryCount; ++i) {
      const auto& e = page_table::kEntries[i];
      (*m)[e.path] = std::string_view(reinterpret_cast<const char*>(page_table::kBlob) + e.offset, e.size);
    }
    return m;
  }();
  return *map;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The view points into the program's own data, so nothing is copied and it does not expire.
std::optional<std::string_view> page_file_compressed(std::string_view path) {
  const auto& t = table();
  auto it = t.find(path);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> page_file(std::string_view path) {
  auto packed = page_file_compressed(path);
  if (!packed) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = packed->size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed->data());
  // This start value lets the loop run at least once. Each pass yields up to 16384 bytes: a
  // 40000-byte file comes out as 16384, 16384 and 7232. A stream cut short asks for more input,
  // which ends the loop and counts as a failure below.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // The table is built by our own generator; a stream that does not decode
  // is a broken build, served as a missing file rather than as garbage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string> page_file_paths() {
  std::vector<std::string> out;
  for (unsigned long i = 0; i < page_table::kEntryCount; ++i) out.emplace_back(page_table::kEntries[i].path);
  return out;
}

std::string_view page_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},                {".webp", "image/webp"},
      {".png", "image/png"},                    {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                 {".woff", "font/woff"},
      {".ttf", "font/ttf"},                     {".json", "application/json"},
      {".map", "application/json"},             {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  // Case counts: "a.PNG" falls through to the default. Each ending has its one dot at the start,
  // so none is the tail of another and their order does not matter.
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

}  // namespace bc::desktop

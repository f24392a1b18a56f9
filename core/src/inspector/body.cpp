// What the inspector keeps of a body: display text, decoded response bodies
// and base64 images.
#include <brotli/decode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::inspector {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// zlib inflate with the given window bits (gzip, zlib or raw). Output stops
// at kDecodedLimit without any mark. nullopt when the stream fails before
// producing a byte (bytes left after its end count as a failure); partial
// output is kept when it fails later (a capture cut short ends in
// mid-stream).
std::optional<std::string> inflate_with(std::string_view in, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  std::string out;
  char buf[16384];
  bool failed = false;
  while (out.size() < kDecodedLimit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    out.append(buf, std::min(produced, kDecodedLimit - out.size()));
    if (rc == Z_STREAM_END) {
      // Bytes after the end of the stream: an empty stream followed by
      // other data decoded nothing and must not pass for an empty body.
      failed = zs.avail_in > 0;
      break;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR: no progress possible, i.e. the input ended mid-stream.
    failed = true;
    break;
  }
  if (failed && out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> brotli_decode(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  std::string out;
  uint8_t buf[16384];
  bool failed = false;
  while (out.size() < kDecodedLimit) {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof buf - avail_out;
    out.append(reinterpret_cast<const char*>(buf), std::min(produced, kDecodedLimit - out.size()));
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      failed = avail_in > 0;  // bytes after the end, as for zlib above
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or the input ended before the stream did.
    failed = true;
    break;
  }
  if (failed && out.empty()) return std::nullopt;
  return out;
}

// U+0000..U+001F and U+007F..U+009F, except tab, line feed, form feed and
// carriage return. In valid UTF-8 the C1 controls are C2 80..C2 9F.
bool has_control(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they are ASCII from 0x20 to 0x7E (a byte
    // below 0x20 borrows in the subtraction; 0x7F is zero after the xor).
    // Any other word, tabs and line ends included, is looked at byte by byte.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      const uint64_t del = w ^ (0x7F * kOnes);
      if ((w & kHigh) || ((w - 0x20 * kOnes) & kHigh) || ((del - kOnes) & ~del & kHigh)) break;
      i += 8;
    }
    for (const size_t end = std::min(s.size(), i + 8); i < end; ++i) {
      auto b = static_cast<uint8_t>(s[i]);
      if (b < 0x20) {
        if (b != '\t' && b != '\n' && b != '\f' && b != '\r') return true;
      } else if (b == 0x7F) {
        return true;
      } else if (b == 0xC2 && i + 1 < s.size()) {
        auto n = static_cast<uint8_t>(s[i + 1]);
        if (n >= 0x80 && n <= 0x9F) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> body_text(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  if (utf8::valid(bytes) && !has_control(bytes)) return std::string(bytes);
  return "<binary, " + std::to_string(bytes.size()) + " bytes>";
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> content_type_of(const HeaderList& headers) {
  auto v = find_header(headers, "content-type");
  if (!v) return std::nullopt;
  return ascii::to_lower(utf8::trim(v->substr(0, v->find(';'))));
}

std::optional<std::string> decode_content(std::string_view encoding, std::string_view bytes) {
  if (encoding == "br") return brotli_decode(bytes);
  if (encoding == "gzip" || encoding == "x-gzip") return inflate_with(bytes, 16 + MAX_WBITS);
  if (encoding == "deflate") {
    // Servers disagree on whether "deflate" carries the zlib wrapper.
    if (auto out = inflate_with(bytes, MAX_WBITS)) return out;
    return inflate_with(bytes, -MAX_WBITS);
  }
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; callers pass at most kDecodedLimit.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void store_request_body(CapturedRequest& r, std::string_view bytes, bool truncated, uint64_t size) {
  r.request_body = body_text(bytes);
  r.request_body_size = size;
  r.request_body_truncated = truncated;
  r.request_body_bytes = std::string(bytes);
}

ResponseBody response_body_of(const HeaderList& headers, const std::optional<std::string>& content_type,
                              std::string_view bytes, bool truncated, uint64_t size) {
  ResponseBody out;
  out.size = size;
  out.truncated = truncated;

  std::optional<std::string> decoded;
  std::string encoding;
  if (auto v = find_header(headers, "content-encoding")) {
    encoding = ascii::to_lower(*v);
    decoded = decode_content(encoding, bytes);
  }
  if (decoded) out.encoding = std::move(encoding);
  std::string_view body = decoded ? std::string_view(*decoded) : bytes;

  if (!truncated && content_type && starts_with(*content_type, "image/")) {
    out.base64 = base64_encode(body);
    out.text = "<image, " + std::to_string(body.size()) + " bytes>";
  } else {
    out.text = body_text(body);
  }
  return out;
}

void store_response_body(CapturedRequest& r, ResponseBody body) {
  r.response_body_size = body.size;
  r.response_body_truncated = body.truncated;
  r.response_encoding = std::move(body.encoding);
  r.response_body_base64 = std::move(body.base64);
  r.response_body = std::move(body.text);
}

void store_response_body(CapturedRequest& r, std::string_view bytes, bool truncated, uint64_t size) {
  store_response_body(r, response_body_of(r.response_headers, r.response_content_type, bytes, truncated, size));
}

}  // namespace bc::inspector

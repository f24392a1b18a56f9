/*
 * Checks a minisign signature over a block of data against one Ed25519 public key, using OpenSSL
 * for the digest and the curve arithmetic. Key and signature texts are split into lines, their
 * base64 lines are decoded, and the decoded bytes are cut at fixed offsets after a length check.
 * Verification then compares key ids, checks the signature over the data or its digest, and last
 * checks the second signature over the trusted comment. Returning normally is the only sign of
 * success; each failed check throws.
 */
#include "minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::desktop {

namespace {

// The file's lines without their line ends (LF or CR LF); a last line
// without an end counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller keeps that buffer alive while it uses them.
  // "a\r\nb\n" gives "a" and "b", with no empty line after the final LF.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `sig` must point at 64 readable bytes; the length is not checked here.
bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) {
    throw Error("cannot compute the BLAKE2b digest");
  }
  // These are the 64 raw digest bytes, not hexadecimal, since they become the signed message.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string base64_decode(std::string_view text) {
  auto bad = [] { return Error("invalid base64"); };
  if (text.empty() || text.size() % 4 != 0) throw bad();
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  // Tested independently of the last character: "ab=c" counts one here, and the loop below then
  // rejects the '=' at index 2.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!(ascii::is_alnum(c) || c == '+' || c == '/')) throw bad();
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw bad();
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off 2
  // leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string MinisignKey::id_text() const {
  // minisign shows the id as a little-endian 64-bit number in upper-case
  // hexadecimal without leading zeros.
  std::string s;
  // Bytes 01 A0 followed by six zero bytes become "000000000000A001", then "A001".
  for (auto it = id.rbegin(); it != id.rend(); ++it) s += fmt::format("{:02X}", *it);
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

MinisignKey parse_minisign_public_key(std::string_view text) {
  try {
    std::string file;
    // A space and a colon are not base64 characters, so this prefix cannot begin an encoded file.
    if (starts_with(text, "untrusted comment:")) {
      file = std::string(text);
    } else {
      file = base64_decode(text);
    }
    const auto lines = lines_of(file);
    if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:")) {
      throw Error("not a minisign public key file");
    }
    const std::string raw = base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) throw Error("not an Ed25519 minisign key");
    MinisignKey key;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
  } catch (const Error& e) {
    throw e.context("invalid update public key");
  }
}

void verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file) {
  const auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: ")) {
    throw Error("invalid signature: not a minisign signature");
  }
  std::string sig;
  std::string global;
  try {
    sig = base64_decode(lines[1]);
    global = base64_decode(lines[3]);
  } catch (const Error& e) {
    throw e.context("invalid signature");
  }
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed offsets below rely on
  // it.
  if (sig.size() != 74 || global.size() != 64) throw Error("invalid signature: wrong length");
  const std::string_view algorithm(sig.data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") throw Error("invalid signature: unknown algorithm");
  MinisignKey signer;
  std::memcpy(signer.id.data(), sig.data() + 2, 8);
  if (signer.id != key.id) {
    throw Error(fmt::format("the signature is from key {}, not from the update key {}", signer.id_text(),
                            key.id_text()));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  const bool ok = algorithm == "ED" ? ed25519_verify(key, signature, blake2b512(data))
                                    : ed25519_verify(key, signature, data);
  if (!ok) throw Error("the signature does not match the file");
  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  // The signed message is the 64 signature bytes followed by the comment without its prefix or
  // line end.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment.append(comment);
  if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(global.data()), signed_comment)) {
    throw Error("the signature's trusted comment does not match");
  }
}

}  // namespace bc::desktop

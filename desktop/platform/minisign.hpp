#pragma once
// Checks minisign signatures (Ed25519; the "ED" form signs the BLAKE2b-512
// digest of the file, the older "Ed" form the file itself) with OpenSSL. A
// signature verifies only when it comes from the configured key (same key
// id), its signature over the data holds, and its trusted comment is signed
// too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bc::desktop {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
  // The key id as minisign prints it: 16 upper-case hexadecimal digits.
  std::string id_text() const;
};

// Reads a public key given as the base64 text of a whole minisign
// public-key file (its comment line and its key line), or as the file's own
// text. Throws bc::Error("invalid update public key: ...").
MinisignKey parse_minisign_public_key(std::string_view text);

// Verifies `data` against the text of a minisign signature file. Throws
// bc::Error naming what failed: a malformed signature, another key id, a
// signature or a trusted comment that does not verify.
void verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// Standard base64 (with padding); throws bc::Error("invalid base64") on
// anything else.
std::string base64_decode(std::string_view text);

}  // namespace bc::desktop

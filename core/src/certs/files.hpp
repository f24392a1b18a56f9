#pragma once
// File helpers of this area.
#include <filesystem>

namespace bc::certs {

// Creates `dir` and its missing parents, each 0700 (they hold a private key
// or a certificate database). Throws bc::Error with the system's reason.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace bc::certs

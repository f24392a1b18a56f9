#pragma once
// Small file helpers for the stored JSON files: every file we write holds
// configuration or secrets, so it is created owner-only (0600) and replaced
// by renaming a temporary file written beside it.
#include <filesystem>
#include <string>

#include "bramblecot/util/error.hpp"

namespace bc::records::files {

// Creates `dir` and every missing ancestor with mode 0700; an existing
// directory is no error. Throws the system's error alone.
void create_dirs(const std::filesystem::path& dir);

// Writes `text` to `tmp` (created 0600, truncated when present, flushed to
// disk). Throws the system's error alone.
void write_private(const std::filesystem::path& tmp, const std::string& text);

// Renames `tmp` over `path`. Throws the system's error alone.
void replace(const std::filesystem::path& tmp, const std::filesystem::path& path);

}  // namespace bc::records::files

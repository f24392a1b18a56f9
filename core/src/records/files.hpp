#pragma once
// Folder helper for the stored JSON files: every file we write holds
// configuration or secrets, so its folders are created owner-only (0700);
// the files themselves are replaced whole through bc::FileReplacement.
#include <filesystem>

#include "bramblecot/util/error.hpp"

namespace bc::records::files {

// Creates `dir` and every missing ancestor with mode 0700; an existing
// directory is no error. Throws the system's error alone.
void create_dirs(const std::filesystem::path& dir);

}  // namespace bc::records::files

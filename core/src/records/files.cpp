/*
 * Creates a folder path with owner-only access, working upwards until it meets a folder that
 * exists.
 */
#include "files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "bramblecot/util/error.hpp"

namespace bc::records::files {

void create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw os_error(EEXIST);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) create_dirs(dir.parent_path());
  // EEXIST is accepted because another process may create the folder after the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
}

}  // namespace bc::records::files

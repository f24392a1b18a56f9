/*
 * Builds a directory path one component at a time, outermost first, then checks what stands there.
 */
#include "files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "bramblecot/util/error.hpp"

namespace bc::certs {

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw os_error(errno).context(prefix.string());
  }
  // mkdir also reports EEXIST for a plain file, so the final path's type is checked here; existing
  // directories keep their mode.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error(errno).context(dir.string());
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR).context(dir.string());
}

}  // namespace bc::certs

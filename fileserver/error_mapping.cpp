#include "fileserver/error_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace fileserver {

ErrorAnswer answer_for_errno(int err) {
  switch (err) {
    case ENOENT: return {404, "404 page not found"};
    case EACCES:
    case EPERM: return {403, "403 Forbidden"};
    default: return {500, "500 Internal Server Error"};
  }
}

int refine_open_error(int root_fd, std::string_view path, int err) {
  // A missing entry or a refusal already says what happened.
  if (answer_for_errno(err).status != 500) return err;
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const bool empty_element = slash == at;
    at = slash + 1;
    if (empty_element) continue;
    prefix.assign(path.substr(0, slash));
    // A NUL byte would cut the name short in the system call; such a prefix
    // names nothing that can be looked at.
    if (prefix.find('\0') != std::string::npos) return err;
    struct stat st;
    if (::fstatat(root_fd, prefix.c_str(), &st, 0) != 0) return err;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  return err;
}

}  // namespace fileserver

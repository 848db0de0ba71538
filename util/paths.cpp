// Builds the absolute paths of the agent's files from the build-time
// installation and temporary directories.
#include "util/paths.h"

#include "build_config.h"

namespace {

// Joins a directory and a relative name without doubling the slash between them, and tests by text
// whether a path lies below the temporary directory. Leading slashes of the relative part are
// dropped: "/a" and "//b" give "/a/b".
std::string join(std::string_view dir, std::string_view relative) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  path.append(relative);
  return path;
}

}  // namespace

const char* Path_InstallDir() { return build_config::kInstallDir; }

const char* Path_TmpDir() { return build_config::kTmpDir; }

std::string Path_Install(std::string_view relative) { return join(build_config::kInstallDir, relative); }

std::string Path_Tmp(std::string_view relative) { return join(build_config::kTmpDir, relative); }

int Path_IsUnderTmp(std::string_view path) {
  std::string_view tmp(build_config::kTmpDir);
  // The root already ends in the slash that the general test looks for after the directory.
  if (tmp == "/") return path.size() > 1 && path.front() == '/';
  // Something must follow the slash: for "/tmp", "/tmp/" is refused and "/tmp/a" accepted.
  if (path.size() <= tmp.size() + 1) return 0;
  return path.substr(0, tmp.size()) == tmp && path[tmp.size()] == '/';
}

/*
 * Picks a folder path from the environment, creates the folder and hands out its resolved path.
 * EnsureRuntimeDir drives the rest in order: name, mkdir, check, resolve. Nothing is cached, so a
 * changed variable takes effect at the next call.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kv::platform {

// Only the second value gets a subfolder; with both empty, uid 1000 gives /tmp/kvapi-1000.
std::string RuntimeDirPathFrom(const std::string& kvRuntimeDir, const std::string& xdgRuntimeDir) {
  if (!kvRuntimeDir.empty()) return kvRuntimeDir;
  if (!xdgRuntimeDir.empty()) return xdgRuntimeDir + "/kvapi";
  return "/tmp/kvapi-" + std::to_string(getuid());
}

std::string RuntimeDirPath() {
  const char* dir = std::getenv("KV_RUNTIME_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string path = RuntimeDirPathFrom(dir ? dir : "", xdg ? xdg : "");
  // With "run" set and /home/u as working folder this gives /home/u/run; links and ".." stay
  // unresolved here.
  if (!path.empty() && path[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) != nullptr) path = std::string(here) + "/" + path;
  }
  return path;
}

std::string ResolvedFolder(const std::string& path, const std::string& workingFolder) {
  if (path.empty()) return {};
  const std::string absolute = path[0] == '/' ? path : workingFolder + "/" + path;
  char resolved[PATH_MAX];
  if (realpath(absolute.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool CheckPrivateFolder(const std::string& dir, const char* what, std::string* error) {
  struct stat st {};
  // lstat, not stat: a link must be judged itself, not by its target.
  if (lstat(dir.c_str(), &st) != 0) {
    *error = std::string(what) + " " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = std::string(what) + " " + dir + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = std::string(what) + " " + dir + " belongs to another user";
    return false;
  }
  // Mode 0750 leaves 050 and is refused; 0700 leaves 0. The owner's own bits are not looked at.
  if ((st.st_mode & 077) != 0) {
    *error = std::string(what) + " " + dir + " is open to group or others (it must be mode 0700)";
    return false;
  }
  return true;
}

bool EnsureRuntimeDir(std::string* path, std::string* error) {
  const std::string dir = RuntimeDirPath();
  // EEXIST says only that the name is taken, perhaps by a file or link, so the check below must
  // follow. Missing parent folders are not created.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "runtime folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!CheckPrivateFolder(dir, "runtime folder", error)) return false;
  const std::string resolved = ResolvedFolder(dir, "/");
  if (resolved.empty()) {
    *error = "runtime folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  *path = resolved;
  return true;
}

}  // namespace kv::platform

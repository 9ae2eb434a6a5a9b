// The runtime folder: pipes, lock files and the virtual receivers' EEPROM images.
// KV_RUNTIME_DIR names it; otherwise $XDG_RUNTIME_DIR/kvapi, else /tmp/kvapi-<uid>.
#pragma once

#include <string>

namespace kv::platform {

// The folder's path as this process's environment names it (nothing is
// created). A relative KV_RUNTIME_DIR is taken from the working folder.
std::string RuntimeDirPath();

// The same rule for given values of KV_RUNTIME_DIR and XDG_RUNTIME_DIR (empty
// when unset), e.g. those of another process of this user. A relative result
// is left relative: it means something only beside that process's working folder.
std::string RuntimeDirPathFrom(const std::string& kvRuntimeDir, const std::string& xdgRuntimeDir);

// `path` made absolute against `workingFolder` (when relative) with every link
// and "." or ".." resolved, so that two names of one folder compare equal.
// Empty when the folder does not exist.
std::string ResolvedFolder(const std::string& path, const std::string& workingFolder);

// True when `dir` is a folder itself (not a link to one), belongs to this
// user and is closed to group and others; otherwise false with a one-line
// reason that begins with `what` and names the folder.
bool CheckPrivateFolder(const std::string& dir, const char* what, std::string* error);

// Creates the folder (mode 0700) if missing and checks that it belongs to this
// user and is closed to group and others. On success stores its resolved
// absolute path in `path`; otherwise returns false and puts a one-line reason
// naming the folder in `error`.
bool EnsureRuntimeDir(std::string* path, std::string* error);

}  // namespace kv::platform

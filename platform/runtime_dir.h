// The runtime folder: pipes, lock files and the virtual receivers' EEPROM images.
// KV_RUNTIME_DIR names it; otherwise $XDG_RUNTIME_DIR/kvapi, else /tmp/kvapi-<uid>.
#pragma once

#include <string>

namespace kv::platform {

// The folder's path as the environment names it (nothing is created).
std::string RuntimeDirPath();

// Creates the folder (mode 0700) if missing and checks that it belongs to this
// user and is closed to group and others. On success stores its path in `path`;
// otherwise returns false and puts a one-line reason naming the folder in `error`.
bool EnsureRuntimeDir(std::string* path, std::string* error);

}  // namespace kv::platform

// Helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// This test process's own runtime folder (KV_RUNTIME_DIR points at it).
const std::string& RuntimeDir();

// The whole file, or an empty text when it cannot be read.
std::string ReadText(const std::string& path);

// `text` cut at every `by`; n separators give n + 1 parts.
std::vector<std::string> Split(const std::string& text, const std::string& by);

// Points this process at the virtual receiver with the scene `json`, written
// to scene.json in the runtime folder. Returns the scene's path.
std::string UseScene(const std::string& json);

}  // namespace kv::test

// Helpers shared by the test programs.
#pragma once

#include <string>

namespace kv::test {

// This test process's own runtime folder (KV_RUNTIME_DIR points at it).
const std::string& RuntimeDir();

}  // namespace kv::test

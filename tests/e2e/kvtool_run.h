// kvtool run by the end-to-end tests: on the virtual receiver, with its
// calibration cache in this test process's own runtime folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace kv::test {

inline std::map<std::string, std::string> KvtoolEnvironment() {
  return {{"KV_USB", "sim"}, {"XDG_CACHE_HOME", RuntimeDir() + "/cache"}};
}

// Runs kvtool with `args`; ended after `boundMs` at the most.
inline ProgramRun RunKvtool(const std::vector<std::string>& args, int boundMs) {
  return RunProgram(KVTOOL_PATH, args, KvtoolEnvironment(), boundMs);
}

}  // namespace kv::test

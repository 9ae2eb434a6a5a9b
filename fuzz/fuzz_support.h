// What every fuzz target shares: a check that stops the run with a message,
// and a scratch folder for targets whose parser reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A property of the parser that must hold for every input. Its failure is a
// crash for libFuzzer, which then keeps the input.
#define KV_FUZZ_CHECK(condition)                                                  \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,        \
                   #condition);                                                   \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace kv::fuzz {

// A folder of this process's own under $TMPDIR (else /tmp), made on first
// use and removed with what is in it when the process ends normally.
const std::string& ScratchDir();

// Writes `size` bytes to `path`, replacing the file. Aborts when it cannot.
void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace kv::fuzz

#include "platform/message.h"

#include <cstdio>

namespace kv::platform {

void ShowMessage(const char* caption, const char* text) {
  // One write per line, so lines of several processes do not interleave.
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
}

}  // namespace kv::platform

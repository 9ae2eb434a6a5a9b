// KVDATAPUMP: serves one receiver to one client of the library.
// Usage: KVDATAPUMP <letter>, the letter 'A'..'I' naming its pipe.
// Always exits with status 0; the library learns of failures by the pipe.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/runtime_dir.h"
#include "platform/usb/usb.h"
#include "protocol/pipe_protocol.h"
#include "pump/data_pump.h"

namespace {
constexpr int kExitStatus = 0;
}

int main(int argc, char** argv) {
  const char letter = kv::pump::PipeLetterFromArgument(argc > 1 ? argv[1] : "");

  std::string folder;
  std::string error;
  if (!kv::platform::EnsureRuntimeDir(&folder, &error)) {
    std::fprintf(stderr, "KVDATAPUMP: %s\n", error.c_str());
    return kExitStatus;
  }
  std::unique_ptr<kv::usb::Bus> bus = kv::usb::OpenBus(&error);
  if (!bus) {
    std::fprintf(stderr, "KVDATAPUMP: %s\n", error.c_str());
    return kExitStatus;
  }
  kv::pump::RunDataPump(*bus, folder + "/" + kv::protocol::PipeName(letter));
  return kExitStatus;
}

// KVDATAPUMP: serves one receiver to one client of the library.
// Usage: KVDATAPUMP <letter>, the letter 'A'..'I' naming its pipe.
// Always exits with status 0; the library learns of failures by the pipe.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/claim_file.h"
#include "platform/message.h"
#include "platform/runtime_dir.h"
#include "platform/usb/usb.h"
#include "protocol/pipe_protocol.h"
#include "pump/data_pump.h"

namespace {
constexpr int kExitStatus = 0;
constexpr char kCaption[] = "KVDATAPUMP";
}

int main(int argc, char** argv) {
  const char letter = kv::pump::PipeLetterFromArgument(argc > 1 ? argv[1] : "");

  std::string folder;
  std::string error;
  if (!kv::platform::EnsureRuntimeDir(&folder, &error)) {
    kv::platform::ShowMessage(kCaption, error.c_str());
    return kExitStatus;
  }
  // One pump per pipe letter and folder: a second one would replace the live
  // pump's socket. The claim names whom this pump serves (first the process
  // that started it, then its client), so that a start-up of the library can
  // tell a pump in use from one left over.
  kv::platform::ClaimHolder holder;
  std::unique_ptr<kv::platform::ClaimFile> claim = kv::platform::ClaimFile::Take(
      folder + "/" + kv::protocol::PumpClaimName(letter), getppid(), &holder, &error);
  if (!claim) {
    const std::string text = "pipe " + kv::protocol::PipeName(letter) + " not served: " + error;
    kv::platform::ShowMessage(kCaption, text.c_str());
    return kExitStatus;
  }
  std::unique_ptr<kv::usb::Bus> bus = kv::usb::OpenBus(&error);
  if (!bus) {
    kv::platform::ShowMessage(kCaption, error.c_str());
    return kExitStatus;
  }
  kv::pump::RunDataPump(*bus, folder + "/" + kv::protocol::PipeName(letter), kv::pump::PumpTimings(),
                        [&claim](pid_t client) {
                          if (client > 0) claim->SetServed(client);
                        });
  return kExitStatus;
}

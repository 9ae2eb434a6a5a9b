// `kvtool list`: the receivers on the bus, without starting any.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"

namespace kvtool {
namespace {

int RunList(const GlobalOptions& options) {
  ChooseBus(options);
  if (const int scene = CheckScene(options); scene != kExitOk) return scene;
  kv::usb::BusListing listing;
  if (const int listed = ListBus(&listing); listed != kExitOk) return listed;
  if (listing.receivers.empty()) {
    std::printf("no receiver found\n");
    const char* bus = std::getenv("KV_USB");
    if (bus != nullptr && std::string(bus) == "sim") {
      std::fprintf(stderr, "kvtool: the virtual receiver's scene lists no receiver\n");
    } else {
      std::fprintf(stderr, "kvtool: no receiver found on USB. %s\n", kHardwareHint);
    }
    return kExitNoReceiver;
  }
  std::printf("device  serial    tracking generator  state\n");
  for (std::size_t i = 0; i < listing.receivers.size(); ++i) {
    const kv::usb::ReceiverEntry& r = listing.receivers[i];
    // A tracking generator on the bus serves whichever receiver starts first.
    const std::string generator = listing.generators > 0 ? "on the bus" : "no";
    std::printf("%-6zu  %-8s  %-18s  %s\n", i, r.serial.c_str(), generator.c_str(),
                r.inUse ? "in use" : "free");
  }
  return kExitOk;
}

}  // namespace

RunCommand AddListCommand(CLI::App*) { return RunList; }

}  // namespace kvtool

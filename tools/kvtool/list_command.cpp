// `kvtool list`: the receivers on the bus, as the host layer lists them,
// without starting any.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"

namespace kvtool {
namespace {

// Prints the table of receivers on standard output and the reasons for trouble on standard error,
// so a script can read the one without the other.
int RunList(const GlobalOptions& options) {
  ChooseBus(options);
  if (const int scene = CheckScene(options); scene != kExitOk) return scene;
  std::vector<KvHostReceiver> receivers(KVAPI_MAX_DEVICES);
  char message[kHostMessageSize] = {};
  int count = KvHost_ListReceivers(receivers.data(), static_cast<int>(receivers.size()), message,
                                   sizeof message);
  // Asked only when the listing worked, so that a second call cannot replace the message of the
  // first failure.
  const int generators = count < 0 ? -1 : KvHost_GeneratorsOnBus(message, sizeof message);
  if (count < 0 || generators < 0) {
    std::fprintf(stderr, "kvtool: %s\n", message);
    return kExitStartFailed;
  }
  if (count == 0) {
    std::printf("no receiver found\n");
    const char* bus = std::getenv("KV_USB");
    // getenv gives null for an unset variable, which must be ruled out before a string is made
    // from it.
    if (bus != nullptr && std::string(bus) == "sim") {
      std::fprintf(stderr, "kvtool: the virtual receiver's scene lists no receiver\n");
    } else {
      std::fprintf(stderr, "kvtool: no receiver found on USB. %s\n", kHardwareHint);
    }
    return kExitNoReceiver;
  }
  // The count can be larger than the room given. With room for 8 and 10 found, the list grows to
  // 10 and is fetched again.
  if (count > static_cast<int>(receivers.size())) {
    receivers.resize(static_cast<std::size_t>(count));
    count = KvHost_ListReceivers(receivers.data(), count, message, sizeof message);
    if (count < 0) {
      std::fprintf(stderr, "kvtool: %s\n", message);
      return kExitStartFailed;
    }
    // The bus may have changed between the two calls, so the new count is held to the entries
    // there is room for; the loop below relies on that.
    count = std::min(count, static_cast<int>(receivers.size()));
  }
  std::printf("device  serial    tracking generator  state\n");
  // A tracking generator on the bus serves whichever receiver starts first.
  const std::string generator = generators > 0 ? "on the bus" : "no";
  for (int i = 0; i < count; ++i) {
    const KvHostReceiver& r = receivers[static_cast<std::size_t>(i)];
    std::printf("%-6d  %-8s  %-18s  %s\n", i, r.serial, generator.c_str(),
                r.in_use ? "in use" : "free");
  }
  return kExitOk;
}

}  // namespace

// There are no options to add, so RunList is handed back as it is.
RunCommand AddListCommand(CLI::App*) { return RunList; }

}  // namespace kvtool

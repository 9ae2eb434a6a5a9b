// Starting a receiver for kvtool: the start goes through the host layer,
// which checks that the receiver is free and uses the shared calibration
// cache where its entry still matches the receiver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/cal_table.h"

namespace kvtool {

using CalTable = std::array<std::uint8_t, kv::protocol::kCalTableSize>;

// Room for a message of the host layer.
constexpr std::size_t kHostMessageSize = 512;

// What to check when no receiver is found on USB.
extern const char* const kHardwareHint;

struct GlobalOptions {
  bool sim = false;
  std::string scene;
  std::string device = "0";  // record index 0..7 or a serial number
  bool quiet = false;
  bool rereadTable = false;
};

// Points the library and the USB layer at the virtual receiver when --sim or
// --scene asks for it. Call before anything else touches the bus.
void ChooseBus(const GlobalOptions& options);

// With the virtual receiver chosen, checks that its scene file (KV_SIM_SCENE,
// set from --scene) can be read: kExitOk, or kExitFile after saying why.
int CheckScene(const GlobalOptions& options);

// A started receiver; the destructor ends every helper process it started.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the receiver asked for (KvHost_Open), from its cached table where
  // that still matches the receiver; options.rereadTable reads the receiver's.
  // Returns an exit code (kExitOk on success) after printing what went wrong.
  int Open(const GlobalOptions& options);
  // Ends the helper process (KvHost_Close).
  void Close();

  int record() const { return record_; }
  const std::string& serial() const { return serial_; }
  bool hasGenerator() const { return hasGenerator_; }
  // Seconds the start took, and whether it started from the cache.
  double startSeconds() const { return startSeconds_; }
  bool fromCache() const { return fromCache_; }

 private:
  int record_ = -1;
  std::string serial_;
  bool hasGenerator_ = false;
  double startSeconds_ = 0;
  bool fromCache_ = false;
};

}  // namespace kvtool

// Finding and starting a receiver for kvtool: the bus is listed directly (no
// helper process), the wanted receiver is checked to be free, and the start
// uses the cached calibration table where there is a good one.
#pragma once

#include <string>
#include <vector>

#include "platform/usb/receivers.h"

namespace kvtool {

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

// Lists the bus. On failure returns an exit code and prints the reason.
int ListBus(kv::usb::BusListing* listing);

// Words for a library result code, e.g. "the link to the receiver is not open
// (helper process not started, pipe not opened, or no receiver behind it)".
std::string ResultText(int result);
// The same for a measurement of the receiver `serial` that was running: there
// a lost link, or a failure with the receiver no longer on the bus, means the
// receiver went away.
std::string RunResultText(int result, const std::string& serial);

// A started receiver; the destructor ends every helper process it started.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the receiver asked for as record 0, from its cached table where
  // there is a good one. Returns an exit code (kExitOk on success) after
  // printing what went wrong.
  int Open(const GlobalOptions& options);
  // Ends the helper processes (KVAPI_CyclePowerOnExit) and selects nothing.
  void Close();

  int record() const { return record_; }
  const std::string& serial() const { return serial_; }
  bool hasGenerator() const { return hasGenerator_; }
  // Seconds the start took, and whether every record started from the cache.
  double startSeconds() const { return startSeconds_; }
  bool fromCache() const { return fromCache_; }

 private:
  int record_ = -1;
  int started_ = 0;
  std::string serial_;
  bool hasGenerator_ = false;
  double startSeconds_ = 0;
  bool fromCache_ = false;
};

}  // namespace kvtool

// Discovery and creation of "kvapi" devices. Finding takes the host layer's
// listing of the bus (no pump is started, nothing is opened); making starts
// the receiver asked for by serial through the host layer.
#include <SoapySDR/Registry.hpp>

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "soapy/soapy_device.h"

namespace kv::soapy {
namespace {

// Receivers this process has started, with the library record serving each.
// A record stays with its receiver for the life of the process (the library
// cannot start a record twice), so a device made again reuses it.
struct StartedRecord {
  int record;
  std::string serial;
  bool taken;
};

// The list and its lock: discovery reads it while make() grows it. Taken
// after the library lock, never before it.
std::vector<StartedRecord>& StartedRecords() {
  static std::vector<StartedRecord> records;
  return records;
}

std::mutex& RecordsLock() {
  static std::mutex lock;
  return lock;
}

// The receivers this process has started and has no device for.
bool OursToMake(const std::string& serial) {
  std::lock_guard<std::mutex> guard(RecordsLock());
  for (const StartedRecord& started : StartedRecords())
    if (started.serial == serial && !started.taken) return true;
  return false;
}

constexpr std::size_t kHostMessageSize = 512;

// The receivers on the bus as the host layer lists them; none when it cannot.
// Under the library lock: the listing reads what the host's starts write.
std::vector<KvHostReceiver> ListReceivers() {
  LibraryCall call;
  std::vector<KvHostReceiver> receivers(KVAPI_MAX_DEVICES);
  for (;;) {
    const int count = KvHost_ListReceivers(receivers.data(), static_cast<int>(receivers.size()),
                                           nullptr, 0);
    if (count < 0) return {};
    const bool complete = static_cast<std::size_t>(count) <= receivers.size();
    receivers.resize(static_cast<std::size_t>(count));
    if (complete) return receivers;
  }
}

// The receiver's one name, the host layer's: the listing's label and the
// device's hardware key.
std::string Label(const std::string& serial) {
  for (const KvHostReceiver& receiver : ListReceivers())
    if (serial == receiver.serial) return receiver.name;
  return serial;
}

SoapySDR::KwargsList FindKv(const SoapySDR::Kwargs& args) {
  SoapySDR::KwargsList found;
  const auto wanted = args.find("serial");
  for (const KvHostReceiver& receiver : ListReceivers()) {
    if (wanted != args.end() && wanted->second != receiver.serial) continue;
    SoapySDR::Kwargs entry;
    entry["driver"] = "kvapi";
    entry["serial"] = receiver.serial;
    entry["label"] = receiver.name;
    // A receiver held by this process's own pump is still ours to make,
    // unless a device of ours has it.
    const bool inUse =
        receiver.in_use != 0 || (receiver.started_here != 0 && !OursToMake(receiver.serial));
    entry["in_use"] = inUse ? "true" : "false";
    found.push_back(entry);
  }
  return found;
}

// Takes a started record of `serial` (any when empty) that no device has;
// -1 when there is none. Library lock held.
int TakeStartedRecord(const std::string& serial, std::string* startedSerial) {
  std::lock_guard<std::mutex> guard(RecordsLock());
  for (StartedRecord& started : StartedRecords()) {
    if (!started.taken && (serial.empty() || started.serial == serial)) {
      started.taken = true;
      *startedSerial = started.serial;
      return started.record;
    }
  }
  return -1;
}

std::size_t StartedCount() {
  std::lock_guard<std::mutex> guard(RecordsLock());
  return StartedRecords().size();
}

// A device on `record`; the record is handed back when the device cannot be made.
SoapySDR::Device* MakeDevice(int record, const std::string& serial) {
  try {
    return new KvDevice(record, serial, Label(serial));
  } catch (...) {
    LibraryCall call;
    ReleaseRecord(record);
    throw;
  }
}

SoapySDR::Device* MakeKv(const SoapySDR::Kwargs& args) {
  const auto wanted = args.find("serial");
  const std::string serial = wanted != args.end() ? wanted->second : std::string();
  LibraryCall call;
  std::string startedSerial;
  int record = TakeStartedRecord(serial, &startedSerial);
  if (record < 0) {
    if (StartedCount() >= KVAPI_MAX_DEVICES)
      throw std::runtime_error("kvapi: this process has started the library's eight records");
    // The host layer starts the receiver from the shared calibration cache,
    // checked against the receiver, and names the program holding one in use.
    KvHostOpened opened{};
    char message[kHostMessageSize] = {};
    const int result = KvHost_Open(serial.empty() ? nullptr : serial.c_str(), 0, &opened,
                                   message, sizeof message);
    if (result != KVHOST_OK) throw std::runtime_error(std::string("kvapi: ") + message);
    record = opened.record;
    startedSerial = opened.serial;
    std::lock_guard<std::mutex> guard(RecordsLock());
    StartedRecords().push_back(StartedRecord{record, startedSerial, true});
  }
  call.Unlock();
  return MakeDevice(record, startedSerial);
}

}  // namespace

// Releases a record for the next make() of its receiver.
void ReleaseRecord(int record) {
  std::lock_guard<std::mutex> guard(RecordsLock());
  for (StartedRecord& started : StartedRecords())
    if (started.record == record) started.taken = false;
}

}  // namespace kv::soapy

static SoapySDR::Registry registerKvapi("kvapi", &kv::soapy::FindKv, &kv::soapy::MakeKv,
                                        SOAPY_SDR_ABI_VERSION);

// Discovery and creation of "kvapi" devices. Finding reads the USB list only
// (no pump is started, nothing is opened); making starts the receiver asked
// for by serial through the library.
#include <SoapySDR/Registry.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "platform/usb/receivers.h"
#include "platform/usb/usb.h"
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

std::vector<StartedRecord>& StartedRecords() {
  static std::vector<StartedRecord> records;
  return records;
}

// The receiver's one name: the listing's label and the device's hardware key.
constexpr std::size_t kHostMessageSize = 512;

std::string Label(const std::string& serial) { return "KV receiver " + serial; }

SoapySDR::KwargsList FindKv(const SoapySDR::Kwargs& args) {
  std::string error;
  const std::unique_ptr<usb::Bus> bus = usb::OpenBus(&error);
  SoapySDR::KwargsList found;
  std::vector<usb::DeviceInfo> list;
  if (!bus || bus->ListDevices(&list) != usb::Status::Ok) return found;
  const usb::BusListing listing = usb::PairReceivers(list);
  const auto wanted = args.find("serial");
  for (const usb::ReceiverEntry& receiver : listing.receivers) {
    if (wanted != args.end() && wanted->second != receiver.serial) continue;
    SoapySDR::Kwargs entry;
    entry["driver"] = "kvapi";
    entry["serial"] = receiver.serial;
    entry["label"] = Label(receiver.serial);
    // A receiver held by this process's own pump is still ours to make.
    bool ours = false;
    for (const StartedRecord& started : StartedRecords())
      if (started.serial == receiver.serial && !started.taken) ours = true;
    entry["in_use"] = receiver.inUse && !ours ? "true" : "false";
    found.push_back(entry);
  }
  return found;
}

SoapySDR::Device* MakeKv(const SoapySDR::Kwargs& args) {
  const auto wanted = args.find("serial");
  const std::string serial = wanted != args.end() ? wanted->second : std::string();
  std::vector<StartedRecord>& records = StartedRecords();
  std::unique_lock<std::mutex> guard(LibraryLock());
  for (StartedRecord& started : records) {
    if (!started.taken && (serial.empty() || started.serial == serial)) {
      started.taken = true;
      const int record = started.record;
      const std::string startedSerial = started.serial;
      guard.unlock();
      try {
        return new KvDevice(record, startedSerial, Label(startedSerial));
      } catch (...) {
        std::lock_guard<std::mutex> again(LibraryLock());
        started.taken = false;
        throw;
      }
    }
  }
  if (records.size() >= KVAPI_MAX_DEVICES)
    throw std::runtime_error("kvapi: this process has started the library's eight records");
  // The host layer starts the receiver from the shared calibration cache,
  // checked against the receiver, and names the program holding one in use.
  KvHostOpened opened{};
  char message[kHostMessageSize] = {};
  const int result =
      KvHost_Open(serial.empty() ? nullptr : serial.c_str(), 0, &opened, message, sizeof message);
  if (result != KVHOST_OK) throw std::runtime_error(std::string("kvapi: ") + message);
  const int record = opened.record;
  const std::string startedSerial = opened.serial;
  records.push_back(StartedRecord{record, startedSerial, true});
  guard.unlock();
  try {
    return new KvDevice(record, startedSerial, Label(startedSerial));
  } catch (...) {
    std::lock_guard<std::mutex> again(LibraryLock());
    ReleaseRecord(record);
    throw;
  }
}

}  // namespace

// Releases a record for the next make() of its receiver.
void ReleaseRecord(int record) {
  for (StartedRecord& started : StartedRecords())
    if (started.record == record) started.taken = false;
}

}  // namespace kv::soapy

static SoapySDR::Registry registerKvapi("kvapi", &kv::soapy::FindKv, &kv::soapy::MakeKv,
                                        SOAPY_SDR_ABI_VERSION);

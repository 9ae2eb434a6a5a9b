#include "host/presence.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kv_api.h"

namespace kv::host {
namespace {

// How long after its samples stopped a receiver that left the bus may still
// be listed, and how often the listing is read meanwhile.
constexpr auto kDepartureShowsWithin = std::chrono::milliseconds(600);
constexpr auto kDepartureLookEvery = std::chrono::milliseconds(50);

}  // namespace

bool ReceiverListed(int record) {
  // After a start the library names the current record's serial without
  // asking the receiver.
  if (KVAPI_SelectDevice(record) != KVAPI_OK) return true;
  const int number = KVAPI_GetSerNum();
  if (number <= 0) return true;
  char serial[KVHOST_SERIAL_CHARS];
  std::snprintf(serial, sizeof serial, "%08d", number);
  // The samples stop a moment before the bus lists the receiver as gone:
  // look again for a little while before taking it as still there.
  const auto end = std::chrono::steady_clock::now() + kDepartureShowsWithin;
  for (;;) {
    BusListing listing;
    if (ListBus(&listing).result != KVHOST_OK) return true;
    if (std::none_of(listing.receivers.begin(), listing.receivers.end(),
                     [&](const BusReceiver& r) { return r.serial == serial; })) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(kDepartureLookEvery);
  }
}

Outcome NotingDeparture(int record, Outcome outcome) {
  const bool samplesMissing = outcome.result == KVHOST_NO_DATA || outcome.result == KVHOST_GONE;
  if (!samplesMissing || ReceiverListed(record)) return outcome;
  return {KVHOST_GONE, "the receiver went away (it is no longer on the USB bus): " + outcome.message};
}

}  // namespace kv::host

#include "host/presence.h"

#include <algorithm>
#include <cstdio>

#include "kv_api.h"

namespace kv::host {

bool ReceiverListed(int record) {
  // After a start the library names the current record's serial without
  // asking the receiver.
  if (KVAPI_SelectDevice(record) != KVAPI_OK) return true;
  const int number = KVAPI_GetSerNum();
  if (number <= 0) return true;
  char serial[KVHOST_SERIAL_CHARS];
  std::snprintf(serial, sizeof serial, "%08d", number);
  BusListing listing;
  if (ListBus(&listing).result != KVHOST_OK) return true;
  return std::any_of(listing.receivers.begin(), listing.receivers.end(),
                     [&](const BusReceiver& r) { return r.serial == serial; });
}

Outcome NotingDeparture(int record, Outcome outcome) {
  const bool samplesMissing = outcome.result == KVHOST_NO_DATA || outcome.result == KVHOST_GONE;
  if (!samplesMissing || ReceiverListed(record)) return outcome;
  return {KVHOST_GONE, "the receiver went away (it is no longer on the USB bus): " + outcome.message};
}

}  // namespace kv::host

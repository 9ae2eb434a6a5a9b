// Whether a record's receiver is still on the bus: samples that do not arrive
// are often the first sign of a receiver that was unplugged.
#pragma once

#include "host/receivers.h"

namespace kv::host {

// False only when the bus could be listed and the receiver of `record` is not
// on it. Makes `record` the current one.
bool ReceiverListed(int record);

// `outcome` as it is, except that samples that did not arrive, or a link that
// closed, from the receiver of `record` that has left the bus become
// KVHOST_GONE, saying so.
Outcome NotingDeparture(int record, Outcome outcome);

}  // namespace kv::host

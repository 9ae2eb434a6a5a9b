// KvHost_GeneratorsOnBus: the tracking generators the bus lists, for a
// listing that shows them without starting a receiver.
#include <cstdio>
#include <exception>
#include <string>

#include "host/receivers.h"
#include "kv_host.h"

extern "C" {

int KvHost_GeneratorsOnBus(char* message, size_t message_size) {
  const auto say = [&](const std::string& text) {
    if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "%s", text.c_str());
  };
  try {
    kv::usb::BusListing listing;
    const kv::host::Outcome listed = kv::host::ListBus(&listing);
    say(listed.message);
    return listed.result == KVHOST_OK ? listing.generators : -1;
  } catch (const std::exception& e) {
    say(std::string("the bus cannot be listed: ") + e.what());
    return -1;
  }
}

}  // extern "C"

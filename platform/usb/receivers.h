// Receivers as the USB list shows them: each is a data interface ('A') and a
// command interface ('B') whose serials share a stem; a tracking generator is
// an entry of its own. Reading the list opens nothing, so a host can show
// what is attached without starting a pump.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/usb/usb.h"

namespace kv::usb {

// The driver reports at most this much of an entry's texts.
constexpr std::size_t kSerialChars = 8;
constexpr std::size_t kDescriptionChars = 14;
// Positions in the description: the interface letter ('A' data, 'B' command)
// is its last character, the kind letter ('T' tracking generator) two before.
constexpr std::size_t kInterfaceLetterAt = 13;
constexpr std::size_t kKindLetterAt = 11;
constexpr char kDataLetter = 'A';
constexpr char kCommandLetter = 'B';
constexpr char kGeneratorKind = 'T';
constexpr char kNoLetter = '\0';

// The entry's interface letter, or kNoLetter when its description is too short.
char InterfaceLetter(const DeviceInfo& entry);
// The entry's kind letter, or kNoLetter when its description is too short.
char KindLetter(const DeviceInfo& entry);
// The serial both interfaces of one receiver share: the listed serial with a
// trailing `letter` taken off.
std::string SerialStem(const DeviceInfo& entry, char letter);

struct ReceiverEntry {
  std::string serial;       // the shared stem, e.g. "10001234"
  std::string description;  // the data interface's description without its letter
  bool inUse = false;       // either interface held by another process
};

struct BusListing {
  std::vector<ReceiverEntry> receivers;  // in list order of their data interfaces
  int generators = 0;                    // tracking-generator entries on the bus
};

// Pairs the entries of `list` into receivers.
BusListing PairReceivers(const std::vector<DeviceInfo>& list);

}  // namespace kv::usb

/*
 * Turns a flat list of USB entries into receivers by joining each data interface to a command
 * interface with the same serial stem. The letters come from fixed positions in the description,
 * and the pairing loop relies on them to sort entries into data, command and possible generators.
 * No state is kept between calls.
 */
#include "platform/usb/receivers.h"

namespace kv::usb {

char InterfaceLetter(const DeviceInfo& entry) {
  const std::string description = entry.description.substr(0, kDescriptionChars);
  return description.size() > kInterfaceLetterAt ? description[kInterfaceLetterAt] : kNoLetter;
}

char KindLetter(const DeviceInfo& entry) {
  const std::string description = entry.description.substr(0, kDescriptionChars);
  return description.size() > kKindLetterAt ? description[kKindLetterAt] : kNoLetter;
}

std::string SerialStem(const DeviceInfo& entry, char letter) {
  const std::string& serial = entry.serial;
  // Only one trailing letter goes: with letter 'A', "X1AA" becomes "X1A", while "X1B" stays whole.
  if (!serial.empty() && serial.back() == letter) return serial.substr(0, serial.size() - 1);
  return serial;
}

BusListing PairReceivers(const std::vector<DeviceInfo>& list) {
  BusListing listing;
  for (const DeviceInfo& data : list) {
    const char letter = InterfaceLetter(data);
    if (letter != kDataLetter) {
      if (letter != kCommandLetter && KindLetter(data) == kGeneratorKind) ++listing.generators;
      continue;
    }
    const std::string stem = SerialStem(data, kDataLetter);
    for (const DeviceInfo& command : list) {
      // A data entry that finds no partner here adds no receiver.
      if (InterfaceLetter(command) != kCommandLetter || SerialStem(command, kCommandLetter) != stem)
        continue;
      ReceiverEntry receiver;
      receiver.serial = stem;
      const std::string description = data.description.substr(0, kDescriptionChars);
      receiver.description = description.substr(0, kInterfaceLetterAt);
      while (!receiver.description.empty() && receiver.description.back() == ' ')
        receiver.description.pop_back();
      // One opened half is enough to mark the whole receiver busy.
      receiver.inUse = ((data.flags | command.flags) & kFlagOpened) != 0;
      listing.receivers.push_back(receiver);
      // Stopping at the first match keeps one data entry from producing two receivers.
      break;
    }
  }
  return listing;
}

}  // namespace kv::usb

/*
 * Pairs a data interface with the command interface of the same receiver, and gathers the tracking
 * generators in the same pass over the list.
 */
#include "platform/usb/device_choice.h"

namespace kv::usb {
namespace {

bool IsFree(const DeviceInfo& entry) { return (entry.flags & kFlagOpened) == 0; }

}  // namespace

DeviceChoice ChooseDevices(const std::vector<DeviceInfo>& list,
                           const std::string& wantedSerial) {
  DeviceChoice choice;
  const int count = static_cast<int>(list.size());
  for (int i = 0; i < count; ++i) {
    const char letter = InterfaceLetter(list[i]);
    if (letter == kDataLetter || letter == kCommandLetter) {
      // Once a pair is found, later data interfaces are skipped, but the loop runs on to collect
      // generators.
      if (letter != kDataLetter || choice.dataIndex >= 0 || !IsFree(list[i])) continue;
      const std::string stem = SerialStem(list[i], kDataLetter);
      if (!wantedSerial.empty() && stem != wantedSerial) continue;
      // Without a free partner both indexes stay -1 and the next data interface gets its turn.
      for (int j = 0; j < count; ++j) {
        if (InterfaceLetter(list[j]) == kCommandLetter && IsFree(list[j]) &&
            SerialStem(list[j], kCommandLetter) == stem) {
          choice.dataIndex = i;
          choice.commandIndex = j;
          break;
        }
      }
    } else if (KindLetter(list[i]) == kGeneratorKind) {
      // Taken even when flagged open: opening it is what tells.
      choice.generators.push_back(i);
    }
  }
  return choice;
}

}  // namespace kv::usb

// Pairing the USB list into receivers, as `list` commands show them.
#include "platform/usb/receivers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::usb {
namespace {

// Flags are assigned outright, so an entry carries either kFlagOpened alone or no flag.
DeviceInfo Entry(const char* description, const char* serial, bool open = false) {
  DeviceInfo info;
  info.description = description;
  info.serial = serial;
  info.flags = open ? kFlagOpened : 0;
  return info;
}

// The two interfaces of a receiver lie apart in the list, and B may come before A, so only the
// serial without its last letter can join them. 10000002B is listed first, yet 10000001 is
// expected at index 0.
TEST(PairReceivers, PairsBySerialAndReportsUseAndGenerators) {
  const std::vector<DeviceInfo> list = {
      Entry("Kelvane Scan B", "10000002B"),      Entry("Kelvane Scan A", "10000001A", true),
      Entry("Kelvane GenT 1", "20000001"),       Entry("Kelvane Scan A", "10000002A"),
      Entry("Kelvane Scan B", "10000001B", true), Entry("Kelvane Scan A", "10000003A"),
      Entry("Scan A", "10000004A")};
  const BusListing listing = PairReceivers(list);
  // 10000003 has no command interface and "Scan A" carries no letter: neither is a receiver.
  ASSERT_EQ(listing.receivers.size(), 2u);
  EXPECT_EQ(listing.receivers[0].serial, "10000001");
  // The interface letter is cut from the description as it is from the serial.
  EXPECT_EQ(listing.receivers[0].description, "Kelvane Scan");
  EXPECT_TRUE(listing.receivers[0].inUse);
  EXPECT_EQ(listing.receivers[1].serial, "10000002");
  EXPECT_FALSE(listing.receivers[1].inUse);
  EXPECT_EQ(listing.generators, 1);
}

// Only B is held here, so looking at the command interface alone would miss the use.
TEST(PairReceivers, OneHeldInterfaceMarksTheReceiverInUse) {
  const BusListing listing = PairReceivers(
      {Entry("Kelvane Scan A", "10000001A"), Entry("Kelvane Scan B", "10000001B", true)});
  ASSERT_EQ(listing.receivers.size(), 1u);
  EXPECT_TRUE(listing.receivers[0].inUse);
  EXPECT_TRUE(PairReceivers({}).receivers.empty());
}

}  // namespace
}  // namespace kv::usb

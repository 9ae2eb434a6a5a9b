// Which list entries a pump takes as its receiver.
#include "platform/usb/device_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::usb {
namespace {

// One row of a made-up device list. Its position in the case's list is the index that the expected
// results refer to.
struct Entry {
  const char* description;
  const char* serial;
  bool open;
};

// A list and the choice it must lead to. Positions count from 0, and in every case here the two
// interface indexes are either both found or both -1, as half a receiver is no use.
struct ChoiceCase {
  const char* name;
  std::vector<Entry> list;
  int dataIndex;
  int commandIndex;
  // Compared as a vector, so order counts too. A case without a receiver can still expect entries
  // here: "no command interface" wants -1, -1 and {1}.
  std::vector<int> generators;
  // Written without the interface letter: 10000002 stands for the entries 10000002A and 10000002B.
  // It comes last so that the other cases can leave it out.
  const char* wantedSerial = "";
};

// Keeps the order of the entries, without sorting or dropping any, so an index into the result is
// also an index into the case's list.
std::vector<DeviceInfo> ToList(const std::vector<Entry>& entries) {
  std::vector<DeviceInfo> list;
  for (const Entry& e : entries) {
    DeviceInfo info;
    // The opened flag is how a case marks an entry as held by another pump; 0 leaves it free to
    // take.
    info.flags = e.open ? usb::kFlagOpened : 0;
    info.serial = e.serial;
    info.description = e.description;
    list.push_back(info);
  }
  return list;
}

// The interface letter is the 14th character: "Kelvane Scan A" has it, "Kelvane ScanA" ends one
// short, and "(rev 2)" after it changes nothing. In the interleaved case, A at 0 has serial
// 10000001A, so its partner is 10000001B at 3, not the nearer B at 2.
const ChoiceCase kCases[] = {
    {"one receiver",
     {{"Kelvane Scan A", "10000001A", false}, {"Kelvane Scan B", "10000001B", false}},
     0, 1, {}},
    {"command interface listed first",
     {{"Kelvane Scan B", "10000001B", false}, {"Kelvane Scan A", "10000001A", false}},
     1, 0, {}},
    {"receiver with tracking generator",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false},
      {"Kelvane GenT 1", "20000001", false}},
     0, 1, {2}},
    {"first receiver held by another pump",
     {{"Kelvane Scan A", "10000001A", true},
      {"Kelvane Scan B", "10000001B", true},
      {"Kelvane Scan A", "10000002A", false},
      {"Kelvane Scan B", "10000002B", false}},
     2, 3, {}},
    {"interleaved receivers pair by serial, not by list order",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan A", "10000002A", false},
      {"Kelvane Scan B", "10000002B", false},
      {"Kelvane Scan B", "10000001B", false}},
     0, 3, {}},
    {"a data interface whose partner is held is passed over",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", true},
      {"Kelvane Scan A", "10000002A", false},
      {"Kelvane Scan B", "10000002B", false}},
     2, 3, {}},
    {"short description is no interface",
     {{"Scan A", "10000003A", false},
      {"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false}},
     1, 2, {}},
    {"13 characters carry no interface letter",
     {{"Kelvane ScanA", "10000001A", false}, {"Kelvane ScanB", "10000001B", false}},
     -1, -1, {}},
    {"short description is no tracking generator",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false},
      {"GenT", "20000001", false}},
     0, 1, {}},
    {"description cut after 14 characters",
     {{"Kelvane Scan A (rev 2)", "10000001A", false},
      {"Kelvane Scan B (rev 2)", "10000001B", false}},
     0, 1, {}},
    {"serials without an interface letter still pair",
     {{"Kelvane Scan A", "FT0001", false}, {"Kelvane Scan B", "FT0001", false}},
     0, 1, {}},
    {"no command interface",
     {{"Kelvane Scan A", "10000001A", false}, {"Kelvane GenT 1", "20000001", false}},
     -1, -1, {1}},
    {"command interface of another receiver only",
     {{"Kelvane Scan A", "10000001A", false}, {"Kelvane Scan B", "10000002B", false}},
     -1, -1, {}},
    {"generators are listed even when held, in list order",
     {{"Kelvane GenT 1", "20000001", true},
      {"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false},
      {"Kelvane GenT 2", "20000002", false}},
     1, 2, {0, 3}},
    {"a wanted serial takes that receiver, though another is free first",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false},
      {"Kelvane Scan A", "10000002A", false},
      {"Kelvane Scan B", "10000002B", false}},
     2, 3, {}, "10000002"},
    {"a wanted serial that is held gives no receiver",
     {{"Kelvane Scan A", "10000001A", false},
      {"Kelvane Scan B", "10000001B", false},
      {"Kelvane Scan A", "10000002A", true},
      {"Kelvane Scan B", "10000002B", true}},
     -1, -1, {}, "10000002"},
    {"a wanted serial not on the bus gives no receiver",
     {{"Kelvane Scan A", "10000001A", false}, {"Kelvane Scan B", "10000001B", false}},
     -1, -1, {}, "10000009"},
};

TEST(DeviceChoice, Table) {
  for (const ChoiceCase& c : kCases) {
    // Adds the case's name to each failure below, as all cases share the same three checks.
    SCOPED_TRACE(c.name);
    const DeviceChoice choice = ChooseDevices(ToList(c.list), c.wantedSerial);
    EXPECT_EQ(choice.dataIndex, c.dataIndex);
    EXPECT_EQ(choice.commandIndex, c.commandIndex);
    EXPECT_EQ(choice.generators, c.generators);
  }
}

}  // namespace
}  // namespace kv::usb

// The libftdi1 backend without a device: entry naming, modem-status stripping,
// and the "already open" flag from lock files and from usbfs claims.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/usb/ftdi_parts.h"
#include "lock_holder.h"
#include "test_support.h"

namespace kv::usb::ftdi {
namespace {

// ---- Entry naming ----

struct NamingCase {
  const char* what;
  std::string product;
  std::string serial;
  // Decides how many entries are expected: 0 and 1 give one entry without a letter, 2 to 4 give
  // one per interface, and 6 still stops at D.
  int interfaceCount;
  std::vector<EntryName> expected;
};

// The letter goes onto each string separately, and an empty string stays empty instead of turning
// into a bare "A". With two interfaces and no serial, the descriptions still end in A and B while
// both serials are "".
TEST(FtdiNaming, EntriesFollowInterfacesAndStrings) {
  const NamingCase cases[] = {
      {"dual interface", "Kelvane Scan", "10001234", 2,
       {{"Kelvane Scan A", "10001234A"}, {"Kelvane Scan B", "10001234B"}}},
      {"single interface keeps its strings", "Kelvane GenT 1", "10005678", 1,
       {{"Kelvane GenT 1", "10005678"}}},
      {"quad interface", "Quad", "Q9", 4,
       {{"Quad A", "Q9A"}, {"Quad B", "Q9B"}, {"Quad C", "Q9C"}, {"Quad D", "Q9D"}}},
      {"more interfaces than libftdi opens", "Wide", "W1", 6,
       {{"Wide A", "W1A"}, {"Wide B", "W1B"}, {"Wide C", "W1C"}, {"Wide D", "W1D"}}},
      {"unreadable configuration counts as one interface", "Odd", "O1", 0, {{"Odd", "O1"}}},
      {"no product string", "", "10001234", 2, {{"", "10001234A"}, {"", "10001234B"}}},
      {"no serial string", "Kelvane Scan", "", 2,
       {{"Kelvane Scan A", ""}, {"Kelvane Scan B", ""}}},
      {"no strings at all", "", "", 2, {{"", ""}, {"", ""}}},
      {"single interface without strings", "", "", 1, {{"", ""}}},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EntryName> names = NameEntries(c.product, c.serial, c.interfaceCount);
    // Must end the test on a mismatch: the loop below uses one index for both vectors, so a longer
    // result would read past the end of expected.
    ASSERT_EQ(names.size(), c.expected.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i].description, c.expected[i].description) << "entry " << i;
      EXPECT_EQ(names[i].serial, c.expected[i].serial) << "entry " << i;
    }
  }
}

// The pump reads the interface letter at index 13 of the description and keeps
// 8 serial characters: a receiver's entries must carry them where it looks.
TEST(FtdiNaming, ReceiverEntriesCarryTheLetterWhereThePumpReadsIt) {
  const std::vector<EntryName> names = NameEntries("Kelvane Scan", "10001234", 2);
  ASSERT_EQ(names.size(), 2u);
  // "Kelvane Scan" has 12 characters, the space takes index 12 and the letter index 13, so the
  // text needs at least 14 characters before it may be indexed there.
  ASSERT_GE(names[0].description.size(), 14u);
  EXPECT_EQ(names[0].description[13], 'A');
  EXPECT_EQ(names[1].description[13], 'B');
  // The letter is the ninth character of "10001234A", so cutting at 8 leaves both interfaces with
  // the same receiver serial.
  EXPECT_EQ(names[0].serial.substr(0, 8), names[1].serial.substr(0, 8));
}

// ---- Modem-status stripping ----

struct StripCase {
  const char* what;
  // Raw bytes with the status pair at the start of each packet, so it repeats every kPacket bytes
  // and not just once per transfer.
  std::vector<std::uint8_t> transfer;
  std::vector<std::uint8_t> payload;
};

// Status bytes as the chip sends them when idle.
constexpr std::uint8_t S1 = 0x31;
constexpr std::uint8_t S2 = 0x60;

TEST(FtdiStrip, RemovesTheStatusOfEveryPacket) {
  // Each full packet is 2 status bytes and 6 of payload. The 12 bytes of "full then short" split
  // at offset 8 and give 6 + 2 = 8 payload bytes; in "full then a cut status" the last packet is a
  // single byte and adds nothing. Position alone marks a status byte, as the look-alike case
  // shows.
  constexpr std::size_t kPacket = 8;
  const StripCase cases[] = {
      {"empty transfer", {}, {}},
      {"status only", {S1, S2}, {}},
      {"one full packet", {S1, S2, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"one short packet", {S1, S2, 1, 2, 3}, {1, 2, 3}},
      {"full then short", {S1, S2, 1, 2, 3, 4, 5, 6, S1, S2, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"full then status only", {S1, S2, 1, 2, 3, 4, 5, 6, S1, S2}, {1, 2, 3, 4, 5, 6}},
      {"full then a cut status", {S1, S2, 1, 2, 3, 4, 5, 6, S1}, {1, 2, 3, 4, 5, 6}},
      {"three full packets",
       {S1, S2, 1, 2, 3, 4, 5, 6, S1, S2, 7, 8, 9, 10, 11, 12, S1, S2, 13, 14, 15, 16, 17, 18},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"payload bytes that look like status", {S1, S2, S1, S2, 0, 0, S1, S2}, {S1, S2, 0, 0, S1, S2}},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra byte keeps the buffer non-empty for the empty transfer. 0xEE occurs in no expected
    // payload, so a byte that is counted but never written shows up in the comparison.
    std::vector<std::uint8_t> out(c.transfer.size() + 1, 0xEE);
    const std::size_t n = StripModemStatus(c.transfer.data(), c.transfer.size(), kPacket, out.data());
    ASSERT_EQ(n, c.payload.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), c.payload);
  }
}

// A full transfer of a high-speed chip, stripped in place as the reader does.
TEST(FtdiStrip, InPlaceOverAFullHighSpeedTransfer) {
  constexpr std::size_t kPacket = 512;
  constexpr std::size_t kPackets = 32;
  std::vector<std::uint8_t> transfer;
  std::uint8_t next = 0;
  for (std::size_t p = 0; p < kPackets; ++p) {
    transfer.push_back(S1);
    transfer.push_back(S2);
    // The counter wraps at 256 while a packet carries 510 bytes, so the second packet starts at
    // 254, the third at 252 and so on. No two of the 32 packets start alike, which makes a lost,
    // repeated or swapped packet visible.
    for (std::size_t i = 0; i < kPacket - kModemStatusBytes; ++i) transfer.push_back(next++);
  }
  // Source and destination are the same buffer. Payload moves forward by 2 bytes in the first
  // packet, 4 in the second and 64 in the last, so the ranges overlap and the copy has to cope
  // with that, working from front to back.
  const std::size_t n = StripModemStatus(transfer.data(), transfer.size(), kPacket, transfer.data());
  ASSERT_EQ(n, kPackets * (kPacket - kModemStatusBytes));
  std::uint8_t expected = 0;
  for (std::size_t i = 0; i < n; ++i, ++expected) {
    ASSERT_EQ(transfer[i], expected) << "payload byte " << i;
  }
}

// The status alone takes 2 bytes, so sizes 0 to 2 leave no payload. Size 0 matters most: used as a
// stride through the transfer, it would never advance.
TEST(FtdiStrip, PacketSizeWithoutRoomForPayloadYieldsNothing) {
  const std::uint8_t transfer[] = {S1, S2, 1, 2};
  std::uint8_t out[sizeof transfer] = {};
  for (std::size_t packet : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    EXPECT_EQ(StripModemStatus(transfer, sizeof transfer, packet, out), 0u) << packet;
  }
}

// ---- Names on the bus ----

TEST(FtdiNames, LockAndSysfsNamesFollowThePlaceOnTheBus) {
  struct Case {
    std::uint8_t bus;
    std::vector<std::uint8_t> ports;
    int config;
    // Counted from 0. It becomes a letter in the lock name but stays a number in the interface
    // name: bus 3, ports 1, 4, 12, configuration 2 and index 1 give "ftdi-3-1.4.12-B.lock" and
    // "3-1.4.12:2.1".
    int interfaceIndex;
    const char* lockName;
    const char* deviceName;
    const char* interfaceName;
  };
  const Case cases[] = {
      {1, {2}, 1, 0, "ftdi-1-2-A.lock", "1-2", "1-2:1.0"},
      {1, {2}, 1, 1, "ftdi-1-2-B.lock", "1-2", "1-2:1.1"},
      {3, {1, 4, 12}, 2, 1, "ftdi-3-1.4.12-B.lock", "3-1.4.12", "3-1.4.12:2.1"},
      {12, {10}, 1, 3, "ftdi-12-10-D.lock", "12-10", "12-10:1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lockName);
    EXPECT_EQ(LockFileName(c.bus, c.ports, c.interfaceIndex), c.lockName);
    EXPECT_EQ(DeviceSysfsName(c.bus, c.ports), c.deviceName);
    EXPECT_EQ(InterfaceSysfsName(c.bus, c.ports, c.config, c.interfaceIndex), c.interfaceName);
  }
}

// ---- The kernel's view ----

class FtdiLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::TestFolder();
    // A fatal failure here keeps the test body from running; with an empty folder the paths built
    // from it would start at the file system's root.
    ASSERT_FALSE(folder_.empty());
  }
  // Serves as the lock folder and as the parent of the fake sysfs tree.
  std::string folder_;
};

// A miniature of the kernel's USB device folder.
class FakeSysfs {
 public:
  // mkdir creates one level only, so the parent of root must already exist.
  explicit FakeSysfs(const std::string& root) : root_(root) { mkdir(root_.c_str(), 0700); }
  // A null driver gives an interface folder without a driver link, as for an interface that no
  // driver has bound.
  void Interface(const std::string& name, const char* driver) {
    const std::string dir = root_ + "/" + name;
    mkdir(dir.c_str(), 0700);
    if (driver != nullptr) {
      // Nothing here creates this target, so the link dangles. Code under test has to take the
      // driver's name from the link's text; following the link would find nothing.
      const std::string target = std::string("../../../bus/usb/drivers/") + driver;
      symlink(target.c_str(), (dir + "/driver").c_str());
    }
  }
  void Attribute(const std::string& device, const char* attribute, const std::string& text) {
    const std::string dir = root_ + "/" + device;
    // For a second attribute of the same device the folder already exists; mkdir then fails and
    // changes nothing.
    mkdir(dir.c_str(), 0700);
    FILE* file = std::fopen((dir + "/" + attribute).c_str(), "w");
    if (file == nullptr) return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST_F(FtdiLockTest, AUsbfsClaimShowsAsOpenAndOtherDriversDoNot) {
  FakeSysfs sysfs(folder_ + "/sys");
  sysfs.Interface("1-2:1.0", "usbfs");
  sysfs.Interface("1-2:1.1", "ftdi_sio");
  sysfs.Interface("1-3:1.0", nullptr);
  const struct {
    const char* name;
    bool claimed;
  } cases[] = {
      {"1-2:1.0", true},    // held by some program through libusb
      {"1-2:1.1", false},   // the kernel's serial driver: free for us to take
      {"1-3:1.0", false},   // no driver at all
      {"1-9:1.0", false},   // not there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaimedThroughUsbfs(sysfs.root(), c.name), c.claimed) << c.name;
  }
}

// One attribute is written with a newline and one without, so only a newline that is there may be
// removed. A missing attribute and a missing device both read as "", the value NameEntries takes
// for an absent string.
TEST_F(FtdiLockTest, SysfsAttributesLoseTheirNewline) {
  FakeSysfs sysfs(folder_ + "/sys");
  sysfs.Attribute("1-2", "product", "Kelvane Scan\n");
  sysfs.Attribute("1-2", "serial", "10001234");
  EXPECT_EQ(ReadSysfsAttribute(sysfs.root(), "1-2", "product"), "Kelvane Scan");
  EXPECT_EQ(ReadSysfsAttribute(sysfs.root(), "1-2", "serial"), "10001234");
  EXPECT_EQ(ReadSysfsAttribute(sysfs.root(), "1-2", "manufacturer"), "");
  EXPECT_EQ(ReadSysfsAttribute(sysfs.root(), "1-7", "product"), "");
}

// ---- The list ----

std::vector<DeviceFacts> ThreeDevices() {
  DeviceFacts later;  // listed by the bus first, but sits on a later port
  later.bus = 1;
  later.ports = {3};
  later.address = 9;
  later.interfaceCount = 2;
  later.product = "Kelvane Scan";
  later.serial = "10002222";
  // Same bus, product and interface count as the other receiver, so the order between the two
  // comes from what is changed below.
  DeviceFacts earlier = later;
  earlier.ports = {2};
  earlier.address = 5;
  earlier.serial = "10001111";
  DeviceFacts generator;
  generator.bus = 2;
  generator.ports = {1};
  // The lowest address of the three on the highest bus: sorting by address alone would put this
  // device first, sorting by place puts it last.
  generator.address = 3;
  generator.interfaceCount = 1;
  generator.product = "Kelvane GenT 1";
  generator.serial = "10009999";
  // Exactly the reverse of the expected order, so a list that is passed through unsorted fails.
  return {generator, later, earlier};
}

TEST_F(FtdiLockTest, TheListIsOrderedByPlaceAndFlagsWhatIsHeld) {
  FakeSysfs sysfs(folder_ + "/sys");
  sysfs.Interface("1-2:1.0", "usbfs");     // another user's program holds 10001111A
  sysfs.Interface("1-2:1.1", "ftdi_sio");
  platform::FileLock pump;                  // a pump of this folder holds 10002222B
  // This is "ftdi-1-3-B.lock", the fourth entry of the list. The lock is held by this very
  // process, so BuildEntries must also notice a lock taken through another FileLock object of its
  // own process.
  ASSERT_EQ(pump.Acquire(folder_ + "/" + LockFileName(1, {3}, 1)), platform::LockResult::Acquired);

  const std::vector<Entry> entries = BuildEntries(ThreeDevices(), folder_, sysfs.root());
  // Two receivers with two interfaces each and a generator with one make five entries. The two
  // flags come from different sources: entry 0 from the usbfs link, entry 3 from the lock file.
  const struct {
    const char* description;
    const char* serial;
    std::uint32_t flags;
    std::uint8_t address;
    int interfaceIndex;
  } expected[] = {
      {"Kelvane Scan A", "10001111A", kFlagOpened, 5, 0},
      {"Kelvane Scan B", "10001111B", 0, 5, 1},
      {"Kelvane Scan A", "10002222A", 0, 9, 0},
      {"Kelvane Scan B", "10002222B", kFlagOpened, 9, 1},
      {"Kelvane GenT 1", "10009999", 0, 3, 0},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(entries[i].info.description, expected[i].description);
    EXPECT_EQ(entries[i].info.serial, expected[i].serial);
    EXPECT_EQ(entries[i].info.flags, expected[i].flags);
    EXPECT_EQ(entries[i].address, expected[i].address);
    EXPECT_EQ(entries[i].interfaceIndex, expected[i].interfaceIndex);
  }

  pump.Release();
  // Entries are a snapshot, so the list has to be built again to see the released lock.
  const std::vector<Entry> after = BuildEntries(ThreeDevices(), folder_, sysfs.root());
  ASSERT_EQ(after.size(), entries.size());
  EXPECT_EQ(after[3].info.flags, 0u) << "the flag goes with the lock";
  EXPECT_EQ(after[0].info.flags, kFlagOpened) << "the usbfs claim stays";
}

TEST_F(FtdiLockTest, AnotherProcessesPumpShowsInTheList) {
  // Never created, so no usbfs claim can set a flag and whatever is flagged comes from the lock
  // files. A missing sysfs folder must not shorten the list either.
  const std::string noSysfs = folder_ + "/no-sysfs";
  test::LockHolder otherPump;
  // Bus 1, port 2, interface 0 sorts first, which is why the loop below expects the flag on index
  // 0 alone.
  ASSERT_EQ(otherPump.Start(folder_ + "/" + LockFileName(1, {2}, 0)), 'A');
  std::vector<Entry> entries = BuildEntries(ThreeDevices(), folder_, noSysfs);
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].info.flags, i == 0 ? kFlagOpened : 0u) << "entry " << i;
  }
  // Has to succeed before the list is rebuilt, since a holder that is still running could keep its
  // lock and the flag with it.
  ASSERT_TRUE(otherPump.Stop());
  entries = BuildEntries(ThreeDevices(), folder_, noSysfs);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].info.flags, 0u) << "an ended process leaves no flag behind";
}

}  // namespace
}  // namespace kv::usb::ftdi

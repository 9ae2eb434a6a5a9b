// The virtual bus as the pump sees it: entries and identity, the "already open"
// flag across processes, opening and closing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/usb/usb.h"
#include "sim_rig.h"

namespace kv::simtest {
namespace {

constexpr char kTwoReceivers[] = R"({
  "receivers": [
    { "serial": "10001234", "tracking_generator": { "serial": "20005678" } },
    { "serial": "10009876" }
  ]
})";

std::vector<usb::DeviceInfo> List(usb::Bus* bus) {
  std::vector<usb::DeviceInfo> list;
  EXPECT_EQ(bus->ListDevices(&list), usb::Status::Ok);
  return list;
}

std::vector<std::uint32_t> Flags(usb::Bus* bus) {
  std::vector<std::uint32_t> flags;
  for (const auto& e : List(bus)) flags.push_back(e.flags);
  return flags;
}

TEST(Bus, EntriesComeInOrderWithTheirIdentity) {
  SceneFile scene("identity", kTwoReceivers);
  std::string error;
  auto bus = usb::OpenBus(&error);
  ASSERT_TRUE(bus) << error;
  const auto list = List(bus.get());
  struct Expected {
    const char* serial;
    const char* description;
  };
  const Expected expected[] = {{"10001234A", "Kelvane Scan A"},
                               {"10001234B", "Kelvane Scan B"},
                               {"20005678", "Kelvane GenT 1"},
                               {"10009876A", "Kelvane Scan A"},
                               {"10009876B", "Kelvane Scan B"}};
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].serial, expected[i].serial) << i;
    EXPECT_EQ(list[i].description, expected[i].description) << i;
    EXPECT_EQ(list[i].flags, 0u) << i;
  }
  // The generator's description: 14 characters, 'T' at index 11, neither 'A' nor 'B' at 13.
  const std::string& gen = list[2].description;
  ASSERT_EQ(gen.size(), 14u);
  EXPECT_EQ(gen[11], 'T');
  EXPECT_NE(gen[13], 'A');
  EXPECT_NE(gen[13], 'B');
}

TEST(Bus, AnOpenEntryIsFlaggedUntilItIsClosed) {
  SceneFile scene("open-close", kTwoReceivers);
  std::string error;
  auto bus = usb::OpenBus(&error);
  ASSERT_TRUE(bus) << error;
  List(bus.get());
  std::unique_ptr<usb::Device> a;
  ASSERT_EQ(bus->Open(0, &a), usb::Status::Ok);
  EXPECT_EQ(Flags(bus.get()), (std::vector<std::uint32_t>{usb::kFlagOpened, 0, 0, 0, 0}));

  std::unique_ptr<usb::Device> again;
  EXPECT_EQ(bus->Open(0, &again), usb::Status::DeviceNotOpened);
  EXPECT_EQ(again, nullptr);
  // A second bus in the same process sees the same flag and cannot open it either.
  auto other = usb::OpenBus(&error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(Flags(other.get())[0], usb::kFlagOpened);
  EXPECT_EQ(other->Open(0, &again), usb::Status::DeviceNotOpened);

  EXPECT_EQ(bus->Open(99, &again), usb::Status::DeviceNotFound);

  a.reset();
  EXPECT_EQ(Flags(bus.get()), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(other->Open(0, &again), usb::Status::Ok);
}

// A pump chooses the first free 'A' and 'B' entries; with the first receiver
// held by another process, it lands on the second one.
TEST(Bus, AnotherProcessHoldingAReceiverSendsTheNextPumpToTheOther) {
  SceneFile scene("two-processes", kTwoReceivers);
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: opens the first receiver's two interfaces, holds them
    // until told to go, and exits without tidying up.
    std::string error;
    auto bus = usb::OpenBus(&error);
    std::vector<usb::DeviceInfo> list;
    std::unique_ptr<usb::Device> a, b;
    char ok = 'n';
    if (bus && bus->ListDevices(&list) == usb::Status::Ok && bus->Open(0, &a) == usb::Status::Ok &&
        bus->Open(1, &b) == usb::Status::Ok) {
      ok = 'y';
    }
    (void)!write(toParent[1], &ok, 1);
    char go;
    (void)!read(toChild[0], &go, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  std::string error;
  auto bus = usb::OpenBus(&error);
  ASSERT_TRUE(bus) << error;
  const auto list = List(bus.get());
  ASSERT_EQ(list.size(), 5u);
  int chosenA = -1;
  int chosenB = -1;
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    if (list[i].flags & usb::kFlagOpened) continue;
    const char letter = list[i].description.size() == 14 ? list[i].description[13] : 0;
    if (letter == 'A' && chosenA < 0) chosenA = i;
    if (letter == 'B' && chosenB < 0) chosenB = i;
  }
  EXPECT_EQ(list[0].flags, usb::kFlagOpened);
  EXPECT_EQ(list[1].flags, usb::kFlagOpened);
  EXPECT_EQ(chosenA, 3);
  EXPECT_EQ(chosenB, 4);
  std::unique_ptr<usb::Device> held;
  EXPECT_EQ(bus->Open(0, &held), usb::Status::DeviceNotOpened);

  const char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The kernel dropped the child's locks with the process.
  EXPECT_EQ(Flags(bus.get()), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(bus->Open(0, &held), usb::Status::Ok);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST(Bus, DeviceCallsBehaveAsTheInterfaceSays) {
  SceneFile scene("device-calls", kTwoReceivers);
  Rig rig("10001234");
  ASSERT_TRUE(rig.ok()) << rig.error();
  EXPECT_EQ(rig.data->SetBaudRate(46667), usb::Status::Ok);
  EXPECT_EQ(rig.data->SetBaudRate(0), usb::Status::InvalidParameter);
  EXPECT_EQ(rig.data->SetLatencyTimer(16), usb::Status::Ok);
  EXPECT_EQ(rig.data->SetLatencyTimer(0), usb::Status::InvalidParameter);

  // A read with nothing to come returns short after its time-out, without error.
  ASSERT_EQ(rig.command->SetTimeouts(30, 30), usb::Status::Ok);
  std::uint8_t buffer[8];
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.command->Read(buffer, sizeof buffer, &got), usb::Status::Ok);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  // Purge drops what is queued.
  rig.Send(protocol::Temperature());
  std::uint32_t queued = 0;
  EXPECT_EQ(rig.command->GetQueueStatus(&queued), usb::Status::Ok);
  EXPECT_EQ(queued, 2u);
  EXPECT_EQ(rig.command->Purge(usb::kPurgeRx | usb::kPurgeTx), usb::Status::Ok);
  EXPECT_EQ(rig.command->GetQueueStatus(&queued), usb::Status::Ok);
  EXPECT_EQ(queued, 0u);

  // After a port cycle the handles are useless; the receiver is listed again and reopens.
  EXPECT_EQ(rig.data->CyclePort(), usb::Status::Ok);
  EXPECT_EQ(rig.data->GetQueueStatus(&queued), usb::Status::InvalidHandle);
  EXPECT_EQ(rig.command->Write(buffer, 1, &got), usb::Status::InvalidHandle);
  rig.data.reset();
  rig.command.reset();
  Rig again("10001234");
  ASSERT_TRUE(again.ok()) << again.error();
  again.Send(protocol::Temperature());
  EXPECT_EQ(again.ReadReply(2, 1000).size(), 2u);
}

// Counts the entries another process lists (a child that lists and reports).
int EntriesSeenByAnotherProcess() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    auto bus = usb::OpenBus(&error);
    std::vector<usb::DeviceInfo> list;
    char n = -1;
    if (bus && bus->ListDevices(&list) == usb::Status::Ok) n = static_cast<char>(list.size());
    (void)!write(fds[1], &n, 1);
    _exit(0);
  }
  char n = -1;
  if (child < 0 || read(fds[0], &n, 1) != 1) n = -1;
  if (child > 0) waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return n;
}

// The unplug fault: counted from the first data request, the receiver leaves
// the bus (for every process) and its handles fail until the port is cycled.
TEST(Faults, UnplugLeavesTheBusUntilThePortIsCycled) {
  SceneFile scene("unplug", R"({"receivers": [{"serial": "10000081"}, {"serial": "10000082"}],
                                "faults": {"unplug_after_ms": 150}})");
  Rig rig("10000081");
  ASSERT_TRUE(rig.ok()) << rig.error();
  // Start-up may take its time: nothing happens before the first data request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(List(rig.bus.get()).size(), 4u);
  rig.Send(protocol::Capture(1));
  EXPECT_EQ(rig.ReadData(4 + 2048, 1000).size(), 4u + 2048);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::uint8_t buffer[4];
  std::uint32_t n = 0;
  EXPECT_EQ(rig.data->Read(buffer, 4, &n), usb::Status::InvalidHandle);
  EXPECT_EQ(rig.command->Write(buffer, 1, &n), usb::Status::InvalidHandle);
  EXPECT_EQ(rig.data->GetQueueStatus(&n), usb::Status::InvalidHandle);
  const auto list = List(rig.bus.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serial, "10000082A");
  EXPECT_EQ(EntriesSeenByAnotherProcess(), 2);

  EXPECT_EQ(rig.data->CyclePort(), usb::Status::Ok);
  EXPECT_EQ(rig.data->GetQueueStatus(&n), usb::Status::InvalidHandle);  // a cycled handle is done
  EXPECT_EQ(List(rig.bus.get()).size(), 4u);
  EXPECT_EQ(EntriesSeenByAnotherProcess(), 4);
  rig.data.reset();
  rig.command.reset();

  // Reopened on the same bus it works, and the fault does not come again.
  std::vector<usb::DeviceInfo> entries = List(rig.bus.get());
  ASSERT_EQ(rig.bus->Open(0, &rig.data), usb::Status::Ok);
  ASSERT_EQ(rig.bus->Open(1, &rig.command), usb::Status::Ok);
  rig.Send(protocol::Capture(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.ReadData(4 + 2048, 1000).size(), 4u + 2048);
}

// The stall fault: commands are still taken, but no more data come.
TEST(Faults, StallStopsTheDataButNotTheCommands) {
  SceneFile scene("stall", R"({"receivers": [{"serial": "10000083"}], "faults": {"stall_after_ms": 100}})");
  Rig rig("10000083");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::Stream());
  const auto early = rig.ReadData(4 + 16384, 1000);
  EXPECT_EQ(early.size(), 4u + 16384);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.data->Purge(usb::kPurgeRx);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.DataQueued(), 0u);
  rig.Send(protocol::Temperature());
  EXPECT_EQ(rig.ReadReply(2, 1000).size(), 2u);
}

// A stall with an end: the data held back arrive all at once when it ends.
TEST(Faults, AStallThatEndsDeliversTheHeldBackDataLate) {
  SceneFile scene("stall-for", R"({"receivers": [{"serial": "10000084"}],
                                   "faults": {"stall_after_ms": 20, "stall_for_ms": 300}})");
  Rig rig("10000084");
  ASSERT_TRUE(rig.ok()) << rig.error();
  // 64 units of 512 pairs take 70 ms at the power-on rate: the stall cuts them.
  const std::uint32_t whole = 4 + 64 * 2048;
  rig.Send(protocol::Capture(64));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::uint32_t during = rig.DataQueued();
  EXPECT_GT(during, 4u);
  EXPECT_LT(during, whole);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rig.DataQueued(), during) << "still stalled";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.DataQueued(), whole);
}

}  // namespace
}  // namespace kv::simtest

// The receive ring of the libftdi1 backend, fed by a fake reader: queue length,
// timed reads, purge, overflow and the device leaving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/usb/ftdi_parts.h"

namespace kv::usb::ftdi {
namespace {

using std::chrono::milliseconds;
using ReadEnd = ByteRing::ReadEnd;

// Bounds every wait of these tests; none is expected to come near it.
constexpr auto kHangBound = std::chrono::seconds(10);
// Long enough that a read given it never runs out while its data is coming.
constexpr milliseconds kGenerousTimeout{5000};
// A time-out the tests expect to pass.
constexpr milliseconds kShortTimeout{150};

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// One step against the ring: push some bytes, or read some with no wait.
struct Step {
  enum Kind { Push, Take, Purge } kind;
  std::size_t count;
  std::size_t expectStored;  // Push: bytes kept; Take: bytes taken
  std::size_t expectQueued;  // queue length after the step
  std::uint64_t expectDropped;
};

struct RingCase {
  const char* what;
  std::size_t capacity;
  std::vector<Step> steps;
};

// A running byte counter goes in and must come out in order, with exactly the
// dropped bytes missing.
TEST(FtdiRing, QueueLengthOverflowPurgeAndWrapFromTables) {
  const RingCase cases[] = {
      {"fill, take, refill",
       16,
       {{Step::Push, 10, 10, 10, 0}, {Step::Take, 4, 4, 6, 0}, {Step::Push, 6, 6, 12, 0}}},
      {"overflow keeps the oldest and counts the rest",
       8,
       {{Step::Push, 5, 5, 5, 0}, {Step::Push, 5, 3, 8, 2}, {Step::Push, 4, 0, 8, 6},
        {Step::Take, 8, 8, 0, 6}}},
      {"wrapping around the end",
       8,
       {{Step::Push, 6, 6, 6, 0}, {Step::Take, 5, 5, 1, 0}, {Step::Push, 7, 7, 8, 0},
        {Step::Take, 3, 3, 5, 0}, {Step::Push, 3, 3, 8, 0}, {Step::Take, 8, 8, 0, 0}}},
      {"purge empties, keeps the drop count, and the ring works on",
       8,
       {{Step::Push, 10, 8, 8, 2}, {Step::Purge, 0, 0, 0, 2}, {Step::Push, 3, 3, 3, 2},
        {Step::Take, 8, 3, 0, 2}}},
      {"taking more than is there takes what is there",
       8,
       {{Step::Push, 3, 3, 3, 0}, {Step::Take, 6, 3, 0, 0}, {Step::Take, 6, 0, 0, 0}}},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ByteRing ring(c.capacity);
    std::uint8_t nextIn = 0;       // counter value of the next byte pushed
    std::vector<std::uint8_t> kept;  // what the ring should hold, in order
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      if (step.kind == Step::Push) {
        const std::vector<std::uint8_t> bytes = Bytes(step.count, nextIn);
        nextIn = static_cast<std::uint8_t>(nextIn + step.count);
        EXPECT_EQ(ring.Push(bytes.data(), bytes.size()), step.expectStored);
        kept.insert(kept.end(), bytes.begin(),
                    bytes.begin() + static_cast<long>(std::min(step.expectStored, bytes.size())));
      } else if (step.kind == Step::Take) {
        std::vector<std::uint8_t> out(step.count);
        std::size_t taken = 99;
        ring.Read(out.data(), out.size(), milliseconds(0), &taken);
        ASSERT_EQ(taken, step.expectStored);
        const std::vector<std::uint8_t> want(kept.begin(), kept.begin() + static_cast<long>(taken));
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(taken)),
                  want);
        kept.erase(kept.begin(), kept.begin() + static_cast<long>(taken));
      } else {
        ring.Clear();
        kept.clear();
      }
      EXPECT_EQ(ring.Size(), step.expectQueued);
      EXPECT_EQ(ring.Dropped(), step.expectDropped);
    }
  }
}

// The fake reader: transfers of packets with status bytes, stripped and pushed
// as the backend's transfer callback does. It waits for room (bounded), so a
// slow consumer on a busy machine does not turn into drops.
void FeedLikeTheReader(ByteRing* ring, std::size_t capacity, std::size_t payloadBytes,
                       std::size_t perTransfer) {
  constexpr std::size_t kPacket = 64;
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  std::uint8_t next = 0;
  std::size_t sent = 0;
  while (sent < payloadBytes) {
    std::vector<std::uint8_t> transfer;
    std::size_t inThis = 0;
    while (inThis < perTransfer && sent + inThis < payloadBytes) {
      transfer.push_back(0x31);
      transfer.push_back(0x60);
      for (std::size_t i = 0; i < kPacket - kModemStatusBytes && inThis < perTransfer &&
                              sent + inThis < payloadBytes;
           ++i, ++inThis) {
        transfer.push_back(next++);
      }
    }
    const std::size_t n = StripModemStatus(transfer.data(), transfer.size(), kPacket,
                                           transfer.data());
    while (ring->Size() + n > capacity && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ring->Push(transfer.data(), n);
    sent += n;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

TEST(FtdiRing, ABlockingReadCollectsTheWholeCountInOrder) {
  constexpr std::size_t kTotal = 20000;
  constexpr std::size_t kCapacity = 4096;  // smaller than the read: emptied as it fills
  ByteRing ring(kCapacity);
  std::vector<std::uint8_t> out(kTotal);
  std::size_t taken = 0;
  auto reading = std::async(std::launch::async, [&] {
    return ring.Read(out.data(), out.size(), kGenerousTimeout, &taken);
  });
  std::thread producer([&] { FeedLikeTheReader(&ring, kCapacity, kTotal, 1000); });
  ASSERT_EQ(reading.wait_for(kHangBound), std::future_status::ready);
  producer.join();
  EXPECT_EQ(reading.get(), ReadEnd::Complete);
  ASSERT_EQ(taken, kTotal);
  EXPECT_EQ(ring.Dropped(), 0u);
  for (std::size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(out[i], static_cast<std::uint8_t>(i)) << "byte " << i;
  }
}

TEST(FtdiRing, AShortReadReturnsWhatCameOnceTheTimeOutHasPassed) {
  ByteRing ring(1024);
  const std::vector<std::uint8_t> some = Bytes(10, 0);
  ring.Push(some.data(), some.size());
  std::vector<std::uint8_t> out(100);
  std::size_t taken = 0;
  const auto start = std::chrono::steady_clock::now();
  auto reading = std::async(std::launch::async, [&] {
    return ring.Read(out.data(), out.size(), kShortTimeout, &taken);
  });
  ASSERT_EQ(reading.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), ReadEnd::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortTimeout)
      << "a read short of its count waits out its time-out";
  EXPECT_EQ(taken, 10u);
  EXPECT_EQ(ring.Size(), 0u);
}

TEST(FtdiRing, AZeroTimeOutTakesWhatIsWaitingAndDoesNotWait) {
  ByteRing ring(64);
  std::vector<std::uint8_t> out(8);
  std::size_t taken = 99;
  auto empty = std::async(std::launch::async, [&] {
    return ring.Read(out.data(), out.size(), milliseconds(0), &taken);
  });
  ASSERT_EQ(empty.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(empty.get(), ReadEnd::TimedOut);
  EXPECT_EQ(taken, 0u);

  const std::vector<std::uint8_t> some = Bytes(8, 40);
  ring.Push(some.data(), some.size());
  EXPECT_EQ(ring.Read(out.data(), out.size(), milliseconds(0), &taken), ReadEnd::Complete);
  EXPECT_EQ(out, some);
}

TEST(FtdiRing, TheDeviceLeavingWakesAWaitingReader) {
  ByteRing ring(64);
  const std::vector<std::uint8_t> some = Bytes(4, 0);
  std::vector<std::uint8_t> out(16);
  std::size_t taken = 0;
  auto reading = std::async(std::launch::async, [&] {
    return ring.Read(out.data(), out.size(), milliseconds(60000), &taken);
  });
  ring.Push(some.data(), some.size());
  std::this_thread::sleep_for(milliseconds(20));
  ring.Close();
  // The read was given a minute; it must come back long before.
  ASSERT_EQ(reading.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), ReadEnd::Closed);
  EXPECT_LE(taken, some.size());

  EXPECT_EQ(ring.Size(), 0u);
  EXPECT_EQ(ring.Push(some.data(), some.size()), 0u) << "nothing arrives from a gone device";
  EXPECT_EQ(ring.Read(out.data(), out.size(), milliseconds(0), &taken), ReadEnd::Closed);
  EXPECT_EQ(taken, 0u);
}

TEST(FtdiRing, EveryOverflowIsReportedOnceWhereItHappened) {
  ByteRing ring(16);
  const std::vector<std::uint8_t> ten = Bytes(10, 0);
  std::vector<std::uint8_t> out(16);
  std::size_t taken = 0, before = 0;
  std::uint64_t lost = 0;
  ring.Loss(&before, &lost);
  EXPECT_EQ(lost, 0u);

  ring.Push(ten.data(), 10);
  ring.Push(ten.data(), 10);  // 6 stored, 4 lost after byte 16
  ring.Push(ten.data(), 10);  // all lost at the same place: one gap of 14
  ring.Loss(&before, &lost);
  EXPECT_EQ(before, 16u);
  EXPECT_EQ(lost, 14u);
  ring.Read(out.data(), 12, milliseconds(0), &taken);
  ring.Push(ten.data(), 10);  // 10 stored behind the gap, then 2 of 4 lost at byte 28
  ring.Push(ten.data(), 4);
  ring.Loss(&before, &lost);
  EXPECT_EQ(before, 4u) << "the first gap, 4 bytes ahead";
  EXPECT_EQ(lost, 14u);
  ring.Read(out.data(), 4, milliseconds(0), &taken);
  ring.Loss(&before, &lost);
  EXPECT_EQ(before, 0u) << "at the read position: reported now";
  EXPECT_EQ(lost, 14u);
  ring.Loss(&before, &lost);
  EXPECT_EQ(before, 12u) << "then only the second one is left";
  EXPECT_EQ(lost, 2u);

  ring.Clear();  // a purge forgets what was lost
  ring.Loss(&before, &lost);
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(lost, 0u);
  ring.Push(ten.data(), 10);
  ring.Push(ten.data(), 10);
  ring.Read(out.data(), 16, milliseconds(0), &taken);
  ring.Push(ten.data(), 10);
  ring.Read(out.data(), 1, milliseconds(0), &taken);  // nobody asked: passed, forgotten
  ring.Loss(&before, &lost);
  EXPECT_EQ(lost, 0u);
}

TEST(FtdiRing, AWaitEndsWithTheDataTheDescriptorOrTheTimeOut) {
  ByteRing ring(64);
  const std::vector<std::uint8_t> some = Bytes(8, 0);
  // Data: a wait for 8 bytes given a minute ends once they are there.
  auto waiting = std::async(std::launch::async, [&] { ring.WaitFor(8, 60000, -1); });
  std::this_thread::sleep_for(milliseconds(20));
  ring.Push(some.data(), 4);
  EXPECT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout) << "4 are not 8";
  ring.Push(some.data(), 4);
  ASSERT_EQ(waiting.wait_for(kHangBound), std::future_status::ready);

  // A readable descriptor ends it at once.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  auto start = std::chrono::steady_clock::now();
  ring.WaitFor(64, 60000, fds[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
  close(fds[0]);
  close(fds[1]);

  // Otherwise the time-out does.
  start = std::chrono::steady_clock::now();
  ring.WaitFor(64, 100, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
}

}  // namespace
}  // namespace kv::usb::ftdi

// The data side: reply sizes and headers of 'S', 'N', 'B', 'X' and 'T', the
// order of stepped packets, pacing (never before their time), the bounded
// queue and its drop count, and unpaced scenes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "sim/analysis.h"
#include "sim_rig.h"

namespace kv::simtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFamily0Clock = 486111.111111111;
constexpr double kFamily1Clock = 468750.0;
constexpr double kIf00 = 10694444.444;  // clock family 0, IF path 0
constexpr std::size_t kPacketBytes = 2048;
constexpr int kReadTimeoutMs = 5000;
// How long a test waits to see that nothing more comes.
constexpr auto kQuietWait = std::chrono::milliseconds(60);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tones for stepped LOs: for LO index n (LO = n x 200 kHz + offset), a tone at
// LO - IF - delta(n) lands at -delta(n) in clock family 0, IF path 0.
double DeltaHz(int index) { return 10e3 + 7e3 * (index % 5); }
std::string SteppedTones(int first, int last, double loOffsetHz) {
  std::ostringstream s;
  s.precision(12);
  for (int n = first; n <= last; ++n) {
    s << (n == first ? "" : ", ") << R"({"freq_hz": )" << n * 200e3 + loOffsetHz - kIf00 - DeltaHz(n)
      << R"(, "level_dbm": -30})";
  }
  return s.str();
}

// The strongest tone of one 512-pair packet.
double PacketToneHz(const std::uint8_t* bytes, double rate) {
  const Pairs p = Unpack(bytes, 512);
  sim::analysis::Capture c{p.i, p.q, rate};
  const auto peaks = sim::analysis::FindPeaks(c, -100, 1);
  return peaks.empty() ? NAN : peaks[0].freqHz;
}

bool NothingMoreComes(Rig& rig) {
  std::this_thread::sleep_for(kQuietWait);
  return rig.DataQueued() == 0;
}

void FamilyZeroPathZero(Rig& rig) {
  rig.Send(protocol::ClockFamily(0));
  rig.Send(protocol::IfPath(0));
}

TEST(Capture, CarriesItsHeaderAndExactlyTheAskedPairs) {
  SceneFile scene("capture-size", R"({"receivers": [{"serial": "10000051"}]})");
  Rig rig("10000051");
  ASSERT_TRUE(rig.ok()) << rig.error();
  for (int units : {1, 3, 255}) {
    rig.Send(protocol::Capture(static_cast<std::uint8_t>(units)));
    const std::size_t expected = 4 + units * kPacketBytes;
    const auto bytes = rig.ReadData(expected, kReadTimeoutMs);
    ASSERT_EQ(bytes.size(), expected) << units;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0xA5, 0x5A, 0xF0, 0x0F}));
    EXPECT_TRUE(NothingMoreComes(rig));
  }
}

// A capture of n pairs is not complete before n / sample rate has passed, and
// at no moment holds more pairs than the time since the request allows.
TEST(Capture, DataNeverArriveBeforeTheirTime) {
  SceneFile scene("timing", R"({"receivers": [{"serial": "10000052"}]})");
  Rig rig("10000052");
  ASSERT_TRUE(rig.ok()) << rig.error();
  struct Case {
    int family;
    int decimation;
    int units;
  };
  for (const Case c : {Case{1, 4, 32}, Case{0, 16, 4}, Case{0, 1, 200}}) {
    rig.Send(protocol::ClockFamily(c.family));
    rig.Send(protocol::Decimation(c.decimation));
    const double rate = (c.family == 0 ? kFamily0Clock : kFamily1Clock) / c.decimation;
    const std::size_t pairs = static_cast<std::size_t>(c.units) * 512;
    const std::size_t total = 4 + 4 * pairs;
    rig.data->SetTimeouts(5, 5);
    const auto start = Clock::now();
    rig.Send(protocol::Capture(static_cast<std::uint8_t>(c.units)));
    std::size_t received = 0;
    const auto deadline = start + std::chrono::seconds(5);
    std::vector<std::uint8_t> buffer(total);
    while (received < total && Clock::now() < deadline) {
      std::uint32_t queued = 0;
      ASSERT_EQ(rig.data->GetQueueStatus(&queued), usb::Status::Ok);
      const double elapsed = Seconds(Clock::now() - start);
      // Pairs due by now at most, and the header.
      const double allowed = 4 + 4 * std::floor(rate * elapsed);
      ASSERT_LE(received + queued, allowed) << c.decimation;
      std::uint32_t got = 0;
      ASSERT_EQ(rig.data->Read(buffer.data() + received,
                               static_cast<std::uint32_t>(std::min<std::size_t>(queued, total - received)),
                               &got),
                usb::Status::Ok);
      received += got;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double elapsed = Seconds(Clock::now() - start);
    ASSERT_EQ(received, total);
    EXPECT_GE(elapsed, static_cast<double>(pairs) / rate) << c.decimation;
  }
}

// After an LO step the synthesizer settles for about 1 ms before data are good:
// a capture asked for at once starts that much later.
TEST(Capture, WaitsForTheLoToSettle) {
  SceneFile scene("settle", R"({"receivers": [{"serial": "10000060"}]})");
  Rig rig("10000060");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(0));
  const double settle = 1e-3;
  const auto start = Clock::now();
  for (const auto& command : TuneLo(150e6, false).commands) rig.Send(command);
  rig.Send(protocol::Capture(1));
  const auto bytes = rig.ReadData(4 + kPacketBytes, kReadTimeoutMs);
  ASSERT_EQ(bytes.size(), 4 + kPacketBytes);
  EXPECT_GE(Seconds(Clock::now() - start), settle + 512 / kFamily0Clock);
}

TEST(Steps, OnePacketPerLoIndexAscending) {
  const int first = 553;
  const int last = 557;
  SceneFile scene("steps", std::string(R"({"receivers": [{"serial": "10000053"}], "noise_dbm_hz": -200,
                                            "signals": [)") +
                               SteppedTones(first, last, 0) + "]}");
  Rig rig("10000053");
  ASSERT_TRUE(rig.ok()) << rig.error();
  FamilyZeroPathZero(rig);
  rig.Send(protocol::SteppedCapture(first, last));
  const std::size_t count = last - first + 1;
  const auto bytes = rig.ReadData(count * kPacketBytes, kReadTimeoutMs);
  ASSERT_EQ(bytes.size(), count * kPacketBytes);
  for (std::size_t k = 0; k < count; ++k) {
    EXPECT_NEAR(PacketToneHz(bytes.data() + k * kPacketBytes, kFamily0Clock),
                -DeltaHz(first + static_cast<int>(k)), kFamily0Clock / 512)
        << "packet " << k;
  }
  EXPECT_TRUE(NothingMoreComes(rig));
}

// First above second: upward from second to first, the LO half a channel up.
TEST(Steps, TheLowBandRequestStepsUpwardHalfAChannelHigh) {
  const int first = 83;
  const int second = 79;
  SceneFile scene("low-band", std::string(R"({"receivers": [{"serial": "10000054"}], "noise_dbm_hz": -200,
                                               "signals": [)") +
                                  SteppedTones(second, first, 100e3) + "]}");
  Rig rig("10000054");
  ASSERT_TRUE(rig.ok()) << rig.error();
  FamilyZeroPathZero(rig);
  rig.Send(protocol::SteppedCapture(first, second));
  const std::size_t count = first - second + 1;
  const auto bytes = rig.ReadData(count * kPacketBytes, kReadTimeoutMs);
  ASSERT_EQ(bytes.size(), count * kPacketBytes);
  for (std::size_t k = 0; k < count; ++k) {
    EXPECT_NEAR(PacketToneHz(bytes.data() + k * kPacketBytes, kFamily0Clock),
                -DeltaHz(second + static_cast<int>(k)), kFamily0Clock / 512)
        << "packet " << k;
  }
  EXPECT_TRUE(NothingMoreComes(rig));
}

TEST(Baseband, OnePacketPerStepWithTheStepAtTheCentre) {
  SceneFile scene("baseband", R"({"receivers": [{"serial": "10000055"}], "noise_dbm_hz": -200,
                                  "signals": [{"freq_hz": 501.02e6, "level_dbm": -30}]})");
  Rig rig("10000055");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::IfPath(1));
  struct Case {
    int start;
    int code;
    int stop;
    std::size_t packets;
  };
  for (const Case c : {Case{500, 1, 503, 4}, Case{500, 0, 500, 1}, Case{501, 2, 510, 6},
                       Case{503, 3, 512, 3}, Case{1000, 0, 1100, 101}}) {
    rig.Send(protocol::BasebandSweep(c.start, c.code, c.stop));
    const auto bytes = rig.ReadData(c.packets * kPacketBytes, kReadTimeoutMs);
    ASSERT_EQ(bytes.size(), c.packets * kPacketBytes) << c.start << " code " << c.code;
    EXPECT_TRUE(NothingMoreComes(rig));
    if (c.start == 500 && c.code == 1) {
      // Step 1 (501 MHz): the tone 20 kHz above the centre, upright after the
      // inversion of IF path 1 and the high-side LO.
      EXPECT_NEAR(PacketToneHz(bytes.data() + kPacketBytes, kFamily1Clock), 20e3, kFamily1Clock / 512);
    }
  }
}

// 'Y' loads tables, 'X' loops over them: per table a header E1 1E, the table
// number and n with n + 1 = (count + 1) x packets, then that many 2048-byte
// units, table after table, until '3'.
TEST(Loop, FramedCapturesCycleThroughTheTablesUntilStopped) {
  SceneFile scene("loop", std::string(R"({"receivers": [{"serial": "10000056"}], "noise_dbm_hz": -200,
                                          "signals": [)") +
                              SteppedTones(700, 700, 0) + "]}");
  Rig rig("10000056");
  ASSERT_TRUE(rig.ok()) << rig.error();
  FamilyZeroPathZero(rig);
  rig.Send(protocol::LoTable(0, 2, 553));  // table 0: 3 LO indices
  rig.Send(protocol::LoTable(1, 0, 700));  // table 1: 1 LO index
  const int packets = 2;
  rig.Send(protocol::LoopCapture(2, packets));
  struct Expected {
    std::uint8_t table;
    std::size_t units;
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const Expected e : {Expected{0, 3 * packets}, Expected{1, 1 * packets}}) {
      const auto header = rig.ReadData(4, kReadTimeoutMs);
      ASSERT_EQ(header, (std::vector<std::uint8_t>{0xE1, 0x1E, e.table,
                                                   static_cast<std::uint8_t>(e.units - 1)}))
          << "cycle " << cycle;
      const auto body = rig.ReadData(e.units * kPacketBytes, kReadTimeoutMs);
      ASSERT_EQ(body.size(), e.units * kPacketBytes);
      if (e.table == 1) {
        EXPECT_NEAR(PacketToneHz(body.data() + kPacketBytes, kFamily0Clock), -DeltaHz(700),
                    kFamily0Clock / 512);
      }
    }
  }
  rig.Send(protocol::Stop());
  std::this_thread::sleep_for(kQuietWait);
  rig.data->Purge(usb::kPurgeRx);
  EXPECT_TRUE(NothingMoreComes(rig));
  // A table not loaded, or one too long for the header byte, is refused.
  rig.Send(protocol::LoopCapture(3, 1));
  rig.Send(protocol::LoTable(2, 255, 768));
  rig.Send(protocol::LoopCapture(3, 2));  // table 2 holds 256 indices x 2 packets: 512 units
  EXPECT_TRUE(NothingMoreComes(rig));
  const auto lines = scene.TraceLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 3].find("cmd ? 58 03 01"), std::string::npos);
  EXPECT_NE(lines.back().find("cmd ? 58 03 02"), std::string::npos);
}

TEST(Stream, DeliversBlocksUntilStopped) {
  SceneFile scene("stream", R"({"receivers": [{"serial": "10000057"}], "noise_dbm_hz": -200,
                                "signals": [{"freq_hz": 100e6, "level_dbm": -30}]})");
  Rig rig("10000057");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::IfPath(1));
  for (const auto& command : TuneLo(100e6 + 6 * kFamily1Clock + 20e3, false).commands) {
    rig.Send(command);
  }
  rig.Send(protocol::Stream());
  const auto header = rig.ReadData(4, kReadTimeoutMs);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0xA5, 0x5A, 0x0F, 0xF0}));
  const auto blocks = rig.ReadData(3 * 16384, kReadTimeoutMs);
  ASSERT_EQ(blocks.size(), 3u * 16384);
  // One continuous signal across the blocks: the phase steps evenly at the joins.
  const Pairs p = Unpack(blocks.data(), 3 * 4096);
  auto step = [&](std::size_t k) {
    return std::remainder(std::atan2(p.q[k + 1], p.i[k + 1]) - std::atan2(p.q[k], p.i[k]), 2 * M_PI);
  };
  for (std::size_t join : {4095u, 8191u}) EXPECT_NEAR(step(join), step(join - 100), 0.02);
  // A second data request while streaming is refused.
  rig.Send(protocol::Capture(1));
  EXPECT_NE(scene.TraceLines().back().find("cmd ? 53 01"), std::string::npos);
  rig.Send(protocol::Stop());
  std::this_thread::sleep_for(kQuietWait);
  rig.data->Purge(usb::kPurgeRx);
  EXPECT_TRUE(NothingMoreComes(rig));
}

// The relay sleeps in WaitQueued between blocks: the wait must end when the
// data are due (or a descriptor wakes it), not at its time-out.
TEST(Stream, AWaitForDataEndsWhenTheyAreDueOrTheDescriptorWakesIt) {
  constexpr int kLongTimeoutMs = 3000;
  constexpr double kWellBeforeTimeOutS = 1.0;
  SceneFile scene("waits", R"({"receivers": [{"serial": "10000077"}]})");
  Rig rig("10000077");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::Stream());
  rig.data->Purge(usb::kPurgeRx);
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    ASSERT_EQ(rig.data->WaitQueued(2 * 16384, kLongTimeoutMs, -1), usb::Status::Ok);
    EXPECT_LT(Seconds(Clock::now() - start), kWellBeforeTimeOutS);
    EXPECT_GE(rig.DataQueued(), 2u * 16384) << "woken because the data are there";
    rig.data->Purge(usb::kPurgeRx);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  const auto start = Clock::now();
  // More than the queue can ever hold: only the descriptor can end this early.
  ASSERT_EQ(rig.data->WaitQueued(2u << 20, kLongTimeoutMs, fds[0]), usb::Status::Ok);
  EXPECT_LT(Seconds(Clock::now() - start), kWellBeforeTimeOutS);
  close(fds[0]);
  close(fds[1]);
  rig.Send(protocol::Stop());
}

std::uint64_t DroppedBytes(const SceneFile& scene) {
  std::uint64_t total = 0;
  for (const std::string& line : scene.TraceLines()) {
    const auto at = line.find(" data dropped ");
    if (at != std::string::npos) total += std::stoull(line.substr(at + 14));
  }
  return total;
}

// A host that keeps up loses nothing; one that does not loses only what does
// not fit in the 1 MiB queue, and the loss is counted in the trace.
TEST(Queue, ASlowHostLosesOnlyBeyondTheBound) {
  SceneFile scene("drops", R"({"receivers": [{"serial": "10000058"}]})");
  Rig rig("10000058");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::Capture(255));  // 522 kB: fits although nobody reads for a while
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rig.DataQueued(), 4u + 255 * kPacketBytes);
  EXPECT_EQ(DroppedBytes(scene), 0u);
  rig.data->Purge(usb::kPurgeRx);

  const auto start = Clock::now();
  rig.Send(protocol::Stream());
  const auto slept = std::chrono::milliseconds(800);
  std::this_thread::sleep_for(slept);
  EXPECT_EQ(rig.DataQueued(), 1u << 20);
  const double elapsed = Seconds(Clock::now() - start);
  // What the stream made by now: at least the pairs of the time slept, at most
  // those of the whole time; all of it beyond the bound was dropped.
  const double bound = 1 << 20;
  const double dropped = static_cast<double>(DroppedBytes(scene));
  const double margin = 4 * kFamily1Clock * 1e-3;  // the request took its time to arrive
  EXPECT_GE(dropped, 4 * kFamily1Clock * Seconds(slept) + 4 - bound - margin);
  EXPECT_LE(dropped, 4 * std::floor(kFamily1Clock * elapsed) + 4 - bound);
  // The interface tells where data went missing: after all that is queued.
  std::uint32_t before = 0;
  std::uint64_t lost = 0;
  ASSERT_EQ(rig.data->GetQueueLoss(&before, &lost), usb::Status::Ok);
  EXPECT_EQ(before, 1u << 20);
  EXPECT_GE(static_cast<double>(lost), dropped);
  // The queue drains and the stream goes on.
  const auto drained = rig.ReadData(1 << 20, kReadTimeoutMs);
  EXPECT_EQ(drained.size(), 1u << 20);
  ASSERT_EQ(rig.data->GetQueueLoss(&before, &lost), usb::Status::Ok);
  EXPECT_EQ(before, 0u) << "the gap is at the read position";
  EXPECT_EQ(lost, DroppedBytes(scene)) << "one gap holds every drop";
  ASSERT_EQ(rig.data->GetQueueLoss(&before, &lost), usb::Status::Ok);
  EXPECT_EQ(lost, 0u) << "reported once";
  EXPECT_EQ(rig.ReadData(16384, kReadTimeoutMs).size(), 16384u);
  rig.Send(protocol::Stop());
}

// Unpaced: a capture is there at once, a stream fills the queue and pauses, and
// nothing is dropped however long the host waits.
TEST(Queue, UnpacedScenesMakeDataAsTheHostReads) {
  SceneFile scene("unpaced", R"({"receivers": [{"serial": "10000059"}], "pace": "unpaced"})");
  Rig rig("10000059");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::Decimation(16));  // decimation 16: 2.2 s of samples in a full queue
  rig.Send(protocol::Capture(255));
  EXPECT_EQ(rig.DataQueued(), 4u + 255 * kPacketBytes);
  rig.data->Purge(usb::kPurgeRx);
  rig.Send(protocol::Stream());
  EXPECT_EQ(rig.DataQueued(), 1u << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.ReadData(3u << 20, kReadTimeoutMs).size(), 3u << 20);
  rig.Send(protocol::Stop());
  EXPECT_EQ(DroppedBytes(scene), 0u);
}

}  // namespace
}  // namespace kv::simtest

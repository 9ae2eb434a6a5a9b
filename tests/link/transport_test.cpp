/*
 * Tests the library's end of the pipe against a FakePump, which serves record 6 and answers from a
 * handler on its own thread. The tests go from single requests and reads through one-shot and
 * framed captures to streaming and the calibration table; the decoding of temperatures, trims,
 * write commands and serial numbers is checked without a pump. A test that needs a pump builds its
 * own, on a pipe path named after the test, and what it sent is compared with the messages the
 * pump recorded.
 */
#include "api/link/transport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/link/calibration.h"
#include "api/link/streaming.h"
#include "fake_pump.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "protocol/cal_table.h"
#include "test_support.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;
using test::CaptureReply;
using test::CommandOf;
using test::FakePump;

// Record 6 is this program's scratch record: no other test here starts it.
constexpr int kRecord = 6;

std::string PipePath() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The name of a parameterised test holds a slash, as in ChecksLengthAndHeaderAndUnpacks/small,
  // which would make the path point into a directory that does not exist.
  std::replace(name.begin(), name.end(), '/', '_');
  return test::RuntimeDir() + "/fake-" + name;
}

TEST(Transport, RequestBytesAndPauseFollowTheProtocol) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), nullptr);
  const std::uint64_t start = platform::TickCountMs();
  ASSERT_TRUE(
      SendRequest(record, protocol::EepromRead(0x0010), protocol::Opcode::SendReadCommand, 4));
  // The pause is part of SendRequest itself: the call does not return before it has passed, so
  // callers need not wait on their own.
  EXPECT_GE(platform::TickCountMs() - start, static_cast<std::uint64_t>(kRequestPauseMs));
  // The message is recorded on the pump's thread, so it may not be there yet when SendRequest
  // returns.
  ASSERT_TRUE(pump.AwaitMessages(1));
  const Bytes message = pump.Messages()[0];
  ASSERT_EQ(message.size(), 16u);
  // The address 0x0010 travels low byte first, as 0x10, 0x00. The last four bytes of the request,
  // checked next, hold the expected reply length in the same order.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 8),
            (Bytes{0xF7, 0x06, 'E', 0xFF, 0x01, 0x10, 0x00, 0xC0}));
  EXPECT_EQ(Bytes(message.begin() + 12, message.end()), (Bytes{4, 0, 0, 0}));
}

TEST(Transport, ReadPipeWaitsOnlyForTheFirstByteAndReadsOnce) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), nullptr);
  std::uint8_t buffer[16];
  const std::uint64_t start = platform::TickCountMs();
  // With an empty pipe the whole time-out passes and the result is 0 bytes.
  EXPECT_EQ(ReadPipe(record, buffer, sizeof buffer, 100), 0u);
  EXPECT_GE(platform::TickCountMs() - start, 100u);

  pump.Reply({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(ReadPipe(record, buffer, 4, 1000), 4u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 1, 2, 3}));
  // Four of the ten bytes were taken and six stay queued. They would be read as the start of the
  // next reply, which is why the pipe is drained between exchanges.
  EXPECT_EQ(record.pipeHandle->Available(), 6u);
  DrainPipe(record);
  EXPECT_EQ(record.pipeHandle->Available(), 0u);
}

// One capture and the pump's answer to it; replyPairs differs from pairs only where the reply is
// to be too short.
struct CaptureCase {
  const char* name;
  int pairs;
  int replyPairs;  // pairs the pump sends back
  Bytes header;
  int expected;
};

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, ChecksLengthAndHeaderAndUnpacks) {
  const CaptureCase& c = GetParam();
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [&](FakePump& p, const Bytes& message) {
    if (CommandOf(message).at(0) == 'S') p.Reply(CaptureReply(c.replyPairs, c.header));
  });
  std::vector<std::int32_t> i(c.pairs, 12345), q(c.pairs, 12345);
  EXPECT_EQ(CaptureSamples(record, i.data(), q.data(), c.pairs), c.expected);
  const std::vector<Bytes> sent = pump.Messages();
  ASSERT_EQ(sent.size(), 1u);
  // The count travels as one byte in units of 512 pairs: 4096 is sent as 8, and the largest
  // capture, 130560, as 255, the most a byte can hold.
  EXPECT_EQ(CommandOf(sent[0]), (Bytes{'S', static_cast<std::uint8_t>(c.pairs / 512)}));
  EXPECT_EQ(sent[0][0], 0xF5);
  // The reply length is four bytes, low byte first: 4 bytes a pair and 4 for the header, so 4096
  // pairs make 16,388.
  const std::uint32_t replyLength =
      sent[0][12] | sent[0][13] << 8 | sent[0][14] << 16 | std::uint32_t{sent[0][15]} << 24;
  EXPECT_EQ(replyLength, 4u * c.pairs + 4);
  if (c.expected == kCaptureOk) {
    for (int k : {0, 1, c.pairs / 2, c.pairs - 1}) {
      // Samples are 16 bits wide, so the expected value is cut to 16 bits as well: in the
      // 65536-pair case, pair 65535 is sent as 0xFFFF and comes back as -1.
      EXPECT_EQ(i[k], static_cast<std::int16_t>(k)) << k;
      EXPECT_EQ(q[k], static_cast<std::int16_t>(-k)) << k;
    }
  } else {
    EXPECT_EQ(record.pipeHandle->Available(), 0u) << "a failed capture leaves the pipe empty";
  }
}

// The short reply lacks 96 pairs, or 384 bytes. The bad header is the right one with its last two
// bytes swapped, which is the header that opens a stream, so a capture must not accept a stream's
// start as its own.
INSTANTIATE_TEST_SUITE_P(
    Table, Capture,
    ::testing::Values(CaptureCase{"small", 4096, 4096, {0xA5, 0x5A, 0xF0, 0x0F}, kCaptureOk},
                      CaptureCase{"temporary_buffer", 65536, 65536, {0xA5, 0x5A, 0xF0, 0x0F},
                                  kCaptureOk},
                      CaptureCase{"largest", 130560, 130560, {0xA5, 0x5A, 0xF0, 0x0F},
                                  kCaptureOk},
                      CaptureCase{"short", 4096, 4000, {0xA5, 0x5A, 0xF0, 0x0F}, kCaptureShort},
                      CaptureCase{"bad_header", 1024, 1024, {0xA5, 0x5A, 0x0F, 0xF0},
                                  kCaptureBadHeader}),
    [](const ::testing::TestParamInfo<CaptureCase>& p) { return std::string(p.param.name); });

TEST(Transport, CaptureRefusesCountsOutsideItsRangeAndSendsNothing) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), nullptr);
  std::int32_t i[1], q[1];
  // Zero, a negative multiple of 512, one below and one above a multiple, one step past the
  // largest capture, and a huge count. The arrays hold a single pair because a refused call writes
  // nothing.
  for (int count : {0, -512, 511, 513, 130560 + 512, 1 << 30}) {
    EXPECT_EQ(CaptureSamples(record, i, q, count), kCaptureRefused) << count;
  }
  // A message that should not come cannot be awaited, so a stray one is given a moment to arrive.
  platform::SleepMs(20);
  EXPECT_TRUE(pump.Messages().empty());
}

TEST(Transport, UnpacksSixteenBitTwosComplement) {
  const std::uint8_t bytes[] = {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00};
  std::int32_t i[2], q[2];
  UnpackPairs(bytes, 2, i, q);
  EXPECT_EQ(i[0], -32768);
  EXPECT_EQ(q[0], 32767);
  EXPECT_EQ(i[1], -1);
  EXPECT_EQ(q[1], 1);
}

TEST(Transport, FramedCaptureReadsItsPiecesAndReportsWhichFell) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), nullptr);
  std::vector<std::int32_t> i(65536), q(65536);

  // 0x0B: 12 units = 24,576 bytes = one 16,384-byte piece and 8192 more.
  pump.Reply({0xE1, 0x1E, 0x07, 0x0B});
  pump.Reply(Bytes(16384, 0x11));
  pump.Reply(Bytes(8192, 0x22));
  // The result is the header's third byte, here 7. The 6144 pairs asked for are the 24,576 bytes
  // at 4 bytes a pair, so the last pair comes from the second piece.
  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 6144), 7);
  EXPECT_EQ(i[0], 0x1111);
  EXPECT_EQ(i[6143], 0x2222);

  pump.Reply({0xE1, 0x1E, 0x02, 0x0B});
  pump.Reply(Bytes(1000, 0));
  // Only 1000 of the first piece's 16,384 bytes came. This result differs from the one below,
  // where the first piece is whole and the last is cut off.
  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 6144), -256);
  // What a failed read leaves behind must go, or the next header would not be at the front of the
  // pipe.
  DrainPipe(record);

  pump.Reply({0xE1, 0x1E, 0x02, 0x0B});
  pump.Reply(Bytes(16384, 0));
  pump.Reply(Bytes(100, 0));
  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 6144), kFramedLastPieceShort);
  DrainPipe(record);

  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 6144), kFramedNoHeader)
      << "no header: a stale one in the buffer must not count";
  pump.Reply({0xE1, 0x1E, 0x02, 0x80});  // 129 units: more than the buffer holds
  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 6144), kFramedRefused);
  DrainPipe(record);
  pump.Reply({0xE1, 0x1E, 0x02, 0x00});
  EXPECT_EQ(ReadFramedCapture(record, i.data(), q.data(), 65537), kFramedRefused);
}

TEST(Streaming, PacketsInOrderThenStopEmptiesThePipe) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    const Bytes command = CommandOf(message);
    if (message[0] == 0xF9 && command == Bytes{'T'}) {
      p.Reply({0xA5, 0x5A, 0x0F, 0xF0});
      // Twelve blocks are sent and ten are read, so two, or 32,768 bytes, are left for
      // StopStreaming to clear away.
      for (int block = 0; block < 12; ++block) {
        Bytes bytes(16384);
        for (std::size_t k = 0; k < bytes.size(); k += 4) {
          bytes[k] = static_cast<std::uint8_t>(block);
        }
        p.Reply(bytes);
      }
    }
  });
  ASSERT_EQ(StartStreaming(kRecord), KVAPI_OK);
  std::vector<std::int32_t> i(4096), q(4096);
  for (int block = 0; block < 10; ++block) {
    ASSERT_EQ(GetStreamingPacket(i.data(), q.data(), kRecord), KVAPI_OK);
    EXPECT_EQ(i[0], block);
    EXPECT_EQ(i[4095], block);
  }
  // Set by hand, to show that stopping a stream also clears a running loop's flag.
  record.loopRunning = 1;
  ASSERT_EQ(StopStreaming(kRecord), KVAPI_OK);
  EXPECT_EQ(record.loopRunning, 0);
  EXPECT_EQ(record.pipeHandle->Available(), 0u);
  ASSERT_TRUE(pump.AwaitMessages(2));
  EXPECT_EQ(CommandOf(pump.Messages()[1]), Bytes{'3'});
  EXPECT_EQ(pump.Messages()[1][0], 0xF3);

  // With nothing coming, a packet is reported incomplete and the arrays are kept.
  std::fill(i.begin(), i.end(), -7);
  // 384 bytes short of the 16,384 that a packet of 4096 pairs needs; the -7 must survive because
  // nothing is unpacked before the packet is whole.
  pump.Reply(Bytes(16000, 0));
  EXPECT_EQ(GetStreamingPacket(i.data(), q.data(), kRecord), KVAPI_ERR_PACKET_INCOMPLETE);
  EXPECT_EQ(i[0], -7);
}

// A stream block whose pairs count up from `first`: pair k is (first + k, -1).
Bytes CountingBlock(int first) {
  Bytes bytes;
  for (int k = 0; k < 4096; ++k) {
    const auto i = static_cast<std::uint16_t>(first + k);
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                               0xFF, 0xFF});
  }
  return bytes;
}

// The capture header with its last two bytes swapped; StartStreaming accepts this order only.
const Bytes kStreamHeaderBytes = {0xA5, 0x5A, 0x0F, 0xF0};

TEST(Streaming, LateHeaderIsWaitedForAndNeverHandedOutAsSamples) {
  // Well past the 100 ms of old, within what the pump itself waits.
  constexpr int kHeaderDelayMs = 600;
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    if (message[0] != 0xF9) return;
    platform::SleepMs(kHeaderDelayMs);
    p.Reply(kStreamHeaderBytes);
    p.Reply(CountingBlock(0));
    p.Reply(CountingBlock(4096));
  });
  const std::uint64_t start = platform::TickCountMs();
  ASSERT_EQ(StartStreaming(kRecord), KVAPI_OK);
  // StartStreaming returns only after it has read the header, so the pump's delay shows up in the
  // start and not in the first packet.
  EXPECT_GE(platform::TickCountMs() - start, static_cast<std::uint64_t>(kHeaderDelayMs));
  std::vector<std::int32_t> i(4096), q(4096);
  for (int packet = 0; packet < 2; ++packet) {
    ASSERT_EQ(GetStreamingPacket(i.data(), q.data(), kRecord), KVAPI_OK);
    // A header taken for samples would shift every pair by one: its bytes 0xA5, 0x5A would show up
    // here as 23205 instead of 0.
    EXPECT_EQ(i[0], 4096 * packet);
    EXPECT_EQ(i[4095], 4096 * packet + 4095);
    EXPECT_EQ(q[0], -1);
  }
}

TEST(Streaming, MissingOrWrongHeaderFailsTheStartAndStopsTheStream) {
  // The first case sends a capture's header. In the second the stream begins with samples, so
  // their first four bytes stand where the header belongs and are rejected.
  const struct {
    const char* name;
    Bytes header;
  } cases[] = {{"wrong bytes", {0xA5, 0x5A, 0xF0, 0x0F}}, {"none", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceContext& record = library.deviceTable[kRecord];
    const Bytes header = c.header;
    FakePump pump(record, PipePath(), [header](FakePump& p, const Bytes& message) {
      if (message[0] != 0xF9) return;
      if (!header.empty()) p.Reply(header);
      p.Reply(CountingBlock(0));
    });
    EXPECT_EQ(StartStreaming(kRecord), KVAPI_ERR_PACKET_INCOMPLETE);
    ASSERT_TRUE(pump.AwaitMessages(2));
    EXPECT_EQ(CommandOf(pump.Messages()[1]), Bytes{'3'}) << "the stream is stopped";
    EXPECT_EQ(record.pipeHandle->Available(), 0u) << "and the pipe emptied";
  }
}

TEST(Streaming, GapNoticeMakesTheNextPacketReportTheLoss) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    if (message[0] != 0xF9) return;
    std::uint8_t notice[protocol::kGapNoticeBytes];
    // The notice counts the lost pairs: the first block ends at pair 4095 and the next starts at
    // 12288, so 8192 pairs, or two blocks, are missing between them.
    protocol::BuildGapNotice(8192, notice);
    p.Reply(kStreamHeaderBytes);
    p.Reply(CountingBlock(0));
    p.Reply(Bytes(notice, notice + sizeof notice));
    p.Reply(CountingBlock(3 * 4096));
    p.Reply(CountingBlock(4 * 4096));
  });
  ASSERT_EQ(StartStreaming(kRecord), KVAPI_OK);
  std::vector<std::int32_t> i(4096), q(4096);
  const struct {
    int result;
    int first;
  } packets[] = {{KVAPI_OK, 0}, {KVAPI_ERR_PACKET_LOST, 3 * 4096}, {KVAPI_OK, 4 * 4096}};
  // KVAPI_ERR_PACKET_LOST still delivers a full packet, the first one after the gap, and is
  // reported once; the packet after it is KVAPI_OK again.
  for (const auto& expected : packets) {
    ASSERT_EQ(GetStreamingPacket(i.data(), q.data(), kRecord), expected.result);
    EXPECT_EQ(i[0], static_cast<std::int16_t>(expected.first)) << "whole and handed out";
    EXPECT_EQ(i[4095], static_cast<std::int16_t>(expected.first + 4095));
  }
}

TEST(Transport, ReadsEndAtOnceWhenThePumpGoesMidExchange) {
  // The pump dies after taking the request; the reply's 2.5 s time-out must
  // not be waited out, and the link counts as gone from then on.
  constexpr std::uint64_t kPromptMs = 1000;
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    if (CommandOf(message) == Bytes{'K', 0x00}) {
      platform::SleepMs(50);
      p.Disconnect();
    }
  });
  const std::uint64_t start = platform::TickCountMs();
  // A temperature that could not be read is returned as 0.0, so the lost link has to be asked for
  // separately.
  EXPECT_EQ(ReadTemperature(record), 0.0f);
  EXPECT_LT(platform::TickCountMs() - start, kPromptMs);
  EXPECT_FALSE(LinkUsable(record));
  std::vector<std::int32_t> i(4096), q(4096);
  EXPECT_EQ(GetStreamingPacket(i.data(), q.data(), kRecord), KVAPI_ERR_LINK);
  std::uint8_t buffer[8];
  // The three calls below could wait 2.5 s each, 7.5 s in all; on a link that is gone they must
  // together stay under one second.
  const std::uint64_t again = platform::TickCountMs();
  EXPECT_EQ(ReadExactly(record, buffer, sizeof buffer, 2500), 0u);
  EXPECT_EQ(ReadPipe(record, buffer, sizeof buffer, 2500), 0u);
  DrainPipeUntilQuiet(record, 2500);
  EXPECT_LT(platform::TickCountMs() - again, kPromptMs);
}

TEST(Transport, ShortReplyIsReadFromAnEmptyPipe) {
  // Bytes of an earlier exchange (a stream left unread) wait in the pipe.
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    if (CommandOf(message) == Bytes{'K', 0x00}) p.Reply({0x01, 0xE8});  // 30.5 degrees
  });
  pump.Reply(Bytes(3000, 0x55));
  pump.Reply(kStreamHeaderBytes);
  const std::uint64_t start = platform::TickCountMs();
  // The stale 3000 + 4 bytes must be in the pipe before the request goes out, or they could arrive
  // after it was emptied and the test would prove nothing. The wait gives up after 2 s.
  while (record.pipeHandle->Available() < 3004 && platform::TickCountMs() - start < 2000) {
    platform::SleepMs(1);
  }
  EXPECT_FLOAT_EQ(ReadTemperature(record), 30.5f);
}

TEST(Streaming, RecordsWithoutALinkAndBadIndexesAreRefused) {
  std::int32_t i[4096], q[4096];
  // No pump was attached to record 5, so it has no link, while 8 and 1000 lie beyond the table and
  // give the index error instead.
  EXPECT_EQ(StartStreaming(5), KVAPI_ERR_LINK);
  EXPECT_EQ(GetStreamingPacket(i, q, 5), KVAPI_ERR_LINK);
  EXPECT_EQ(StopStreaming(5), KVAPI_ERR_LINK);
  EXPECT_EQ(StartStreaming(8), KVAPI_ERR_DEVICE_INDEX);
  EXPECT_EQ(StopStreaming(1000), KVAPI_ERR_DEVICE_INDEX);
}

TEST(Calibration, ReadsTheWholeTableWordByWordAndApplies) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), [](FakePump& p, const Bytes& message) {
    const Bytes command = CommandOf(message);
    if (command.size() != 5 || command[0] != 'E') return;
    const int address = command[3] | command[4] << 8;
    if (address == 0x400) return;  // one word never answers
    // Each word carries its own address, so a table byte tells where it was read from: the word at
    // 0x0FFC is 0xFC, 0x0F, 0x5A, 0x00, which puts 0x0F at 0x0FFD and 0x5A at 0x0FFE.
    Bytes word = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                  0x5A, 0x00};
    if (address == 2436) word[0] = 150;                        // ifResponseBytes0[0]
    if (address == 2548) word = {0xE8, 0x83, 0x00, 0x00};      // trim 33768
    p.Reply(word);
  });
  ASSERT_EQ(ReadCalibration(record), KVAPI_OK);
  // One request for each 4-byte word of the 4096-byte table; the word that stays silent is not
  // asked for again and does not fail the read.
  EXPECT_EQ(pump.Messages().size(), 1024u);
  EXPECT_EQ(record.calTable[8], 8);
  EXPECT_EQ(record.calTable[0x0FFD], 0x0F);
  EXPECT_EQ(record.calTable[0x0FFE], 0x5A);
  EXPECT_EQ(Bytes(record.calTable + 0x400, record.calTable + 0x404),
            (Bytes{0x80, 0x80, 0x80, 0x80}))
      << "a word that never came keeps 0x80";
  // The byte 150 is stored in hundredths.
  EXPECT_DOUBLE_EQ(record.ifResponse0[0], 1.5);
  EXPECT_NEAR(record.oscillatorRatio, 1.000001, 1e-15);
}

TEST(Calibration, TrimAndTemperatureDecoding) {
  // The low 13 bits are a signed count of sixteenths of a degree and the top three are ignored:
  // 0x0190 is 400, or 25.0, and so is 0xE190; 0x1FF0 is 8176 - 8192 = -16, or -1.0.
  struct {
    std::uint8_t b0, b1;
    float celsius;
  } temperatures[] = {{0x01, 0x90, 25.0f}, {0x1F, 0xF0, -1.0f}, {0xE1, 0x90, 25.0f},
                      {0x10, 0x00, -256.0f}, {0x00, 0x00, 0.0f}, {0x0F, 0xFF, 255.9375f}};
  for (const auto& c : temperatures) {
    EXPECT_EQ(DecodeTemperature(c.b0, c.b1), c.celsius) << int(c.b0) << " " << int(c.b1);
  }
  // A trim of 32768 means no correction and each step is 1e-9: 33768 is 1000 steps up, or
  // 1.000001, and 0 is 32768 steps down, or 0.999967232.
  struct {
    std::uint16_t trim;
    double ratio;
  } trims[] = {{32768, 1.0}, {33768, 1.000001}, {0, 0.999967232}};
  for (const auto& c : trims) {
    std::uint8_t table[kCalTableBytes] = {};
    table[protocol::cal::kOscillatorTrim] = static_cast<std::uint8_t>(c.trim);
    table[protocol::cal::kOscillatorTrim + 1] = static_cast<std::uint8_t>(c.trim >> 8);
    EXPECT_NEAR(protocol::CalTableView(table).OscillatorRatio(), c.ratio, 1e-15) << c.trim;
  }
}

TEST(Calibration, WordsThatLookLikeCommandsAreSentWithASubstituteFirstByte) {
  // A read command is 'E', 0xFF, 0x01 and the address, so writing the word 0xFF, 0x01, 0x20, 0x30
  // unchanged would look like a read of 0x3020. Its first byte goes out as 0xFE, and so does that
  // of 0xFF, 0x00, 0xFF, 0x00; other words starting with 0xFF, such as 0xFF, 0x02, are sent as
  // they are.
  struct {
    Bytes word;
    Bytes sent;
  } cases[] = {
      {{0xFF, 0x01, 0x20, 0x30}, {'E', 0xFE, 0x01, 0x20, 0x30}},
      {{0xFF, 0x02, 0x20, 0x30}, {'E', 0xFF, 0x02, 0x20, 0x30}},
      {{0xFF, 0x00, 0xFF, 0x00}, {'E', 0xFE, 0x00, 0xFF, 0x00}},
      {{0xFF, 0x00, 0xFF, 0x01}, {'E', 0xFF, 0x00, 0xFF, 0x01}},
      {{0x12, 0x34, 0x56, 0x78}, {'E', 0x12, 0x34, 0x56, 0x78}},
  };
  for (const auto& c : cases) {
    std::uint8_t command[5];
    protocol::EepromWriteCommand(c.word.data(), command);
    EXPECT_EQ(Bytes(command, command + 5), c.sent);
  }
}

TEST(Identity, SerialTextParsesLikeADecimalNumber) {
  // Leading spaces and a sign are accepted and parsing stops at the first character that is not a
  // digit, so "  42x" is 42. Text without a number gives 0, and values too large either way are
  // held at the limits of int.
  struct {
    const char* text;
    int value;
  } cases[] = {{"10001234", 10001234}, {"  42x", 42},  {"-17", -17}, {"+5", 5},
               {"", 0},                {"abc", 0},     {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(ParseSerialNumber(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kv

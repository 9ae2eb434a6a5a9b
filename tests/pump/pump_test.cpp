// The data pump in-process: a FakeBus receiver, a real pipe, the test as client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/receiver_commands.h"
#include "pump_harness.h"

namespace kv::test {
namespace {

using protocol::Opcode;
using pump::PumpEnd;

// The upper bound for waits on something that is expected to happen. Read and WaitUntil return
// once it has, so a large value costs time only when a test is failing.
constexpr int kReplyWaitMs = 3000;  // generous: the pump answers in milliseconds
// The silence after which ReadQuiet gives up. It is paid in full wherever a test shows that
// nothing more comes, so it is kept short, yet it must stay well above the 20 ms spacing of the
// live loops or their reads would end between two units.
constexpr int kQuietMs = 60;
// 25 drain passes of 8 ms make 200 ms, and the margin brings the wait to 300 ms. It has to grow
// with the pump's drain, or the check that reading has stopped would count the drain's own reads.
constexpr int kDrainOverMs = 25 * 8 + 100;
// The piece in which a stream is relayed after its 4-byte header. Expected read sizes, gap
// positions and the whole-unit checks are computed from it.
constexpr std::size_t kBlock = 16384;
constexpr std::size_t kStreamHeader = 4;

// Four different values, so a header that is cut, doubled or out of order does not compare equal.
const Bytes kStreamHeaderBytes = {0x11, 0x22, 0x33, 0x44};

// Turns literals into std::string so that EXPECT_EQ compares text and order with a list taken from
// the bus log, not pointers.
std::vector<std::string> Strings(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The pump has answered "SER" and written nothing else.
void ExpectSerialOnly(PumpHarness& h, const char* serial = kReceiverSerial) {
  // The serial number doubles as a barrier: the pump serves messages in order, so once these eight
  // bytes are here, whatever was sent before has been dealt with and the log can be checked
  // without a race. An unexpected reply to an earlier message would come first and fail this
  // comparison.
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(serial));
  EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
}

// Compares whole entries, unlike the log's Matching, which also finds longer ones such as "read
// data 4" for "read data". Each comparison adds 0 or 1.
int Count(const std::vector<std::string>& events, const std::string& event) {
  int n = 0;
  for (const std::string& e : events) n += e == event;
  return n;
}

// ---- finding and opening the receiver ----

TEST(PumpDevices, OpensAndConfiguresTheReceiverAndGenerator) {
  PumpHarness h;
  h.AddReceiver(true);
  ASSERT_TRUE(h.Start());
  EXPECT_TRUE(h.data->IsOpen());
  EXPECT_TRUE(h.cmd->IsOpen());
  EXPECT_TRUE(h.tg->IsOpen());

  EXPECT_EQ(h.cmd->baud(), 46667u);
  EXPECT_EQ(h.cmd->readTimeoutMs(), 1500u);
  EXPECT_EQ(h.cmd->writeTimeoutMs(), 1500u);
  EXPECT_EQ(h.cmd->latencyMs(), 2);
  EXPECT_EQ(h.data->readTimeoutMs(), 1500u);
  EXPECT_EQ(h.data->writeTimeoutMs(), 1500u);
  // The data interface keeps a longer latency timer than the other two ports, 16 ms against 2 ms.
  // The drain at the end of a loop has to outlast it, which
  // TheDrainWaitsOutTheLatencyTimerOfTheDataInterface checks.
  EXPECT_EQ(h.data->latencyMs(), 16);
  EXPECT_EQ(h.tg->baud(), 25000u);
  EXPECT_EQ(h.tg->readTimeoutMs(), 1000u);
  EXPECT_EQ(h.tg->writeTimeoutMs(), 1000u);
  EXPECT_EQ(h.tg->latencyMs(), 2);

  // Asking for both serial numbers shows that the opened ports were also given the right roles:
  // the answers would differ if receiver and generator were mixed up.
  h.Command(protocol::pump_command::kSerial);
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));
  h.Command(protocol::pump_command::kTrackingGenerator);
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kGeneratorSerial));
}

TEST(PumpDevices, NoUsableGeneratorAnswersN) {
  // The negative answer is padded to eight bytes, the length of a serial number, so a client can
  // read the same count in both cases.
  const Bytes none = {'N', 0, 0, 0, 0, 0, 0, 0};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "generator held by another program" : "no generator");
    PumpHarness h;
    h.AddReceiver(false);
    // The last argument marks the entry as already in use. The generator is then listed on the bus
    // but cannot be taken, and the pump has to treat that like having none.
    if (held) h.tg = h.bus.Add("tg", "Kelvane GenT 1", kGeneratorSerial, true);
    ASSERT_TRUE(h.Start());
    h.Command(protocol::pump_command::kTrackingGenerator);
    EXPECT_EQ(h.Read(8, kReplyWaitMs), none);
    // Without a generator its requests do nothing and the pump goes on.
    h.Request(Opcode::SendTg, {'G', 1, 2, 3, 4});
    // This request asks for four bytes that nobody can supply. If the pump sent a filler reply, it
    // would arrive ahead of the serial number and ExpectSerialOnly would fail.
    h.Request(Opcode::SendReadTg, {'G', 1}, 4);
    h.Command(protocol::pump_command::kSerial);
    ExpectSerialOnly(h);
  }
}

TEST(PumpDevices, TakesTheFreeReceiverOfTwo) {
  PumpHarness h;
  // The occupied pair comes first in the list, so a pump that settled for the first match would
  // fail here.
  auto a1 = h.bus.Add("a1", "Kelvane Scan A", "10000001A", true);
  auto b1 = h.bus.Add("b1", "Kelvane Scan B", "10000001B", true);
  auto a2 = h.bus.Add("a2", "Kelvane Scan A", "10000002A");
  auto b2 = h.bus.Add("b2", "Kelvane Scan B", "10000002B");
  ASSERT_TRUE(h.Start());
  EXPECT_TRUE(a2->IsOpen());
  EXPECT_TRUE(b2->IsOpen());
  // The whole list is compared, so the test also fixes the order, data interface before command
  // interface, and fails on an additional open.
  EXPECT_EQ(h.bus.log()->Matching("open"), Strings({"open a2", "open b2"}));
  h.Command(protocol::pump_command::kSerial);
  // The answer is the eight digits shared by both interfaces, without the trailing A or B that
  // tells them apart.
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes("10000002"));
}

TEST(PumpDevices, NoReceiverEndsThePumpWithoutAPipe) {
  struct Case {
    const char* name;
    bool withGenerator;
  };
  // Both cases lack the command interface. The second has two entries on the bus all the same, so
  // counting entries is not enough to find a receiver.
  for (const Case& c : {Case{"one entry", false}, Case{"no command interface", true}}) {
    SCOPED_TRACE(c.name);
    PumpHarness h;
    auto a = h.bus.Add("data", "Kelvane Scan A", "10001234A");
    std::shared_ptr<FakePort> g;
    if (c.withGenerator) g = h.bus.Add("tg", "Kelvane GenT 1", kGeneratorSerial);
    // Runs on the test's own thread, without Start: with no receiver the call has to return by
    // itself, before it creates a pipe or waits for a client.
    EXPECT_EQ(pump::RunDataPump(h.bus, h.pipePath(), FastTimings()), PumpEnd::NoReceiver);
    EXPECT_FALSE(a->IsOpen());
    EXPECT_EQ(a->OpenCount(), 0);
    if (g) {
      EXPECT_FALSE(g->IsOpen());  // opened while listing, closed again
    }
    EXPECT_FALSE(FileExists(h.pipePath()));
  }
}

TEST(PumpDevices, OpenFailuresShowTheirMessage) {
  struct Case {
    const char* name;
    // How many opens of the data port fail before one succeeds; -1 makes them fail for good.
    // commandFailures works the same way for the command port.
    int dataFailures;
    int commandFailures;
    bool opens;
    const char* message;
    // Failed and successful opens of the data port together. Three failures and a success give 4,
    // a port that stays shut is given up after 10, and a failing command port leaves the data port
    // at its one successful open.
    int dataAttempts;
  };
  const Case cases[] = {
      {"data opens on the fourth try", 3, 0, true, "", 4},
      {"data never opens", -1, 0, false, "ERROR 2: PORT1 Did not open\n", 10},
      {"command does not open", 0, -1, false, "ERROR 2: PORT2 Did not open\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpHarness h;
    h.AddReceiver(false);
    h.data->FailOpens(c.dataFailures);
    h.cmd->FailOpens(c.commandFailures);
    // Uses the pump object directly, without thread or pipe, so that the result of OpenReceiver
    // and the text it prints can be compared exactly.
    pump::DataPump pump(h.bus, FastTimings());
    testing::internal::CaptureStderr();
    EXPECT_EQ(pump.OpenReceiver(), c.opens);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    const auto events = h.bus.log()->Events();
    EXPECT_EQ(Count(events, "open failed data") + Count(events, "open data"), c.dataAttempts);
    // In the last case the data port did open before the command port failed. It has to be closed
    // again, or the receiver would stay occupied after a failed start.
    EXPECT_EQ(h.data->IsOpen(), c.opens);
    EXPECT_EQ(h.cmd->IsOpen(), c.opens);
  }
}

// ---- requests ----

TEST(PumpRequests, SendOnlyAndSendTgWriteTheFrameAndReplyNothing) {
  PumpHarness h;
  h.AddReceiver(true);
  ASSERT_TRUE(h.Start());
  h.Request(Opcode::SendOnly, {'I', 0x00, 0x75});
  h.Request(Opcode::SendOnly, {'E', 0xC0, 0xDB, 0x01, 0x02});
  h.Request(Opcode::SendTg, {'G', 1, 2, 3, 4});
  h.Command(protocol::pump_command::kSerial);
  ExpectSerialOnly(h);
  // The generator's frame must be absent here, just as the receiver's two must be absent from the
  // tg port below: each opcode picks its port, and comparing whole lists catches a frame sent to
  // the wrong one.
  EXPECT_EQ(h.cmd->Writes(),
            (std::vector<Bytes>{Frame({'I', 0x00, 0x75}), Frame({'E', 0xC0, 0xDB, 0x01, 0x02})}));
  EXPECT_EQ(h.tg->Writes(), std::vector<Bytes>{Frame({'G', 1, 2, 3, 4})});
  EXPECT_TRUE(h.data->Writes().empty());
}

TEST(PumpRequests, SendReadRelaysInPiecesOf2048) {
  PumpHarness h;
  h.AddReceiver(false);
  // A reply of 16,388 bytes: eight pieces of 2048 and a last one of 4, which is the list of reads
  // expected below.
  const Bytes reply = Pattern(4 + 8 * 2048, 7);
  // The fake receiver answers from inside the pump's write, so the data cannot be there before the
  // command is. Comparing with the whole frame keeps it silent on other writes.
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'S', 8})) {
      // Part now, the rest a little later: pieces still come whole.
      h.data->Feed(Bytes(reply.begin(), reply.begin() + 5000));
      // The first 5000 bytes hold two pieces and 904 bytes of the third. The third read must
      // therefore wait for this delivery instead of passing on the 904 bytes as a short piece.
      h.data->FeedAfter(40, Bytes(reply.begin() + 5000, reply.end()));
    }
  });
  ASSERT_TRUE(h.Start());
  h.Request(Opcode::SendRead, {'S', 8}, static_cast<std::uint32_t>(reply.size()));
  EXPECT_EQ(h.Read(reply.size(), kReplyWaitMs), reply);
  EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
  std::vector<std::string> reads(8, "read data 2048");
  reads.push_back("read data 4");
  EXPECT_EQ(h.bus.log()->Matching("read"), reads);
  // A purge marks a reply that timed out, so an empty list shows that the 40 ms pause was not
  // taken for the end of the data.
  EXPECT_TRUE(h.bus.log()->Matching("purge").empty());
}

TEST(PumpRequests, SendReadTimeOutSendsTheReplyShortAndPurges) {
  PumpHarness h;
  h.AddReceiver(false);
  // 3000 bytes of the 4096 requested: one whole piece of 2048, and 952 bytes of a second that
  // stays unfinished.
  const Bytes partial = Pattern(3000, 1);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'S', 2})) h.data->Feed(partial);
  });
  ASSERT_TRUE(h.Start());
  h.Request(Opcode::SendRead, {'S', 2}, 4096);
  // Only whole pieces are relayed: the 952 bytes of the unfinished one are purged.
  EXPECT_EQ(h.Read(2048, kReplyWaitMs), Bytes(partial.begin(), partial.begin() + 2048));
  // The purge follows on the pump's thread after the client already has its piece, so the log has
  // to be awaited here. Two entries mean that both ports are done.
  ASSERT_TRUE(WaitUntil([&] { return h.bus.log()->Matching("purge").size() == 2; },
                        kReplyWaitMs));
  EXPECT_EQ(h.bus.log()->Matching("purge"), Strings({"purge data 3", "purge cmd 3"}));
  // If the 952 bytes stayed queued, the next SendRead would take them for the start of its own
  // reply.
  EXPECT_EQ(h.data->Queued(), 0u);
  h.Command(protocol::pump_command::kSerial);
  ExpectSerialOnly(h);
}

TEST(PumpRequests, LongReplyModeWaitsLongerUntilSwitchedOff) {
  // The data come later than the normal reply time-out and well within the long one.
  const int lateMs = FastTimings().replyTimeoutMs * 4;
  // Checks the premise of the test, not the pump: if the shortened timings change and the delay no
  // longer lies clearly between the two limits, this line says so instead of a puzzling failure
  // further down.
  ASSERT_LT(lateMs, FastTimings().longReplyTimeoutMs / 2);
  PumpHarness h;
  h.AddReceiver(false);
  const Bytes reply = Pattern(2048, 3);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'N', 1, 0, 1, 0})) h.data->FeedAfter(lateMs, reply);
  });
  ASSERT_TRUE(h.Start());

  const protocol::Command on = protocol::TriggerMode(protocol::kLongReplyOn);
  const protocol::Command off = protocol::TriggerMode(protocol::kLongReplyOff);
  // The mode is switched by an ordinary SendOnly request. The pump has to recognise this command
  // as it passes by and lengthen its own wait for the requests that follow.
  h.Request(Opcode::SendOnly, Bytes(on.begin(), on.end()));
  h.Request(Opcode::SendRead, {'N', 1, 0, 1, 0}, 2048);
  EXPECT_EQ(h.Read(2048, kReplyWaitMs * 2), reply);
  EXPECT_TRUE(h.bus.log()->Matching("purge").empty());

  h.Request(Opcode::SendOnly, Bytes(off.begin(), off.end()));
  // The same request with the same delay now has to time out, which the two purges show. The bytes
  // that arrive afterwards must not be relayed either, so the quiet read below expects nothing.
  h.Request(Opcode::SendRead, {'N', 1, 0, 1, 0}, 2048);
  ASSERT_TRUE(WaitUntil([&] { return h.bus.log()->Matching("purge").size() == 2; },
                        kReplyWaitMs));
  EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
}

TEST(PumpRequests, SendReadCommandReadsOnceFromTheCommandInterface) {
  PumpHarness h;
  h.AddReceiver(true);
  h.cmd->OnWrite([&](const Bytes& written) {
    // Two bytes more than the request asks for, to show that the reply is cut to replyLength and
    // the surplus is not read.
    if (written == Frame({'E', 0xFF, 0x01, 0x10, 0x00})) h.cmd->Feed({1, 2, 3, 4, 5, 6});
    if (written == Frame({'K', 0x00})) {
      // Clears the 5 and 6 left over from the first request. Without this the two-byte read would
      // be satisfied by them at once and the short reply could not be tested.
      h.cmd->Purge(usb::kPurgeRx);
      h.cmd->Feed({0x42});  // one byte of two
    }
  });
  h.tg->OnWrite([&](const Bytes& written) {
    if (written == Frame({'V'})) h.tg->Feed({9, 8, 7});
  });
  ASSERT_TRUE(h.Start());
  h.Request(Opcode::SendReadCommand, {'E', 0xFF, 0x01, 0x10, 0x00}, 4);
  EXPECT_EQ(h.Read(4, kReplyWaitMs), Bytes({1, 2, 3, 4}));
  EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
  EXPECT_EQ(h.cmd->Queued(), 2u);  // one read of replyLength: the rest stays queued

  h.Request(Opcode::SendReadCommand, {'K', 0x00}, 2);
  // Short: the read's time-out ends it and the library counts the bytes.
  EXPECT_EQ(h.ReadQuiet(FakePort::kReadWaitCapMs * 4), Bytes({0x42}));

  h.Request(Opcode::SendReadTg, {'V'}, 3);
  EXPECT_EQ(h.Read(3, kReplyWaitMs), Bytes({9, 8, 7}));

  // One read per request, with the requested length. A retry after the short reply would show up
  // as a fourth entry.
  EXPECT_EQ(h.bus.log()->Matching("read"),
            Strings({"read cmd 4", "read cmd 2", "read tg 3"}));
  EXPECT_EQ(h.cmd->Writes(), (std::vector<Bytes>{Frame({'E', 0xFF, 0x01, 0x10, 0x00}),
                                                  Frame({'K', 0x00})}));
  EXPECT_EQ(h.tg->Writes(), std::vector<Bytes>{Frame({'V'})});
}

TEST(PumpRequests, NextMessageWaitsUntilAReplyIsRead) {
  PumpHarness h;
  h.AddReceiver(false);
  const Bytes capture = Pattern(2048 + 4, 6);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'K', 0x00})) h.cmd->Feed({0x12, 0x34});
    if (written == Frame({'S', 1})) h.data->Feed(capture);
  });
  ASSERT_TRUE(h.Start());
  // The log entry that shows the follow-up request reaching the receiver. The same request is sent
  // in each round, so sent counts how many such entries there should be by then.
  const std::string next = "write cmd " + Hex(Frame({'A', 2}));
  std::size_t sent = 0;

  // A pump command's reply is not waited for.
  h.Command(protocol::pump_command::kSerial);
  // Sent while the serial number still lies unread in the pipe. The write must reach the receiver
  // all the same, and the reply is fetched only after that.
  h.Request(Opcode::SendOnly, {'A', 2});
  ++sent;
  EXPECT_TRUE(WaitUntil([&] { return h.bus.log()->Matching(next).size() == sent; },
                        kReplyWaitMs));
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));

  // A request's reply is: the next request reaches the receiver only once it is read.
  struct Case {
    const char* name;
    Opcode opcode;
    Bytes command;
    std::uint32_t replyLength;
    Bytes reply;
  };
  const Case cases[] = {
      {"SendReadCommand", Opcode::SendReadCommand, {'K', 0x00}, 2, {0x12, 0x34}},
      {"SendRead", Opcode::SendRead, {'S', 1}, 2048 + 4, capture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Request(c.opcode, c.command, c.replyLength);
    h.Request(Opcode::SendOnly, {'A', 2});
    ++sent;
    // Here running out of time is the success: for 200 ms the follow-up must not be written. The
    // Read that follows releases it, and the next wait sees it arrive.
    EXPECT_FALSE(WaitUntil([&] { return h.bus.log()->Matching(next).size() == sent; }, 200));
    EXPECT_EQ(h.Read(c.reply.size(), kReplyWaitMs), c.reply);
    EXPECT_TRUE(WaitUntil([&] { return h.bus.log()->Matching(next).size() == sent; },
                          kReplyWaitMs));
  }
}

// ---- what the pump refuses ----

Bytes Message16(std::uint8_t opcode, std::uint8_t frameLength, std::uint32_t replyLength) {
  Bytes m(16, 0);
  m[0] = opcode;
  m[1] = frameLength;
  m[2] = 'A';
  m[3] = 0x01;
  m[4] = 0xC0;
  // Least significant byte first: 65537 is 0x00010001 and becomes 01 00 01 00.
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<std::uint8_t>(replyLength >> (8 * i));
  return m;
}

TEST(PumpRequests, MalformedMessagesReachNothing) {
  struct Case {
    const char* name;
    Bytes message;
    bool accepted;  // boundary cases that must still be served
  };
  const std::uint8_t kOnly = 0xF3, kRead = 0xF5, kReadCmd = 0xF7, kReadTg = 0xFD;
  const Bytes valid = Message16(kOnly, 3, 0);
  // The limits are tested from both sides: frame length 10 passes and 11 does not, a relayed reply
  // of 65536 bytes passes and 65537 does not. Message lengths are tried around the two valid ones,
  // 4 bytes for a pump command and 16 for a request.
  const Case cases[] = {
      {"unknown opcode 0x00", Message16(0x00, 3, 0), false},
      {"unknown opcode 0xF4", Message16(0xF4, 3, 0), false},
      {"unknown opcode 0xFF", Message16(0xFF, 3, 0), false},
      {"frameLength 0", Message16(kOnly, 0, 0), false},
      {"frameLength 11", Message16(kOnly, 11, 0), false},
      {"frameLength 'R' (a pump command's letter)", Message16(kOnly, 'R', 0), false},
      {"frameLength 255 on SendRead", Message16(kRead, 255, 2048), false},
      {"SendReadCommand reply beyond the relay buffer", Message16(kReadCmd, 3, 65537), false},
      {"SendReadTg reply beyond the relay buffer", Message16(kReadTg, 3, 0x100000), false},
      {"SendRead reply beyond the cap", Message16(kRead, 3, 0x08000001u), false},
      {"SendRead reply 0xFFFFFFFF", Message16(kRead, 3, 0xFFFFFFFFu), false},
      {"1 byte", Bytes{0xF3}, false},
      {"3 bytes", Bytes{'S', 'E', 'R'}, false},
      {"5 bytes", Bytes{'S', 'E', 'R', 0, 0}, false},
      {"15 bytes", Bytes(valid.begin(), valid.end() - 1), false},
      {"17 bytes", Concat({valid, Bytes{0}}), false},
      {"64 bytes", Concat({valid, Bytes(48, 0xC0)}), false},
      {"pump command 'Q'", Bytes{'Q', 'U', 'X', 0}, false},
      {"pump command NUL", Bytes{0, 0, 0, 0}, false},
      {"frameLength 10 (the most)", Message16(kOnly, 10, 0), true},
      {"SendReadCommand reply of the whole relay buffer", Message16(kReadCmd, 3, 65536), true},
  };
  // One pump serves the whole table, so each case also shows that the refused messages before it
  // left the pump working.
  PumpHarness h;
  h.AddReceiver(true);
  ASSERT_TRUE(h.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t writesBefore = h.bus.log()->Matching("write").size();
    h.Raw(c.message);
    h.Command(protocol::pump_command::kSerial);  // served only after the message above
    ExpectSerialOnly(h);
    // A difference, because the log keeps the writes of earlier cases. An accepted message adds
    // exactly one write and a refused one none.
    const std::size_t writes = h.bus.log()->Matching("write").size() - writesBefore;
    EXPECT_EQ(writes, c.accepted ? 1u : 0u);
  }
  // The refused SendRead messages must not even begin a read. The accepted SendReadCommand case
  // reads from the command interface and so does not show up here.
  EXPECT_TRUE(h.bus.log()->Matching("read data").empty());
  EXPECT_TRUE(h.bus.log()->Matching("read tg").empty());
}

// ---- stream and capture loops ----

// Starts a 'T' stream whose receiver sends the header and `blocks` blocks and
// then falls silent, and reads them. Returns what arrived.
Bytes StartStream(PumpHarness& h, int blocks, Bytes* expected) {
  *expected = Concat({kStreamHeaderBytes, Pattern(kBlock * static_cast<std::size_t>(blocks), 5)});
  // The callback runs after this function has returned, so it holds its own copy of the data
  // instead of the caller's pointer.
  const Bytes feed = *expected;
  h.cmd->OnWrite([&h, feed](const Bytes& written) {
    if (written == Frame({'T'})) h.data->Feed(feed);
  });
  h.Request(Opcode::SendStream, {'T'});
  return h.Read(expected->size(), kReplyWaitMs);
}

// A receiver that keeps sending for seconds (a stream block or a one-unit
// framed capture every few milliseconds), so that a loop is surely still
// running when the test sends its stop, however slow the machine.
constexpr int kLiveUnits = 200;
// 200 units at 20 ms keep the receiver sending for about 4 seconds. The steps a test takes while
// the loop is live have to fit into that time.
constexpr int kLiveIntervalMs = 20;

// What a test needs to judge a loop that it stops at an unpredictable moment: the relayed bytes
// must be a beginning of sent that ends after a whole unit.
struct LiveLoop {
  Bytes start;   // the frame that started it
  Bytes sent;    // everything the receiver sends, in order
  std::size_t unit;
  std::size_t lead;  // bytes before the first unit
};

// Starts a stream or a framed loop against a receiver that delivers its units on a schedule and
// returns at once, while the data is still to come. The receiver reacts to the '3' by stopping and
// leaving 5000 bytes for the drain. These are not part of sent, so relaying them fails the later
// checks.
LiveLoop StartLiveLoop(PumpHarness& h, bool framed) {
  LiveLoop loop;
  loop.start = framed ? Frame({'X', 1}) : Frame({'T'});
  loop.unit = framed ? 4 + 2048 : kBlock;
  loop.lead = framed ? 0 : kStreamHeader;
  std::vector<Bytes> units;
  if (!framed) loop.sent = kStreamHeaderBytes;
  for (int i = 1; i <= kLiveUnits; ++i) {
    // A different seed for each of the 200 units, which still fits a byte, makes a skipped or
    // swapped unit visible. In a framed capture it is also the third header byte.
    const auto seed = static_cast<std::uint8_t>(i);
    // The last header byte holds the number of 2048-byte units less one, so 0x00 announces one
    // unit and the capture is 2052 bytes long with its header.
    units.push_back(framed ? Concat({{0xE1, 0x1E, seed, 0x00}, Pattern(2048, seed)})
                           : Pattern(kBlock, seed));
    loop.sent.insert(loop.sent.end(), units.back().begin(), units.back().end());
  }
  const Bytes start = loop.start;
  // Captures copies, since the writes happen after this function has returned and its locals are
  // gone.
  h.cmd->OnWrite([&h, start, units, framed](const Bytes& written) {
    if (written == start) {
      if (!framed) h.data->Feed(kStreamHeaderBytes);
      for (std::size_t i = 0; i < units.size(); ++i) {
        // The first unit is due after 20 ms and the last after 4000 ms, counted from the write of
        // the start frame.
        h.data->FeedAfter(static_cast<int>(i + 1) * kLiveIntervalMs, units[i]);
      }
    }
    if (written == Frame({'3'})) {
      h.data->CancelScheduled();  // the receiver stops; what it had sent is queued
      h.data->Feed(Pattern(5000, 9));
    }
  });
  if (framed) {
    // The reply length must not be 0: FramedWithoutReplyLengthRunsNoLoop shows that no loop would
    // start then.
    h.Request(Opcode::SendFramed, {'X', 1}, 2048 + 4);
  } else {
    h.Request(Opcode::SendStream, {'T'});
  }
  return loop;
}

// `received` is what the loop relayed: whole units, in order, nothing lost.
void ExpectWholeUnits(const LiveLoop& loop, const Bytes& received) {
  // Has to come before the subtraction below: the sizes are unsigned, and a shorter result would
  // wrap around to a huge number. For three blocks of a stream, 49,156 - 4 leaves 49,152, which is
  // 3 * 16384 with no remainder.
  ASSERT_GE(received.size(), loop.lead);
  EXPECT_EQ((received.size() - loop.lead) % loop.unit, 0u);
  // Keeps std::equal within sent, since the comparison runs over the length of received.
  ASSERT_LE(received.size(), loop.sent.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), loop.sent.begin()));
}

TEST(PumpLoops, StreamRelaysBlocksAndStopsOnThree) {
  PumpHarness h;
  h.AddReceiver(false);
  ASSERT_TRUE(h.Start());
  const LiveLoop loop = StartLiveLoop(h, false);
  // Three blocks prove that the loop is running. More may be relayed before the stop arrives, so
  // the rest is collected afterwards and the total is checked for its shape, not for an exact
  // size.
  Bytes received = h.Read(kStreamHeader + 3 * kBlock, kReplyWaitMs);

  h.Request(Opcode::SendOnly, {'3'});
  // The pump hands over what it relayed before it passes the '3' on.
  const Bytes rest = h.ReadQuiet(kQuietMs);
  received.insert(received.end(), rest.begin(), rest.end());
  ExpectWholeUnits(loop, received);
  EXPECT_GE(received.size(), kStreamHeader + 3 * kBlock);
  EXPECT_EQ(h.cmd->Writes(), (std::vector<Bytes>{Frame({'T'}), Frame({'3'})}));
  const auto log = h.bus.log();
  for (const std::string& read : log->Matching("read data")) {
    // While the stream runs, reads take the header or a whole block. Other sizes belong to the
    // drain and are accepted only if they first appear in the log after the '3' was written.
    EXPECT_TRUE(read == "read data 4" || read == "read data 16384" ||
                log->Find(read) > log->Find("write cmd " + Hex(Frame({'3'}))))
        << read;
  }

  // The drain took what the receiver still had; the next message is served
  // normally and nothing of the stream follows.
  h.Command(protocol::pump_command::kSerial);
  ExpectSerialOnly(h);
  EXPECT_EQ(h.data->Queued(), 0u);
  EXPECT_TRUE(log->Matching("purge").empty());  // ended by the '3', not by idling
}

// The chip holds its last, partly filled packet until its latency timer runs
// out, so bytes of a stopped stream still arrive after a short quiet spell.
// The drain waits them out: none is left for the next request to take as its own.
TEST(PumpLoops, TheDrainWaitsOutTheLatencyTimerOfTheDataInterface) {
  PumpHarness h;
  h.AddReceiver(false);
  ASSERT_TRUE(h.Start());
  // The timer's 16 ms and 8 ms more: a drain that stopped at the first short silence would already
  // be over when the tail arrives.
  constexpr int kLateTailMs = 24;  // past the data interface's 16 ms timer
  h.cmd->OnWrite([&h](const Bytes& written) {
    if (written == Frame({'T'})) {
      h.data->Feed(kStreamHeaderBytes);
      h.data->Feed(Pattern(2 * kBlock, 1));
    }
    if (written == Frame({'3'})) {
      // The 3000 bytes are there at once, and the 300 bytes of the tail follow 24 ms later. The
      // drain has to take both.
      h.data->Feed(Pattern(3000, 2));
      h.data->FeedAfter(kLateTailMs, Pattern(300, 3));
    }
  });
  h.Request(Opcode::SendStream, {'T'});
  ASSERT_EQ(h.Read(kStreamHeader + 2 * kBlock, kReplyWaitMs).size(), kStreamHeader + 2 * kBlock);
  h.Request(Opcode::SendOnly, {'3'});
  h.Command(protocol::pump_command::kSerial);
  ExpectSerialOnly(h);
  // An empty queue means nothing before the tail was due. After 96 ms it has surely been
  // delivered, so zero now shows that the drain took it.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kLateTailMs));
  EXPECT_EQ(h.data->Queued(), 0u) << "the late tail was left for the next request";
}

TEST(PumpLoops, StreamEndsAfterTheIdleLimit) {
  PumpHarness h;
  h.AddReceiver(false);
  ASSERT_TRUE(h.Start());
  Bytes expected;
  EXPECT_EQ(StartStream(h, 2, &expected), expected);
  // The header and two blocks, and no further read: while the receiver is silent, the loop waits
  // without trying to read a partial block.
  EXPECT_EQ(h.bus.log()->Matching("read data"),
            Strings({"read data 4", "read data 16384", "read data 16384"}));
  ASSERT_TRUE(WaitUntil([&] { return h.bus.log()->Matching("purge").size() == 2; },
                        kReplyWaitMs));
  EXPECT_EQ(h.bus.log()->Matching("purge"), Strings({"purge data 3", "purge cmd 3"}));
  // The loop is over: a request is carried out, not taken as the stop.
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'K', 0x00})) h.cmd->Feed({0x55, 0x66});
  });
  h.Request(Opcode::SendReadCommand, {'K', 0x00}, 2);
  EXPECT_EQ(h.Read(2, kReplyWaitMs), Bytes({0x55, 0x66}));
}

TEST(PumpLoops, LateStreamHeaderIsRelayedWholeAndAlone) {
  // Past the longest read the fake interface allows: the header is awaited in
  // the loop, and no block is relayed before it.
  constexpr int kLateMs = 3 * FakePort::kReadWaitCapMs;
  // The header arrives either wholly late or split into two and two bytes. In both cases the
  // client must see the same bytes, so the expectation does not depend on the case.
  const struct {
    const char* name;
    Bytes early;  // header bytes that come at once
  } cases[] = {{"all late", {}}, {"half late", {0x11, 0x22}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpHarness h;
    h.AddReceiver(false);
    ASSERT_TRUE(h.Start());
    const Bytes blocks = Pattern(2 * kBlock, 6);
    const Bytes early = c.early;
    // The part of the header that has not been sent early. With two early bytes it is 0x33, 0x44,
    // and the blocks follow directly behind it in the same delivery.
    const Bytes late(kStreamHeaderBytes.begin() + static_cast<std::ptrdiff_t>(early.size()),
                     kStreamHeaderBytes.end());
    h.cmd->OnWrite([&h, early, late, blocks](const Bytes& written) {
      if (written != Frame({'T'})) return;
      h.data->Feed(early);
      h.data->FeedAfter(kLateMs, Concat({late, blocks}));
    });
    h.Request(Opcode::SendStream, {'T'});
    EXPECT_EQ(h.Read(kStreamHeader + 2 * kBlock, kReplyWaitMs), Concat({kStreamHeaderBytes, blocks}))
        << "header, then both blocks whole";
    h.Request(Opcode::SendOnly, {'3'});
    EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
  }
}

TEST(PumpLoops, OverflowDropsTheBrokenBlockAndAnnouncesTheGap) {
  // The receiver's unbroken stream is `stream`; its queue lost `lost` bytes
  // after the first `kept`. The pump relays the blocks before the gap, a gap
  // notice, and then blocks on the grid of the unbroken stream.
  const struct {
    std::size_t kept;
    std::size_t lost;
    std::size_t resume;  // where in the unbroken stream the next block starts
  } cases[] = {
      {kBlock + 1000, 5000, 2 * kBlock},   // inside a block
      {kBlock, kBlock, 2 * kBlock},        // exactly one block, on the grid
      {kBlock, 100, 2 * kBlock},           // starting on a boundary
      {20000, 40000, 4 * kBlock},          // several blocks
      {kBlock + 2, 3, 2 * kBlock},         // not even whole pairs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " kept, " + std::to_string(c.lost) + " lost");
    PumpHarness h;
    h.AddReceiver(false);
    ASSERT_TRUE(h.Start());
    const Bytes stream = Pattern(6 * kBlock, 7);
    // Cuts the range from from up to, but not including, to out of the unbroken stream, so that
    // feed and expectation come from the same positions.
    const auto at = [&stream](std::size_t from, std::size_t to) {
      return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                   stream.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const Bytes before = at(0, c.kept), after = at(c.kept + c.lost, stream.size());
    const std::size_t lost = c.lost;
    h.cmd->OnWrite([&h, before, after, lost](const Bytes& written) {
      if (written != Frame({'T'})) return;
      h.data->Feed(Concat({kStreamHeaderBytes, before}));
      // Must stand between the two feeds, because its place in the queue is where the bytes were
      // lost.
      h.data->FeedGap(lost);
      h.data->Feed(after);
    });
    h.Request(Opcode::SendStream, {'T'});
    std::uint8_t notice[protocol::kGapNoticeBytes];
    // The gap is counted from the end of the one block relayed before it, in units of 4 bytes.
    // Resuming at 4 * kBlock gives (65536 - 16384) / 4 = 12288. The incomplete block that was
    // dropped is part of the count.
    protocol::BuildGapNotice((c.resume - kBlock) / 4, notice);
    const Bytes expected = Concat({kStreamHeaderBytes, at(0, kBlock),
                                   Bytes(notice, notice + sizeof notice),
                                   at(c.resume, c.resume + kBlock)});
    EXPECT_EQ(h.Read(expected.size(), kReplyWaitMs), expected);
    h.Request(Opcode::SendOnly, {'3'});
    // The blocks after the one compared still come out of the pump. They are read and dropped
    // here, so the result is not checked.
    h.ReadQuiet(kQuietMs);
  }
}

TEST(PumpLoops, MalformedMessageEndsTheLoopAndReachesNothing) {
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "stream");
    PumpHarness h;
    h.AddReceiver(false);
    ASSERT_TRUE(h.Start());
    const LiveLoop loop = StartLiveLoop(h, framed);
    Bytes received = h.Read(loop.lead + 2 * loop.unit, kReplyWaitMs);
    // Opcode 0x00 has the right length but no meaning. It must end the loop as other messages do,
    // without a frame of its own reaching the receiver.
    h.Raw(Message16(0x00, 3, 0));
    const Bytes rest = h.ReadQuiet(kQuietMs);
    received.insert(received.end(), rest.begin(), rest.end());
    ExpectWholeUnits(loop, received);

    // Nothing is relayed any more although the receiver goes on sending
    // (once the drain, at most 25 passes of 8 ms, is surely over).
    std::this_thread::sleep_for(std::chrono::milliseconds(kDrainOverMs));
    const std::size_t reads = h.bus.log()->Matching("read data").size();
    const std::size_t queued = h.data->Queued();
    // Waiting until two more units have piled up shows that the receiver is still sending. Only
    // then does an unchanged number of reads prove that the loop has ended and not just run dry.
    EXPECT_TRUE(WaitUntil([&] { return h.data->Queued() >= queued + 2 * loop.unit; },
                          kReplyWaitMs));
    EXPECT_EQ(h.bus.log()->Matching("read data").size(), reads);
    EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
    // Just the start frame: the pump does not send a '3' on its own account when a bad message
    // ends the loop.
    EXPECT_EQ(h.cmd->Writes(), std::vector<Bytes>{loop.start});
    h.Command(protocol::pump_command::kSerial);
    EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));
  }
}

TEST(PumpLoops, FramedRelaysWholeCapturesAndSkipsNoise) {
  PumpHarness h;
  h.AddReceiver(false);
  const Bytes header1 = {0xE1, 0x1E, 0x07, 0x0B};  // 12 units: 24,576 bytes
  const Bytes header2 = {0xE1, 0x1E, 0x08, 0x00};  // 1 unit
  const Bytes capture1 = Pattern(12 * 2048, 1);
  const Bytes capture2 = Pattern(2048, 2);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written != Frame({'X', 12})) return;
    // Noise first; the first capture's tail comes late, and must come whole.
    h.data->Feed(Concat({{1, 2, 3, 4}, {0xE1, 0x00, 0x07, 0x0B}, header1,
                         Bytes(capture1.begin(), capture1.begin() + 20000)}));
    // 20000 bytes cover the first read of 16384 but leave 3616 for the second, which needs 8192.
    // That read has to wait for this delivery.
    h.data->FeedAfter(40, Concat({Bytes(capture1.begin() + 20000, capture1.end()),
                                  {0, 0, 0, 0}, header2, capture2}));
  });
  ASSERT_TRUE(h.Start());
  h.Request(Opcode::SendFramed, {'X', 12}, 12 * 2048 + 4);
  const Bytes expected = Concat({header1, capture1, header2, capture2});
  EXPECT_EQ(h.Read(expected.size(), kReplyWaitMs), expected);
  EXPECT_TRUE(WaitUntil([&] { return h.bus.log()->Matching("read data").size() >= 8; },
                        kReplyWaitMs));
  // Two groups of noise and the first header make three reads of 4. The capture of 24,576 bytes
  // follows as 16384 + 8192, then one more group of noise, the second header and its 2048 bytes.
  EXPECT_EQ(h.bus.log()->Matching("read data"),
            Strings({"read data 4", "read data 4", "read data 4", "read data 16384",
                     "read data 8192", "read data 4", "read data 4", "read data 2048"}));
}

TEST(PumpLoops, FramedWithoutReplyLengthRunsNoLoop) {
  PumpHarness h;
  h.AddReceiver(false);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'X', 1})) h.data->Feed(Concat({{0xE1, 0x1E, 0, 0}, Pattern(2048, 0)}));
  });
  ASSERT_TRUE(h.Start());
  // With reply length 0 the frame is still written, but the waiting capture is left alone: neither
  // its bytes nor a read of the data interface may show up below.
  h.Request(Opcode::SendFramed, {'X', 1}, 0);
  h.Command(protocol::pump_command::kSerial);
  ExpectSerialOnly(h);
  EXPECT_TRUE(h.bus.log()->Matching("read data").empty());
  EXPECT_EQ(h.cmd->Writes(), std::vector<Bytes>{Frame({'X', 1})});
}

// A pump command sent during a loop ends it (after the drain) and is then
// carried out; its letters never reach the receiver as a frame.
TEST(PumpLoops, PumpCommandDuringALoopIsCarriedOut) {
  struct Case {
    const char* name;
    bool framed;
    // A reference to the array, because Command takes one of exactly this size; a plain pointer
    // would lose the size and not be accepted.
    const char (&command)[protocol::kPumpCommandSize];
  };
  const Case cases[] = {
      {"stream, XIT", false, protocol::pump_command::kExit},
      {"stream, SER", false, protocol::pump_command::kSerial},
      {"stream, PRE", false, protocol::pump_command::kPortReset},
      {"framed, XIT", true, protocol::pump_command::kExit},
      {"framed, SER", true, protocol::pump_command::kSerial},
      {"framed, PRE", true, protocol::pump_command::kPortReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpHarness h;
    h.AddReceiver(false);
    ASSERT_TRUE(h.Start());
    const LiveLoop loop = StartLiveLoop(h, c.framed);
    Bytes received = h.Read(loop.lead + 2 * loop.unit, kReplyWaitMs);
    ASSERT_EQ(received.size(), loop.lead + 2 * loop.unit);
    h.Command(c.command);

    const char letter = c.command[0];
    // The exit command gets no reply, so the end of the pump is awaited instead. The other two are
    // checked through the serial number that follows the relayed data.
    if (letter == 'X') {
      ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
      EXPECT_EQ(h.end(), PumpEnd::ExitCommand);
      EXPECT_GE(h.bus.log()->Find("cycle data"), 0);
    } else {
      if (letter == 'P') {
        // The count includes the open at the start, so 2 means that the port has been opened again
        // after the reset.
        ASSERT_TRUE(WaitUntil([&] { return h.data->OpenCount() == 2 && h.cmd->OpenCount() == 2; },
                              kReplyWaitMs));
        EXPECT_GE(h.bus.log()->Find("cycle data"), 0);
        // The reset sends no reply of its own. The serial number asked for here marks the end of
        // the relayed data, as it does in the plain 'S' case.
        h.Command(protocol::pump_command::kSerial);
      }
      // What was relayed, then the serial number; nothing after it.
      ASSERT_TRUE(WaitUntil([&] {
        const Bytes more = h.ReadQuiet(kQuietMs);
        received.insert(received.end(), more.begin(), more.end());
        // How many units came before the loop ended is not known, so the end is recognised by the
        // size: a remainder of 8 after whole units is the serial number. Both unit sizes, 16384
        // and 2052, are larger than 8. The size check comes first because the unsigned subtraction
        // could wrap around.
        return received.size() >= loop.lead + 8 && (received.size() - loop.lead) % loop.unit == 8;
      }, kReplyWaitMs));
      const Bytes tail(received.end() - 8, received.end());
      EXPECT_EQ(tail, SerialBytes(kReceiverSerial));
      received.resize(received.size() - 8);
      ExpectWholeUnits(loop, received);
    }
    // Neither the command's letters nor a '3' may appear here, whichever kind of loop was
    // interrupted.
    EXPECT_EQ(h.cmd->Writes(), std::vector<Bytes>{loop.start});
    EXPECT_TRUE(h.bus.log()->Matching("purge").empty());  // ended by the message, not idling
  }
}

TEST(PumpLoops, ClientLeavingDuringAStreamEndsThePump) {
  PumpHarness h;
  h.AddReceiver(false);
  ASSERT_TRUE(h.Start());
  const LiveLoop loop = StartLiveLoop(h, false);
  // Seeing a relayed block first makes sure that the client leaves in the middle of the loop and
  // not before it has begun.
  EXPECT_EQ(h.Read(loop.lead + loop.unit, kReplyWaitMs).size(), loop.lead + loop.unit);
  h.CloseClient();
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  EXPECT_EQ(h.end(), PumpEnd::ClientGone);
  EXPECT_FALSE(h.data->IsOpen());
  EXPECT_FALSE(h.cmd->IsOpen());
  EXPECT_TRUE(h.bus.log()->Matching("purge").empty());
}

// ---- life of the pump ----

TEST(PumpLife, ExitCyclesThePortClosesAndRemovesThePipe) {
  PumpHarness h;
  h.AddReceiver(true);
  ASSERT_TRUE(h.Start());
  EXPECT_TRUE(FileExists(h.pipePath()));
  h.Command(protocol::pump_command::kExit);
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  EXPECT_EQ(h.end(), PumpEnd::ExitCommand);
  const auto log = h.bus.log();
  const int cycle = log->Find("cycle data");
  ASSERT_GE(cycle, 0);
  // The search starts at the cycle, so these are closes that come after it. The port must still be
  // open when it is cycled, and the command interface is closed before the data interface.
  EXPECT_GT(log->Find("close cmd", cycle), cycle);
  EXPECT_GT(log->Find("close data", cycle), log->Find("close cmd", cycle));
  EXPECT_FALSE(h.tg->IsOpen());
  EXPECT_FALSE(FileExists(h.pipePath()));
}

TEST(PumpLife, EmptyMessageIsIgnoredAndOnlyTheClientLeavingEndsThePump) {
  PumpHarness h;
  h.AddReceiver(false);
  h.StartWithoutClient();
  // A raw client: the library's own end never writes an empty message.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", h.pipePath().c_str());
  // Tried again until it succeeds, because the pump creates its pipe on another thread and may not
  // have got that far.
  ASSERT_TRUE(WaitUntil([&] {
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }, kReplyWaitMs));
  const char* serial = protocol::pump_command::kSerial;
  // The second round shows that an empty message is harmless after normal traffic too, not just as
  // the first thing a client sends.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(send(fd, serial, 0, 0), 0);
    ASSERT_EQ(send(fd, serial, protocol::kPumpCommandSize, 0), 4);
    pollfd p{fd, POLLIN, 0};
    // Limits the wait, since the recv below would block for good if the pump had stopped
    // answering.
    ASSERT_EQ(poll(&p, 1, kReplyWaitMs), 1);
    // Larger than the expected 8 bytes: a reply that is too long then shows in the count, where a
    // buffer of 8 would cut it off unnoticed.
    std::uint8_t reply[16];
    ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 8) << "the pump is still serving";
    EXPECT_EQ(Bytes(reply, reply + 8), SerialBytes(kReceiverSerial));
  }
  EXPECT_FALSE(h.WaitEnd(50)) << "still serving";
  close(fd);
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  EXPECT_EQ(h.end(), PumpEnd::ClientGone);
}

TEST(PumpLife, ClientGoneEndsThePumpAndClosesTheReceiver) {
  PumpHarness h;
  h.AddReceiver(true);
  ASSERT_TRUE(h.Start());
  h.CloseClient();
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  EXPECT_EQ(h.end(), PumpEnd::ClientGone);
  EXPECT_FALSE(h.data->IsOpen());
  EXPECT_FALSE(h.cmd->IsOpen());
  EXPECT_FALSE(h.tg->IsOpen());
  // A client that simply leaves must not cause a port cycle, in contrast to the exit command,
  // which does.
  EXPECT_TRUE(h.bus.log()->Matching("cycle").empty());
  EXPECT_FALSE(FileExists(h.pipePath()));
}

TEST(PumpLife, NoClientWithinTheWaitReleasesTheReceiver) {
  pump::PumpTimings timings = FastTimings();
  // Changed before the harness is built, since the timings are handed over in its constructor.
  timings.clientWaitMs = 100;
  PumpHarness h(timings);
  h.AddReceiver(true);
  h.StartWithoutClient();
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  EXPECT_EQ(h.end(), PumpEnd::NoClient);
  EXPECT_FALSE(h.data->IsOpen());
  EXPECT_FALSE(h.cmd->IsOpen());
  EXPECT_FALSE(h.tg->IsOpen());
  EXPECT_FALSE(FileExists(h.pipePath()));
}

TEST(PumpLife, PortResetReopensAndServesWhatWaited) {
  PumpHarness h;
  h.AddReceiver(true);
  h.cmd->OnWrite([&](const Bytes& written) {
    if (written == Frame({'K', 0x00})) h.cmd->Feed({0x77, 0x88});
  });
  ASSERT_TRUE(h.Start());
  h.Command(protocol::pump_command::kPortReset);
  h.bus.Remove("tg");  // the generator does not come back after the reset
  // Sent without waiting for the reset to finish. The request stays in the pipe meanwhile and must
  // be carried out on the reopened port, not lost.
  h.Request(Opcode::SendReadCommand, {'K', 0x00}, 2);
  EXPECT_EQ(h.Read(2, kReplyWaitMs), Bytes({0x77, 0x88}));

  const auto log = h.bus.log();
  const int cycle = log->Find("cycle data");
  ASSERT_GE(cycle, 0);
  // Searching from the cycle onwards skips the open made at the start, so this is the reopening.
  // The write checked below has to come after it.
  const int reopened = log->Find("open data", cycle);
  ASSERT_GT(reopened, cycle);
  EXPECT_GT(log->Find("close data", cycle), cycle);
  EXPECT_GT(log->Find("close tg", cycle), cycle);
  EXPECT_GT(log->Find("write cmd " + Hex(Frame({'K', 0x00}))), reopened);
  EXPECT_EQ(h.data->OpenCount(), 2);
  EXPECT_EQ(h.cmd->OpenCount(), 2);
  // The receiver is enough to go on serving. A generator that did not return stays closed, and the
  // pump then answers as if there had been none.
  EXPECT_FALSE(h.tg->IsOpen());

  h.Command(protocol::pump_command::kTrackingGenerator);
  EXPECT_EQ(h.Read(8, kReplyWaitMs), Bytes({'N', 0, 0, 0, 0, 0, 0, 0}));
  h.Command(protocol::pump_command::kSerial);
  EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));
}

// A receiver that leaves the bus mid-stream: the pump ends at once and closes
// its pipe when it is not there to open again, and serves on when it is.
TEST(PumpLife, AReceiverThatLeftTheBusEndsThePumpUnlessItIsBack) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "back at once" : "gone");
    PumpHarness h;
    h.AddReceiver(false);
    ASSERT_TRUE(h.Start());
    h.cmd->OnWrite([&h](const Bytes& written) {
      if (written == Frame({'T'})) h.data->Feed(Concat({kStreamHeaderBytes, Pattern(kBlock, 1)}));
    });
    h.Request(Opcode::SendStream, {'T'});
    ASSERT_EQ(h.Read(kStreamHeader + kBlock, kReplyWaitMs).size(), kStreamHeader + kBlock);
    h.data->Unplug();
    h.cmd->Unplug();
    if (!back) {
      // With both entries off the bus there is nothing left to open again. In the other case they
      // stay listed, so the pump can find the receiver again although the old handles are dead.
      h.bus.Remove("data");
      h.bus.Remove("cmd");
      // A pump that served on would never end by itself.
      EXPECT_TRUE(h.WaitEnd(kReplyWaitMs));
      EXPECT_EQ(h.end(), pump::PumpEnd::ReceiverGone);
      EXPECT_TRUE(h.ReadQuiet(kQuietMs).empty());
    } else {
      h.Command(protocol::pump_command::kSerial);
      EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));
      // The serial number may be answered before or after the pump opens the
      // receiver again; it does so either way, and serves on.
      for (int waited = 0; waited < kReplyWaitMs && h.data->OpenCount() < 2; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(h.data->OpenCount(), 2) << "opened again";
      h.Command(protocol::pump_command::kSerial);
      EXPECT_EQ(h.Read(8, kReplyWaitMs), SerialBytes(kReceiverSerial));
      // A time-out of 0 just looks at the state without waiting: the pump must not have ended by
      // now.
      EXPECT_FALSE(h.WaitEnd(0));
    }
  }
}

TEST(PumpLife, PortResetWithoutReceiverEndsThePump) {
  PumpHarness h;
  h.AddReceiver(false);
  ASSERT_TRUE(h.Start());
  h.Command(protocol::pump_command::kPortReset);
  // Only the data interface disappears. The command interface is still on the bus, but half a
  // receiver must not count as one.
  h.bus.Remove("data");
  ASSERT_TRUE(h.WaitEnd(kReplyWaitMs));
  // A different result from ReceiverGone: here the client asked for the reset, and it was the
  // reopening that failed.
  EXPECT_EQ(h.end(), PumpEnd::ReopenFailed);
  EXPECT_FALSE(h.cmd->IsOpen());
  // The count of 1 is the open at the start. The pump must not take hold of the command interface
  // again when its partner is not there.
  EXPECT_EQ(h.cmd->OpenCount(), 1);
}

}  // namespace
}  // namespace kv::test

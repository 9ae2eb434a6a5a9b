// The clockpeek program, run as a child process against a scripted SNTP
// responder on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "program_runner.h"
#include "sntp_responder.h"
#include "tools/clockpeek/clockpeek_settings.h"

namespace kv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Bound on one clockpeek run; the longest wait inside it is the reply time-out.
constexpr int kRunBoundMs = tools::kReplyTimeoutMs + 7000;
// The reply time-out as measured from outside may end this much early (clock
// granularity between the child's timer and ours).
constexpr int kTimeoutSlackMs = 100;

// The request every run must send: client mode, version 4, our reference id.
const Bytes kExpectedRequest = {0xE3, 0, 6, 0xEC, 0, 0, 0, 0, 0, 0, 0, 0, '1', 'N', '1', '4',
                                0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,
                                0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0};

// The count is the reply's length in bytes, or -1 when no reply came in time.
std::string ShortReplyLine(int count) {
  return "Error: NTP.read_block() returned " + std::to_string(count) +
         ", expected at least 48 bytes\n";
}

// Each test gets a fresh responder, so the requests it counts are its own. A test first scripts
// the answer, then calls Run, which blocks until the child has ended, and then checks the output
// and the recorded requests.
class ClockpeekTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a socket.
  void SetUp() override { ASSERT_TRUE(responder.ok()) << "no UDP socket on 127.0.0.1"; }

  ProgramRun Run(const std::vector<std::string>& args, const std::string& zone = "UTC") {
    // TZ decides which local time the child prints, and the C locale keeps its texts independent
    // of the machine's settings.
    const std::map<std::string, std::string> env = {{"TZ", zone}, {"LC_ALL", "C"}};
    ProgramRun run = RunProgram(CLOCKPEEK_PATH, args, env, kRunBoundMs);
    // ASSERT macros need a function returning void, so these record a failure and the caller still
    // gets the run to check.
    EXPECT_TRUE(run.started) << CLOCKPEEK_PATH;
    EXPECT_FALSE(run.timedOut) << "clockpeek still ran after " << kRunBoundMs << " ms";
    return run;
  }

  std::string Local() const { return "127.0.0.1:" + std::to_string(responder.port()); }

  SntpResponder responder;
};

TEST_F(ClockpeekTest, PrintsTheTransmitTimeAsLocalDateAndTime) {
  // NTP seconds count from 1900, 2208988800 s before the Unix epoch: 3913056000 - 2208988800 =
  // 1704067200, the start of 2024 in UTC. The fraction of all ones must not round that up to the
  // next second. EST5 lies five hours behind UTC, which takes second 0 back into 1899, and JST-9
  // nine hours ahead. The last row is the highest second the 32-bit field can hold.
  const struct {
    std::uint32_t seconds;
    std::uint32_t fraction;
    const char* zone;
    const char* result;
  } cases[] = {
      {0, 0, "UTC", "01/01/00 00:00:00"},  // 1900-01-01 00:00:00 UTC
      {0, 0, "EST5", "12/31/99 19:00:00"},
      {3913056000u, 0xFFFFFFFFu, "UTC", "01/01/24 00:00:00"},
      {3913056000u, 0, "JST-9", "01/01/24 09:00:00"},
      {0xFFFFFFFFu, 0x80000000u, "UTC", "02/07/36 06:28:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.result);
    responder.Answer(SntpReply(c.seconds, c.fraction));
    const ProgramRun run = Run({Local()}, c.zone);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.output, StartsWith("Using Linux Sockets V"));
    EXPECT_THAT(run.output, HasSubstr("\nInitializing host "));
    // Matching the end of the output fixes the order of these lines and shows that nothing follows
    // the result.
    EXPECT_THAT(run.output, EndsWith("\nUDP remote address: " + Local() + "\n\nQuerying " +
                                     Local() + " ...\nResult: " + c.result + "\n"));
  }
  const std::vector<Bytes> requests = responder.Requests();
  // Equal counts mean one request per run, with no retries.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const Bytes& request : requests) EXPECT_EQ(request, kExpectedRequest);
}

TEST_F(ClockpeekTest, PortAfterTheLastColonReplaces123) {
  responder.Answer(SntpReply(3913056000u, 0));
  const std::string port = std::to_string(responder.port());
  // The third address has two colons: 123 in the middle is passed over and the number after the
  // last colon is used. The query line still shows the address as typed.
  for (const std::string& address :
       {"127.0.0.1:" + port, "localhost:" + port, "127.0.0.1:123:" + port}) {
    const ProgramRun run = Run({address});
    EXPECT_EQ(run.exitStatus, 0) << address;
    EXPECT_THAT(run.output, HasSubstr("UDP remote address: 127.0.0.1:" + port + "\n"));
    EXPECT_THAT(run.output, HasSubstr("\nQuerying " + address + " ...\n"));
    EXPECT_THAT(run.output, EndsWith("Result: 01/01/24 00:00:00\n")) << address;
  }
  EXPECT_EQ(responder.Requests().size(), 3u);

  // Without a colon the well-known port is asked (whatever answers there).
  const ProgramRun plain = Run({"127.0.0.1"});
  EXPECT_THAT(plain.output, HasSubstr("UDP remote address: 127.0.0.1:123\n"));
}

TEST_F(ClockpeekTest, ArgumentIsCutAt259Characters) {
  // The port ends exactly at the cut; the colon after it lies beyond.
  responder.Answer(SntpReply(0, 0));
  const std::string port = std::to_string(responder.port());
  std::string address = "127.0.0.1:";
  // With a five-digit port the filler is 259 - 10 - 1 - 5 = 243 characters, so the prefix, filler,
  // colon and port come to exactly 259.
  address += std::string(259 - address.size() - 1 - port.size(), 'y') + ":" + port;
  ASSERT_EQ(address.size(), 259u);
  // Were the tail kept, the last colon would be the one before "1zzz...", which is no valid port,
  // and the run would fail.
  const ProgramRun run = Run({address + ":1" + std::string(3000, 'z')});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.output, HasSubstr("\nQuerying " + address + " ...\n"));
  EXPECT_THAT(run.output, EndsWith("Result: 01/01/00 00:00:00\n"));
}

TEST_F(ClockpeekTest, ReplyShorterThan48BytesFailsAndLongerOnesUseBytes40To47) {
  // The fixed seed makes a failing length and its bytes come up again on the next run with the
  // same standard library.
  std::mt19937 random(20240101);
  auto randomReply = [&random](std::size_t length) {
    Bytes reply(length);
    for (auto& byte : reply) byte = static_cast<std::uint8_t>(random());
    return reply;
  };
  // Boundaries, then any length the receive buffer holds and beyond it.
  std::vector<std::size_t> lengths = {0, 1, 40, 47, 48, 49, 1023, 1024, 1025, 1500};
  std::uniform_int_distribution<std::size_t> anyLength(0, 1024);
  // Together with the ten fixed lengths this makes 34 runs of the program.
  for (int i = 0; i < 24; ++i) lengths.push_back(anyLength(random));

  for (const std::size_t length : lengths) {
    SCOPED_TRACE("reply of " + std::to_string(length) + " bytes");
    const Bytes reply = randomReply(length);
    responder.Answer(reply);
    const ProgramRun run = Run({Local()});
    if (length < 48) {
      EXPECT_EQ(run.exitStatus, 1);
      // The line must carry the exact length received: a 47-byte reply gives "returned 47".
      EXPECT_THAT(run.output, EndsWith(" ...\n" + ShortReplyLine(static_cast<int>(length))));
      continue;
    }
    // Expected: the seconds of bytes 40-43 as UTC, worked out apart from the program.
    const std::uint32_t seconds = (std::uint32_t{reply[40]} << 24) | (reply[41] << 16) |
                                  (reply[42] << 8) | reply[43];
    // The subtraction is done in the signed time_t, so seconds below 2208988800 become negative
    // and stand for dates before 1970. Random bytes produce these about half of the time.
    const time_t systemSeconds = static_cast<time_t>(seconds) - 2208988800;
    tm when{};
    // UTC is right here because Run sets the child's zone to UTC by default.
    gmtime_r(&systemSeconds, &when);
    char expected[32];
    strftime(expected, sizeof expected, "%m/%d/%y %H:%M:%S", &when);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.output, EndsWith(" ...\nResult: " + std::string(expected) + "\n"));
  }
}

TEST_F(ClockpeekTest, NoReplyWithinTheTimeOutFails) {
  // Silence, and a reply that comes 1.5 s after the time-out: both end at the
  // time-out with the count -1.
  const struct {
    bool answerLate;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerLate ? "late" : "silent");
    if (c.answerLate) {
      // The delay exceeds the time-out by 1500 ms, so the child has given up before the answer is
      // due.
      responder.Answer(SntpReply(0, 0), tools::kReplyTimeoutMs + 1500);
    } else {
      responder.Ignore();
    }
    const ProgramRun run = Run({Local()});
    EXPECT_EQ(run.exitStatus, 1);
    // The count -1 tells a time-out from an empty datagram, which reports 0.
    EXPECT_THAT(run.output, EndsWith("\nQuerying " + Local() + " ...\n" + ShortReplyLine(-1)));
    // This is the lower limit on the wait; the upper one is kRunBoundMs, which Run checks.
    EXPECT_GE(run.elapsedMs, tools::kReplyTimeoutMs - kTimeoutSlackMs)
        << "gave up before the time-out";
  }
  // Both requests arrived, so the runs failed for want of a reply and not because nothing was
  // sent.
  EXPECT_EQ(responder.Requests().size(), 2u);
}

TEST_F(ClockpeekTest, PortThatIsNotANumberFrom1To65535IsRefused) {
  responder.Answer(SntpReply(0, 0));
  // 65536 and 0 lie just outside the range. "12ab", "0x7b" (123 in hexadecimal) and " 123" are
  // texts that a lenient number parser could accept in whole or in part, so the whole text after
  // the colon has to be plain digits.
  for (const char* port : {"99999", "65536", "0", "-1", "", "12ab", "0x7b", " 123"}) {
    SCOPED_TRACE(port);
    const ProgramRun run = Run({std::string("127.0.0.1:") + port});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.output, EndsWith(std::string("\nInvalid port '") + port +
                                     "': a number from 1 to 65535 expected\n"));
    // The refusal comes before the query line, and the empty request list below confirms that
    // nothing reached the responder.
    EXPECT_THAT(run.output, Not(HasSubstr("Querying")));
  }
  EXPECT_THAT(responder.Requests(), IsEmpty());
}

TEST_F(ClockpeekTest, ShortArgumentPrintsUsageWithoutTouchingTheNetwork) {
  // The empty std::string in front makes each + join strings, since two literals cannot be added.
  const std::string usage = std::string() +
                            "Usage:\n"
                            "         clockpeek <address>\n\n"
                            "Examples:\n"
                            "         clockpeek time.nist.gov\n" +
                            std::string(30, ' ') + "Asks time.nist.gov for the current time\n" +
                            "         clockpeek pool.ntp.org\n" + std::string(30, ' ') +
                            "Lets the NTP pool select an appropriate server\n"
                            "\n"
                            "Default with no arguments = " +
                            tools::kDefaultTimeServer + "\n";
  // Lengths 0, 1 and 2 all count as too short. An empty argument is not the same as no argument,
  // for which the usage text names a default server.
  for (const char* argument : {"", "a", "ab"}) {
    const ProgramRun run = Run({argument});
    EXPECT_EQ(run.exitStatus, 1) << "'" << argument << "'";
    // Nothing else: the transceiver never opened.
    EXPECT_EQ(run.output, usage) << "'" << argument << "'";
  }
}

// The .invalid top-level domain is reserved and never resolves, so the lookup fails with or
// without a network.
TEST_F(ClockpeekTest, UnknownHostFails) {
  const ProgramRun run = Run({"nosuchhost.invalid"});
  EXPECT_EQ(run.exitStatus, 1);
  // The pattern has to match the whole output, so its first group takes up the start-up lines. The
  // code depends on the resolver and may be negative, so any integer will do.
  EXPECT_THAT(run.output, MatchesRegex("(.|\n)*\nHost 'nosuchhost\\.invalid' not found "
                                       "\\(code -?[0-9]+\\)\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("Querying")));
}

}  // namespace
}  // namespace kv::test

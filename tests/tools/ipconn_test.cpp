// UDPXCVR against a plain datagram socket on 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/clockpeek/ipconn.h"

namespace kv::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;

// Bound on every wait for a datagram that should come.
constexpr int kArrivalBoundMs = 2000;

// Records what would be shown instead of printing it.
class RecordingXcvr : public UDPXCVR {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side without agreeing on
  // numbers.
  explicit RecordingXcvr(int port = 0) : UDPXCVR(port) {}
  // Copies the text into a string, so an entry stays valid after the caller's buffer is reused.
  // Entries keep the order of the calls.
  void show(int level, const char* text) override { shown.emplace_back(level, text); }

  const char* RemoteText() const { return remoteText; }
  int SessionStarted() const { return socketsStarted; }
  // Port the socket is bound to.
  int BoundPort() {
    // Goes through handle(), which opens a transceiver that is not yet open, so asking for the
    // port is also a way to open and bind. After a failed open the handle is -1, getsockname()
    // fails and the result is -1.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(local.sin_port);
  }
  // Keeps the order in which the texts were shown and returns copies, so a result does not grow
  // with later messages.
  std::vector<std::string> TextsAt(int level) const {
    std::vector<std::string> texts;
    for (const auto& [l, text] : shown) {
      if (l == level) texts.push_back(text);
    }
    return texts;
  }

  std::vector<std::pair<int, std::string>> shown;
};

// The other end: a datagram socket on 127.0.0.1.
class Peer {
 public:
  // The port is left at 0 in the address given to bind(), so the system assigns a free one. Only
  // getsockname() afterwards tells which, and the number is kept in host byte order.
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~Peer() { Close(); }
  // May be called more than once: fd_ becomes -1, so the destructor does not close a descriptor
  // number that may by then belong to another socket. port_ keeps its value.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

  // The next datagram, or nothing when none comes within the bound.
  std::optional<std::string> Receive() {
    pollfd readable{fd_, POLLIN, 0};
    // poll() gives 1 when the socket is readable or has an error pending, 0 at the time-out and -1
    // on failure. A pending error gets past this check and is caught by recv() below.
    if (poll(&readable, 1, kArrivalBoundMs) != 1) return std::nullopt;
    char data[2048];
    const ssize_t got = recv(fd_, data, sizeof data, 0);
    if (got < 0) return std::nullopt;
    // Built from the received length, not up to a null, so zero bytes survive and an empty
    // datagram gives an empty string, distinct from nothing received.
    return std::string(data, static_cast<std::size_t>(got));
  }

  bool SendTo(int port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // A datagram goes out whole or not at all, so anything but the full length counts as failure.
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Only the end is trimmed: leading blanks and inner line feeds stay. A text of blanks alone keeps
// its first one, so three spaces come out as one, and an empty text is still shown once.
TEST(UdpXcvrMessage, TrailingWhiteSpaceIsRemovedButNeverTheFirstCharacter) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"done  \n\t\r", "done"},       {"  two words \n", "  two words"},
      {"x", "x"},                     {"   ", " "},
      {"\n", "\n"},                   {"", ""},
      {"line\nnext\n\n", "line\nnext"},
  };
  for (const auto& c : cases) {
    RecordingXcvr xcvr;
    // Passed as an argument of "%s", so the text itself is not read as a format.
    xcvr.message(kLevelProgress, "%s", c.text);
    EXPECT_THAT(xcvr.shown, ElementsAre(Pair(kLevelProgress, std::string(c.shown))))
        << "text '" << c.text << "'";
  }
}

TEST(UdpXcvrMessage, LongTextIsCutToTheFormatBuffer) {
  RecordingXcvr xcvr;
  const std::string longText(10000, 'a');
  xcvr.message(kLevelError, "%s end", longText.c_str());
  ASSERT_EQ(xcvr.shown.size(), 1u);
  // One less than the buffer size, because the terminating null takes the last place. The cut
  // falls within the run of 'a', so " end" is lost.
  EXPECT_EQ(xcvr.shown[0].second, std::string(UDPXCVR::kFormatSize - 1, 'a'));
}

TEST(UdpXcvrMessage, BaseShowPrintsEveryLevelOnStandardOutput) {
  // The base class itself, since RecordingXcvr replaces the show() under test. show() adds the
  // line feed, as the direct call with level 9 proves; message() has by then trimmed the blanks
  // after "info 1".
  UDPXCVR xcvr(0);
  ::testing::internal::CaptureStdout();
  xcvr.message(kLevelInfo, "info %d  ", 1);
  xcvr.message(kLevelProgress, "progress");
  xcvr.message(kLevelError, "error %s", "five");
  xcvr.show(9, "any level");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "info 1\nprogress\nerror five\nany level\n");
}

TEST(UdpXcvrErrorText, SystemTextCutToTheBufferAndCodeRemembered) {
  RecordingXcvr xcvr;
  char buffer[64];
  // The filling makes each byte that errorText() writes, or must leave alone, visible.
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(xcvr.errorText(buffer, sizeof buffer, ECONNREFUSED), buffer);
  EXPECT_STREQ(buffer, "Connection refused");
  EXPECT_EQ(xcvr.lastError(), ECONNREFUSED);

  std::memset(buffer, 'X', sizeof buffer);
  // Size 5 holds four characters and the null: "Conn". buffer[5] is the first byte past the given
  // size.
  xcvr.errorText(buffer, 5, ECONNREFUSED);
  EXPECT_STREQ(buffer, "Conn");
  EXPECT_EQ(buffer[5], 'X') << "wrote past the given size";

  std::memset(buffer, 'X', sizeof buffer);
  // Nothing may be written here, not even a null, yet the code must still be remembered.
  xcvr.errorText(buffer, 0, EINVAL);
  EXPECT_EQ(buffer[0], 'X') << "wrote into a buffer of size 0";
  EXPECT_EQ(xcvr.lastError(), EINVAL);

  // code 0: this thread's last error
  errno = EACCES;
  // Follows the assignment to errno directly, as a library call in between could change the value.
  xcvr.errorText(buffer, sizeof buffer, 0);
  EXPECT_STREQ(buffer, "Permission denied");
  EXPECT_EQ(xcvr.lastError(), EACCES);
}

TEST(UdpXcvrAppValues, SettersReturnThePreviousValue) {
  RecordingXcvr xcvr;
  EXPECT_EQ(xcvr.appValue1(), 0);
  EXPECT_EQ(xcvr.appValue2(), 0);
  // The two values are separate: setting the second still returns 0 after the first has been
  // changed twice.
  EXPECT_EQ(xcvr.setAppValue1(7), 0);
  EXPECT_EQ(xcvr.setAppValue1(-3), 7);
  EXPECT_EQ(xcvr.setAppValue2(11), 0);
  EXPECT_EQ(xcvr.appValue1(), -3);
  EXPECT_EQ(xcvr.appValue2(), 11);
}

TEST(UdpXcvrOpen, OpensLazilyReportsAndBindsTheLocalPort) {
  RecordingXcvr xcvr;
  EXPECT_FALSE(xcvr.isOpen());
  // handle() is what opens the socket here; no call to open() comes before it.
  const int fd = xcvr.handle();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(xcvr.isOpen());
  EXPECT_GT(xcvr.BoundPort(), 0);

  // Zeroed and filled to one less than its size, so the name ends in a null even if gethostname()
  // cuts it.
  char host[UDPXCVR::kTextSize] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_THAT(xcvr.TextsAt(kLevelInfo),
              ElementsAre(MatchesRegex("Using Linux Sockets V[0-9]+\\.[0-9]+ \\(.+\\)")));
  EXPECT_THAT(xcvr.TextsAt(kLevelProgress),
              ElementsAre(MatchesRegex("Initializing host " + std::string(host) +
                                       ", address [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_TRUE(xcvr.TextsAt(kLevelError).empty());

  // Open leaves the socket blocking.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // The refusal must leave the open socket as it was, hence the same handle afterwards.
  EXPECT_EQ(xcvr.open(), 0) << "a second open must refuse";
  EXPECT_EQ(xcvr.handle(), fd);

  // A given local port is the one bound.
  Peer spare;
  const int wanted = spare.port();
  // Frees the port just learned. While the spare socket held it, binding the transceiver to it
  // would fail.
  spare.Close();
  RecordingXcvr fixed(wanted);
  EXPECT_EQ(fixed.BoundPort(), wanted);
}

TEST(UdpXcvrOpen, FailedBindIsReportedAndBlocksReopeningUntilClose) {
  RecordingXcvr first;
  // Opens the first transceiver, which then occupies the port the second one asks for.
  const int port = first.BoundPort();
  ASSERT_GT(port, 0);

  RecordingXcvr second(port);
  EXPECT_EQ(second.open(), 0);
  EXPECT_FALSE(second.isOpen());
  EXPECT_THAT(second.TextsAt(kLevelError), ElementsAre("bind() failed: Address already in use"));
  EXPECT_EQ(second.lastError(), EADDRINUSE);
  // Asking for the handle opens a fresh transceiver, but after the failed bind it gives -1 and
  // connectTo() fails too.
  EXPECT_EQ(second.handle(), -1);
  EXPECT_EQ(second.connectTo("127.0.0.1", 9), 0);

  // With the port free again, the refusal that follows can only come from the second transceiver's
  // own state. close() clears that state, and the next open binds the same port.
  first.close();
  EXPECT_EQ(second.open(), 0) << "the failed session is still started";
  second.close();
  EXPECT_FALSE(second.SessionStarted());
  EXPECT_EQ(second.open(), 1);
  EXPECT_EQ(second.BoundPort(), port);
}

TEST(UdpXcvrOptions, BlockingModeAndReceiveTimeoutReachTheSocket) {
  RecordingXcvr xcvr;
  EXPECT_EQ(xcvr.setBlocking(0), 0);  // opens on the way
  const int fd = xcvr.handle();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(xcvr.setBlocking(1), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  // The kernel keeps the time-out in scheduler ticks, so it reads back
  // rounded up to the next tick (at most 10 ms).
  constexpr long kTickMicroseconds = 10000;
  // Whole seconds, seconds with a remainder, less than a second, and less than a tick. 1500 ms
  // must arrive as 1 s and 500,000 microseconds; 1 ms may read back as anything from 1000 to
  // 11,000 microseconds.
  for (int milliseconds : {3000, 1500, 250, 1}) {
    EXPECT_EQ(xcvr.setReceiveTimeout(milliseconds), 0);
    timeval set{};
    socklen_t length = sizeof set;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &set, &length), 0);
    const long expected = milliseconds * 1000L;
    const long got = set.tv_sec * 1000000L + set.tv_usec;
    EXPECT_GE(got, expected) << milliseconds << " ms";
    EXPECT_LE(got, expected + kTickMicroseconds) << milliseconds << " ms";
  }
  EXPECT_EQ(xcvr.setReceiveTimeout(0), 0);
  // Starts from non-zero values, so the zero sum checked below must come from the socket.
  timeval forever{1, 1};
  socklen_t length = sizeof forever;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, &length), 0);
  EXPECT_EQ(forever.tv_sec * 1000000L + forever.tv_usec, 0L) << "0 ms: wait for ever";

  RecordingXcvr fresh;
  EXPECT_EQ(fresh.setReceiveTimeout(100), 0);
  EXPECT_TRUE(fresh.isOpen()) << "setReceiveTimeout opens first";
}

TEST(UdpXcvrReceive, ClosedTransceiverOrEmptyBufferReceivesNothing) {
  char buffer[16];
  RecordingXcvr closed;
  EXPECT_EQ(closed.receiveBlock(buffer, sizeof buffer), 0);
  EXPECT_FALSE(closed.isOpen()) << "receiveBlock must not open";
  EXPECT_TRUE(closed.shown.empty());

  // Open, with a time-out: a receive call would return -1 here instead of 0.
  RecordingXcvr open;
  ASSERT_EQ(open.setReceiveTimeout(200), 0);
  EXPECT_EQ(open.receiveBlock(buffer, 0), 0);
  EXPECT_EQ(open.receiveBlock(buffer, -1), 0);
}

struct AddressCase {
  std::string address;  // "PORT" stands for the peer's port
  int port;             // passed to connectTo; "PORT" stands for the peer's port
};

// Replaces the first "PORT" only and returns a text without it unchanged: "localhost:PORT" with
// 40000 becomes "localhost:40000".
std::string WithPort(std::string text, int port) {
  const auto at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

TEST(UdpXcvrConnect, AddressFormsReachThePeer) {
  Peer peer;
  constexpr int kOtherPort = 9;
  const struct {
    const char* address;
    bool portInAddress;
  } cases[] = {
      {"127.0.0.1", false},           {"localhost", false},
      {"127.0.0.1:PORT", true},       {"localhost:PORT", true},
      {"127.0.0.1:junk:PORT", true},  // host ends at the first colon, port after the last
      {"127.0.0.1::PORT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    RecordingXcvr xcvr;
    const std::string address = WithPort(c.address, peer.port());
    // When the address carries a port, a different one is passed beside it. Reaching the peer then
    // shows that the port in the address wins.
    ASSERT_EQ(xcvr.connectTo(address.c_str(), c.portInAddress ? kOtherPort : peer.port()), 1);
    const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_STREQ(xcvr.RemoteText(), remote.c_str());
    EXPECT_EQ(xcvr.TextsAt(kLevelProgress).back(), "UDP remote address: " + remote);
    EXPECT_TRUE(xcvr.TextsAt(kLevelError).empty());

    ASSERT_EQ(xcvr.sendText("hello %d", 42), 1);
    // An empty optional equals no string, so a datagram that never comes fails here after the
    // bound instead of hanging.
    EXPECT_EQ(peer.Receive(), "hello 42");
  }
}

TEST(UdpXcvrConnect, PortTextMustBeANumberFrom1To65535) {
  const char* refused[] = {":99999", ":65536", ":0",   ":-1",    ":",     ":12ab",
                           ": 123",  ":+123",  ":0x7b", ":123 ", ":1e3", ":100000000000000"};
  for (const char* suffix : refused) {
    SCOPED_TRACE(suffix);
    RecordingXcvr xcvr;
    const std::string address = std::string("127.0.0.1") + suffix;
    // The port passed beside the address is valid, so a bad port text must be refused and not
    // replaced by it.
    EXPECT_EQ(xcvr.connectTo(address.c_str(), 123), 0);
    ASSERT_EQ(xcvr.TextsAt(kLevelError).size(), 1u);
    // suffix + 1 skips the colon: ":12ab" is reported as '12ab', and ":" as an empty text between
    // the quotes.
    EXPECT_EQ(xcvr.TextsAt(kLevelError)[0], std::string("Invalid port '") + (suffix + 1) +
                                                "': a number from 1 to 65535 expected");
    EXPECT_STREQ(xcvr.RemoteText(), "");
  }
  for (int port : {0, -5, 65536, 99999}) {
    RecordingXcvr xcvr;
    EXPECT_EQ(xcvr.connectTo("127.0.0.1", port), 0) << port;
    EXPECT_THAT(xcvr.TextsAt(kLevelError), ElementsAre(HasSubstr("Invalid port")));
  }
  // Both ends of the range, and leading zeros, which are read as decimal: 00123 is 123, not octal
  // 83.
  for (const char* accepted : {"127.0.0.1:1", "127.0.0.1:65535", "127.0.0.1:00123"}) {
    RecordingXcvr xcvr;
    EXPECT_EQ(xcvr.connectTo(accepted, 7), 1) << accepted;
    EXPECT_STREQ(xcvr.RemoteText(), accepted[10] == '0' ? "127.0.0.1:123" : accepted);
  }
}

TEST(UdpXcvrConnect, UnknownHostIsReported) {
  // The top-level name "invalid" is reserved and never resolves, so the lookup fails with or
  // without a network.
  for (const char* address : {"nosuchhost.invalid", "nosuchhost.invalid:123"}) {
    RecordingXcvr xcvr;
    EXPECT_EQ(xcvr.connectTo(address, 123), 0) << address;
    EXPECT_THAT(xcvr.TextsAt(kLevelError),
                ElementsAre(MatchesRegex("Host 'nosuchhost\\.invalid' not found \\(code -?[0-9]+\\)")));
    EXPECT_TRUE(xcvr.TextsAt(kLevelProgress).size() == 1u) << "only the open's progress";
  }
}

TEST(UdpXcvrConnect, AddressIsCutAt1023Characters) {
  Peer peer;
  // The port ends exactly at the cut; a colon after it lies beyond.
  const std::string port = std::to_string(peer.port());
  std::string address = "127.0.0.1:";
  // Fills up so that the colon and the port end at the last character kept. With kTextSize 1024
  // and a five-digit port that is 1023 - 10 - 1 - 5 = 1007 letters.
  address += std::string(UDPXCVR::kTextSize - 1 - address.size() - 1 - port.size(), 'y');
  address += ":" + port;
  ASSERT_EQ(address.size(), static_cast<std::size_t>(UDPXCVR::kTextSize - 1));
  // Were this part read, the last colon would be this one and the port text "1zzz...", which is
  // refused.
  address += ":1" + std::string(5000, 'z');
  RecordingXcvr xcvr;
  ASSERT_EQ(xcvr.connectTo(address.c_str(), 9), 1);
  EXPECT_EQ(xcvr.RemoteText(), "127.0.0.1:" + port);

  // A name far longer than the buffer is cut, looked up and not found.
  RecordingXcvr longName;
  const std::string name(100000, 'n');
  EXPECT_EQ(longName.connectTo(name.c_str(), 123), 0);
  EXPECT_THAT(longName.TextsAt(kLevelError),
              ElementsAre(MatchesRegex("Host 'n{1023}' not found \\(code -?[0-9]+\\)")));
}

TEST(UdpXcvrSend, RefusesWhenNotOpenOrNothingToSend) {
  RecordingXcvr xcvr;
  const char data[] = "abc";
  EXPECT_EQ(xcvr.sendBlock(data, 3), 0);
  EXPECT_EQ(xcvr.sendText("abc"), 0);
  EXPECT_FALSE(xcvr.isOpen()) << "sending must not open";
  Peer peer;
  ASSERT_EQ(xcvr.connectTo("127.0.0.1", peer.port()), 1);
  // A null pointer and lengths of 0 or less are refused quietly: the result is 0, but no error
  // text is shown.
  EXPECT_EQ(xcvr.sendBlock(nullptr, 3), 0);
  EXPECT_EQ(xcvr.sendBlock(data, 0), 0);
  EXPECT_EQ(xcvr.sendBlock(data, -1), 0);
  EXPECT_TRUE(xcvr.TextsAt(kLevelError).empty());
}

TEST(UdpXcvrSend, SystemFailureIsReported) {
  // A port nobody listens on: the system answers a datagram with "refused",
  // which the next send reports. The transceiver binds first, so that it
  // cannot be given the freed port and talk to itself.
  RecordingXcvr xcvr;
  ASSERT_GE(xcvr.handle(), 0);
  Peer gone;
  const int port = gone.port();
  gone.Close();
  ASSERT_EQ(xcvr.connectTo("127.0.0.1", port), 1);
  constexpr int kAttempts = 100;
  constexpr int kPauseMs = 10;
  const char data[] = "ping";
  int result = 1;
  // The refusal comes back after a send has already succeeded, so the send is repeated for up to
  // about a second. The loop ends at the first failure, which is why exactly one error text is
  // expected.
  for (int i = 0; i < kAttempts && result == 1; ++i) {
    result = xcvr.sendBlock(data, 4);
    if (result == 1) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  }
  EXPECT_EQ(result, 0);
  EXPECT_THAT(xcvr.TextsAt(kLevelError), ElementsAre("sendto() failed: Connection refused"));
  EXPECT_EQ(xcvr.lastError(), ECONNREFUSED);
}

TEST(UdpXcvrReceive, TimeOutReturnsMinusOneAndALongDatagramIsCut) {
  Peer peer;
  RecordingXcvr xcvr;
  ASSERT_EQ(xcvr.connectTo("127.0.0.1", peer.port()), 1);
  const int ownPort = xcvr.BoundPort();

  // A datagram that comes long after the time-out must not be waited for.
  constexpr int kTimeoutMs = 300;
  constexpr int kLateMs = 1500;
  ASSERT_EQ(xcvr.setReceiveTimeout(kTimeoutMs), 0);
  // The thread uses peer and ownPort by reference, so it must be joined before they go out of
  // scope.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
    peer.SendTo(ownPort, "late");
  });
  char buffer[16] = {};
  const auto start = std::chrono::steady_clock::now();
  const int timedOut = xcvr.receiveBlock(buffer, sizeof buffer);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any check, since an ASSERT that returned with the thread still joinable would
  // end the program. It also ensures that "late" has been sent before the next receive.
  late.join();
  // Had the call waited for the late datagram, it would have returned its length, 4.
  EXPECT_EQ(timedOut, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  // Allows 50 ms of slack, so a wait of 250 ms or more passes.
  EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs - 50)) << "returned before the time-out";

  ASSERT_EQ(xcvr.setReceiveTimeout(kArrivalBoundMs), 0);
  EXPECT_EQ(xcvr.receiveBlock(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");

  // A datagram longer than the buffer fills it and nothing beyond.
  constexpr int kSize = 1024;
  // 64 bytes beyond the size passed on, filled with 'G' to show a write past the end. The
  // datagram's 2000 bytes would overrun them if it were not cut.
  std::vector<char> guarded(kSize + 64, 'G');
  ASSERT_TRUE(peer.SendTo(ownPort, std::string(2000, 'd')));
  EXPECT_EQ(xcvr.receiveBlock(guarded.data(), kSize), kSize);
  EXPECT_EQ(std::string(guarded.begin(), guarded.begin() + kSize), std::string(kSize, 'd'));
  EXPECT_EQ(std::string(guarded.begin() + kSize, guarded.end()), std::string(64, 'G'));
}

}  // namespace
}  // namespace kv::tools

/*
 * Checks both directions of a local socket pipe, mostly with server and client in one process.
 * What the client writes reaches the server as separate messages, while what the server writes is
 * read as a byte stream that may be cut anywhere, though the client can still ask where the next
 * message ends. The fixture hands each test a connected pair, made in the order Create, Connect,
 * Accept; the tests after it build their own. Waiting calls take a limit in milliseconds and
 * report by status whether they succeeded, ran out of time or found the peer gone.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test_support.h"

namespace kv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bound of every wait in these tests.
constexpr int kWaitMs = 2000;

// Holds one connected pair per test. Tests that need a different socket size or a client of their
// own replace the pair themselves.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(PipeServer::kOutBufferBytes); }

  // May be called again within a test: the old client and server go first, since the new server
  // takes the same path. Connect returns before Accept is called, which lets a single thread play
  // both ends.
  void Open(std::size_t socketBytes) {
    client_.reset();
    server_.reset();
    // The test's name makes the path its own, for example ".../pipe-PeekCountsWithoutRemoving".
    path_ = test::RuntimeDir() + "/pipe-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string error;
    server_ = PipeServer::Create(path_, &error, socketBytes);
    ASSERT_NE(server_, nullptr) << error;
    PipeStatus status;
    client_ = PipeClient::Connect(path_, &status);
    ASSERT_EQ(status, PipeStatus::Ok);
    ASSERT_EQ(server_->Accept(kWaitMs), PipeStatus::Ok);
  }

  // Waits until the client sees `count` bytes, at most kWaitMs.
  std::size_t AwaitAvailable(std::size_t count) {
    // The count is read before the clock, so there is at least one look. On timeout the last count
    // is returned, which may be short; callers therefore compare it with what they wanted.
    const std::uint64_t start = TickCountMs();
    std::size_t n = 0;
    while ((n = client_->Available()) < count && TickCountMs() - start < kWaitMs) SleepMs(1);
    return n;
  }

  // Kept so that a test can set up another server at the same address.
  std::string path_;
  std::unique_ptr<PipeServer> server_;
  std::unique_ptr<PipeClient> client_;
};

TEST_F(PipeTest, ClientWritesArriveAsWholeMessagesInOrder) {
  const std::vector<Bytes> sent = {Bytes(16, 0xF5), Bytes{'S', 'E', 'R', 0}, Bytes(16, 0xF3),
                                   Bytes{'X', 'I', 'T', 0}};
  // All four messages are queued before the first read, so the sizes 16, 4, 16 and 4 come back
  // only if the boundaries survive the queue.
  for (const Bytes& m : sent) ASSERT_EQ(client_->Write(m.data(), m.size()), PipeStatus::Ok);
  for (const Bytes& m : sent) {
    std::uint8_t buffer[PipeServer::kInMessageMax];
    std::size_t length = 0;
    ASSERT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + length), m);
  }
  EXPECT_FALSE(server_->MessageWaiting());
}

TEST_F(PipeTest, RepliesReadAsAByteStreamInAnyPieces) {
  Bytes reply(5000);
  // The values wrap at 256, so byte 3000 holds 184; a lost or swapped stretch shows up in the
  // final comparison.
  std::iota(reply.begin(), reply.end(), 0);
  ASSERT_EQ(server_->Write(reply.data(), 3000), PipeStatus::Ok);
  ASSERT_EQ(server_->Write(reply.data() + 3000, 2000), PipeStatus::Ok);
  // With all 5000 bytes already there, the size of each read below depends on the request and not
  // on timing.
  ASSERT_EQ(AwaitAvailable(reply.size()), reply.size());

  Bytes got;
  // The reads end at offsets 1, 100, 3000 and 4000; the last asks for 4096 and gets the 1000 that
  // remain.
  for (std::size_t piece : {1, 99, 2900, 1000, 4096}) {
    std::uint8_t buffer[4096];
    std::size_t n = 0;
    ASSERT_EQ(client_->Read(buffer, piece, &n, kWaitMs), PipeStatus::Ok);
    // Each read takes all it asked for while data remain, across write boundaries.
    EXPECT_EQ(n, std::min(piece, reply.size() - got.size()));
    got.insert(got.end(), buffer, buffer + n);
  }
  EXPECT_EQ(got, reply);
  EXPECT_EQ(client_->Available(), 0u);
}

TEST_F(PipeTest, PeekCountsWithoutRemoving) {
  EXPECT_EQ(client_->Available(), 0u);
  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(server_->Write(ten.data(), ten.size()), PipeStatus::Ok);
  ASSERT_EQ(AwaitAvailable(10), 10u);
  EXPECT_EQ(client_->Available(), 10u);
  std::uint8_t four[4];
  std::size_t n = 0;
  // A limit of 0 is enough, because the bytes are known to have arrived.
  ASSERT_EQ(client_->Read(four, 4, &n, 0), PipeStatus::Ok);
  EXPECT_EQ(Bytes(four, four + n), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(client_->Available(), 6u);
}

TEST_F(PipeTest, ReadTimesOutWhenNothingComes) {
  const std::uint64_t start = TickCountMs();
  std::uint8_t buffer[16];
  // Starts at 1 so that the check for 0 proves the call sets the count on a timeout as well.
  std::size_t n = 1;
  EXPECT_EQ(client_->Read(buffer, sizeof buffer, &n, 100), PipeStatus::TimedOut);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(TickCountMs() - start, 100u);

  std::size_t length = 1;
  EXPECT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, 50), PipeStatus::TimedOut);
  EXPECT_EQ(length, 0u);
}

TEST_F(PipeTest, ServerFlushWaitsUntilTheClientHasReadEverything) {
  const Bytes reply(3000, 0x5A);
  ASSERT_EQ(server_->Write(reply.data(), reply.size()), PipeStatus::Ok);
  // Nobody has read yet, so this flush has to use up its limit.
  EXPECT_EQ(server_->Flush(50), PipeStatus::TimedOut);

  std::atomic<bool> flushed{false};
  // Flush blocks, so it runs on another thread while this one reads. If an assertion below leaves
  // early, the future's destructor still waits for that thread, so the locals it refers to stay
  // alive.
  auto flush = std::async(std::launch::async, [&] {
    const PipeStatus s = server_->Flush(kWaitMs);
    flushed = true;
    return s;
  });
  // Gives a flush that returns too early the time to show itself.
  SleepMs(100);
  EXPECT_FALSE(flushed) << "flush returned before the client read";
  std::uint8_t buffer[1000];
  std::size_t total = 0;
  while (total < reply.size()) {
    std::size_t n = 0;
    ASSERT_EQ(client_->Read(buffer, sizeof buffer, &n, kWaitMs), PipeStatus::Ok);
    total += n;
  }
  EXPECT_EQ(flush.get(), PipeStatus::Ok);
  EXPECT_EQ(server_->Unread(), 0u);
}

TEST_F(PipeTest, ClientFlushWaitsUntilTheServerHasReadEverything) {
  const std::uint8_t exitMessage[4] = {'X', 'I', 'T', 0};
  ASSERT_EQ(client_->Write(exitMessage, 4), PipeStatus::Ok);
  // Delivery into the socket is not enough: the flush ends only after the server has taken the
  // message.
  EXPECT_EQ(client_->Flush(50), PipeStatus::TimedOut);
  std::uint8_t buffer[16];
  std::size_t length = 0;
  ASSERT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Ok);
  EXPECT_EQ(client_->Flush(kWaitMs), PipeStatus::Ok);
}

TEST_F(PipeTest, ServerHoldsAMebibyteOfRepliesWithoutBlocking) {
  // The pump writes sample data ahead of the library's reads; none may be lost
  // or reordered, and no write may block, whatever the kernel's socket limit.
  // A small socket buffer makes the pipe's own buffer carry most of it.
  Open(16384);
  constexpr std::size_t kPiece = 2048;
  // Stops 8 pieces, or 16384 bytes, below the size of the server's buffer.
  constexpr std::size_t kPieces = PipeServer::kOutBufferBytes / kPiece - 8;
  Bytes piece(kPiece);
  for (std::size_t i = 0; i < kPieces; ++i) {
    // Marks each piece with its number modulo 256, so the reader can work out what any offset must
    // hold.
    std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>(i));
    // Nothing reads during this loop, and the reader is this same thread, so a write that waited
    // for it would never end.
    ASSERT_EQ(server_->Write(piece.data(), piece.size()), PipeStatus::Ok) << i;
  }
  Bytes buffer(16384);
  std::size_t total = 0;
  while (total < kPieces * kPiece) {
    std::size_t n = 0;
    ASSERT_EQ(client_->Read(buffer.data(), buffer.size(), &n, kWaitMs), PipeStatus::Ok);
    for (std::size_t k = 0; k < n; ++k) {
      // The offset divided by 2048 gives the piece: byte 5000 lies in piece 2.
      ASSERT_EQ(buffer[k], static_cast<std::uint8_t>((total + k) / kPiece)) << total + k;
    }
    total += n;
    // Both ends share this thread. Without a call into the server, a read could run dry while
    // bytes still sit in the server's buffer.
    server_->MessageWaiting();  // the pump's poll moves its own buffer on
  }
  EXPECT_EQ(server_->Flush(kWaitMs), PipeStatus::Ok);
}

TEST_F(PipeTest, EitherEndSeesTheOtherGo) {
  client_->Close();
  // A departure counts as something waiting, so a polling server goes on to read and there learns
  // of the close.
  EXPECT_TRUE(server_->MessageWaiting());
  std::uint8_t buffer[16];
  std::size_t length = 0;
  EXPECT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Closed);
  const Bytes reply(100, 1);
  EXPECT_EQ(server_->Write(reply.data(), reply.size()), PipeStatus::Closed);
}

TEST_F(PipeTest, ClientSeesServerGoAfterReadingWhatWasLeft) {
  const Bytes reply(8, 7);
  ASSERT_EQ(server_->Write(reply.data(), reply.size()), PipeStatus::Ok);
  server_->Close();
  std::uint8_t buffer[16];
  std::size_t n = 0;
  // Bytes written before the close are still delivered; only the next read reports Closed.
  ASSERT_EQ(client_->Read(buffer, sizeof buffer, &n, kWaitMs), PipeStatus::Ok);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(client_->Read(buffer, sizeof buffer, &n, kWaitMs), PipeStatus::Closed);
  EXPECT_EQ(client_->Write(reply.data(), 4), PipeStatus::Closed);
}

TEST_F(PipeTest, WaitsEndAtOnceWhenThePeerLeavesMidWait) {
  // Each wait is far longer than the bound it must keep: only the peer's
  // departure can end it that soon.
  constexpr int kLongWaitMs = 5000;
  constexpr std::uint64_t kPromptMs = 1000;
  // Touches only the server, while the main thread uses only the client.
  std::thread leaver([this] {
    SleepMs(100);
    server_->Close();
  });
  std::uint8_t buffer[16];
  std::size_t n = 0;
  const std::uint64_t start = TickCountMs();
  // These checks do not abort the test, so join is always reached; destroying a thread that is
  // still joinable would end the program.
  EXPECT_EQ(client_->Read(buffer, sizeof buffer, &n, kLongWaitMs), PipeStatus::Closed);
  EXPECT_LT(TickCountMs() - start, kPromptMs);
  leaver.join();
  // Here the peer left before the wait began, and the answer must be the same.
  EXPECT_EQ(client_->Wait(kLongWaitMs), PipeStatus::Closed);
  EXPECT_TRUE(client_->PeerGone());
}

TEST_F(PipeTest, EmptyMessageIsAMessageAndNotTheClientLeaving) {
  // The library never writes one; a raw client of the same user can.
  client_.reset();
  server_.reset();
  std::string error;
  server_ = PipeServer::Create(path_, &error);
  ASSERT_NE(server_, nullptr) << error;
  // This socket type keeps message boundaries, so a send of 0 bytes arrives as a message of its
  // own.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(server_->Accept(kWaitMs), PipeStatus::Ok);

  const std::uint8_t serial[] = {'S', 'E', 'R', 0};
  ASSERT_EQ(send(fd, serial, 0, 0), 0);
  ASSERT_EQ(send(fd, serial, sizeof serial, 0), static_cast<ssize_t>(sizeof serial));
  std::uint8_t buffer[PipeServer::kInMessageMax];
  // Starts at 99 so that a length of 0 must have come from the read.
  std::size_t length = 99;
  ASSERT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Ok);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Ok);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(serial, serial + sizeof serial));

  // Once the client has gone, an empty message it sent last cannot be told
  // from its departure; either way the departure is what counts.
  ASSERT_EQ(send(fd, serial, 0, 0), 0);
  close(fd);
  EXPECT_EQ(server_->ReadMessage(buffer, sizeof buffer, &length, kWaitMs), PipeStatus::Closed);
}

TEST_F(PipeTest, ClientKnowsWhereTheNextMessageEnds) {
  const Bytes block(300, 1), notice(8, 2), tail(5, 3);
  for (const Bytes* m : {&block, &notice, &tail}) {
    ASSERT_EQ(server_->Write(m->data(), m->size()), PipeStatus::Ok);
  }
  // 300 + 8 + 5 bytes.
  ASSERT_EQ(AwaitAvailable(313), 313u);
  EXPECT_EQ(client_->NextMessageBytes(), 300u);
  std::uint8_t buffer[400];
  std::size_t n = 0;
  ASSERT_EQ(client_->Read(buffer, 100, &n, 0), PipeStatus::Ok);
  EXPECT_EQ(client_->NextMessageBytes(), 200u) << "what is left of the first";
  ASSERT_EQ(client_->Read(buffer, 200, &n, 0), PipeStatus::Ok);
  EXPECT_EQ(client_->NextMessageBytes(), 8u);
  EXPECT_EQ(client_->Peek(buffer, 10), 10u) << "across the boundary";
  EXPECT_EQ(Bytes(buffer, buffer + 10), (Bytes{2, 2, 2, 2, 2, 2, 2, 2, 3, 3}));
  EXPECT_EQ(client_->Available(), 13u) << "peeking removes nothing";
  // Takes all 8 bytes of the second message and 2 of the third, leaving 3.
  ASSERT_EQ(client_->Read(buffer, 10, &n, 0), PipeStatus::Ok);
  EXPECT_EQ(client_->NextMessageBytes(), 3u);
  ASSERT_EQ(client_->Read(buffer, 10, &n, 0), PipeStatus::Ok);
  EXPECT_EQ(client_->NextMessageBytes(), 0u);
}

TEST(PipeServerAlone, NobodyThereIsRefusedAndOversizeMessagesAreRejected) {
  PipeStatus status;
  EXPECT_EQ(PipeClient::Connect(test::RuntimeDir() + "/nobody-here", &status), nullptr);
  EXPECT_EQ(status, PipeStatus::Refused);
  // 200 characters do not fit a Unix socket address, hence Failed rather than Refused.
  EXPECT_EQ(PipeClient::Connect(std::string(200, 'x'), &status), nullptr);
  EXPECT_EQ(status, PipeStatus::Failed);

  std::string error;
  auto server = PipeServer::Create(test::RuntimeDir() + "/oversize", &error);
  ASSERT_NE(server, nullptr) << error;
  auto client = PipeClient::Connect(test::RuntimeDir() + "/oversize", &status);
  ASSERT_NE(client, nullptr);
  // One byte over the largest message the server takes; an empty write is turned down in the same
  // way.
  const Bytes big(PipeServer::kInMessageMax + 1);
  EXPECT_EQ(client->Write(big.data(), big.size()), PipeStatus::Failed);
  EXPECT_EQ(client->Write(big.data(), 0), PipeStatus::Failed);
}

TEST(PipeServerAlone, RefusesAClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  // A folder the other user can reach, so that only the credential check stands
  // in the way (the runtime folder itself is closed to others).
  char pattern[] = "/tmp/kvpipe-open-XXXXXX";
  // Writes the chosen name into the array, which is why it cannot be a string literal.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // mkdtemp creates the folder for its owner only.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/pipe";
  std::string error;
  auto server = PipeServer::Create(path, &error);
  ASSERT_NE(server, nullptr) << error;
  // Connecting to a Unix socket needs write permission on its file.
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after setuid the process may no longer change it.
    // Exit code 3 means the switch failed, 4 that the client was not refused. _exit keeps the
    // child from running the parent's test cleanup.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    PipeStatus status;
    auto client = PipeClient::Connect(path, &status);
    // Connect refuses a server of another user, too.
    _exit(client == nullptr && status == PipeStatus::Refused ? 0 : 4);
  }
  int status = 0;
  // The foreign client must not count as accepted, so the call runs to its limit.
  EXPECT_EQ(server->Accept(1000), PipeStatus::TimedOut);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Our own user is still welcome afterwards.
  PipeStatus clientStatus;
  auto client = PipeClient::Connect(path, &clientStatus);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(server->Accept(kWaitMs), PipeStatus::Ok);
  // rmdir takes only an empty folder, so the server that put its socket there goes first.
  server.reset();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kv::platform

// The pipe between the library and one data pump: a local socket in the
// runtime folder, private to the user who runs both ends.
//
// What both ends rely on:
// - Every Write of the client reaches the server as one whole message (4 or 16
//   bytes), and ReadMessage returns exactly one message.
// - The client reads the server's replies as a byte stream, in pieces of any size.
// - Available() tells how many bytes can be read at once, without removing any.
// - The client may ask how long the message at its read position is
//   (NextMessageBytes), so that a message of a distinct length can carry a
//   notice inside a stream of equal-sized blocks.
// - A message of zero bytes is a message, never the peer's departure.
// - Every wait ends at once when the peer has gone.
// - Flush() returns once the peer has read everything written so far.
// - The server can have about 1 MiB written and not yet read without blocking.
// - Only a process of the same user may connect; others are refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {

// A byte buffer of a size fixed when it is made, left unfilled: its pages cost
// memory only once bytes are put in them (a pipe whose peer keeps up never
// touches most of its ring).
class ByteBuffer {
 public:
  void resize(std::size_t size) {
    bytes_.reset(new std::uint8_t[size]);
    size_ = size;
  }
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return bytes_.get(); }
  std::uint8_t& operator[](std::size_t at) { return bytes_[at]; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

enum class PipeStatus {
  Ok,
  TimedOut,  // nothing happened within the time-out
  Closed,    // the peer has gone
  Refused,   // no server there, or a peer of another user
  Failed,    // a system call failed (path too long, no resources)
};

// The pump's end.
class PipeServer {
 public:
  // Bytes of reply data that may be written ahead of the client's reads.
  static constexpr std::size_t kOutBufferBytes = 1 << 20;
  // Largest message the client may write.
  static constexpr std::size_t kInMessageMax = 64;

  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipe at `path` (a stale one there is replaced). All buffers are
  // allocated here, none later. `socketBytes` is the kernel buffer asked for;
  // whatever the kernel does not grant, the pipe's own buffer makes up.
  static std::unique_ptr<PipeServer> Create(const std::string& path, std::string* error,
                                            std::size_t socketBytes = kOutBufferBytes);

  // Waits up to timeoutMs for the one client. A connecting process of another
  // user is turned away and waiting goes on. Ok once a client is connected
  // (also when it already was).
  PipeStatus Accept(int timeoutMs);

  // Reads one whole message into `buffer`. Waits at most timeoutMs (a negative
  // time-out waits until a message or the peer's departure). A message longer
  // than `capacity` is cut to it. Stores the message's length in *length; an
  // empty message is Ok with length 0.
  PipeStatus ReadMessage(std::uint8_t* buffer, std::size_t capacity, std::size_t* length,
                         int timeoutMs);

  // True when a message from the client is waiting. Never blocks; it also moves
  // buffered reply data on to the socket.
  bool MessageWaiting();

  // Queues `count` reply bytes for the client; they are read in order. Never
  // blocks: what the socket cannot take is kept in the pipe's own buffer.
  // Closed when the client has gone, Failed when the buffer is full.
  PipeStatus Write(const std::uint8_t* data, std::size_t count);

  // Waits until the client has read every byte written so far, at most
  // timeoutMs (negative: until then or the client's departure).
  PipeStatus Flush(int timeoutMs);

  // Waits until `count` more bytes may be written without passing
  // kOutBufferBytes unread (Ok), a message from the client is waiting (Ok, if
  // `messageEndsWait`), or the client has gone (Closed); TimedOut after
  // timeoutMs. Sleeps in the meantime.
  PipeStatus WaitForRoom(std::size_t count, int timeoutMs, bool messageEndsWait);

  // The descriptor that polls readable when a message is waiting or the client
  // has gone; -1 without a client. For waits that also watch other sources.
  int PollFd() const { return fd_; }

  // Bytes written and not yet read by the client.
  std::size_t Unread();

  // True when `count` more bytes may be written without passing
  // kOutBufferBytes unread; also moves buffered reply data on to the socket.
  // Asks the socket what is unread only when what was sent since it last
  // asked might have filled it, so that a relay that the client keeps up with
  // makes no system call here.
  bool HasRoomFor(std::size_t count);

  // Drops the client and removes the socket file.
  void Close();

  // Process id of the connected client, from the socket's credentials; 0
  // without one.
  pid_t ClientProcess() const;

 private:
  PipeServer() = default;
  bool PushPending();
  // What the socket held unread when last asked, and payload sent since. Their
  // sum only grows until the next look: the client's reads since are not
  // taken off (so room is never seen where there is none for long), nor is
  // the socket's overhead on what was sent since added (the pipe's own buffer
  // takes what the socket will not).
  std::size_t socketUnreadSeen_ = 0;
  std::size_t sentSinceLook_ = 0;

  std::string path_;
  std::size_t socketBytes_ = kOutBufferBytes;
  int listenFd_ = -1;
  int fd_ = -1;
  // Replies the socket could not take yet: a byte ring of messages, each with a
  // 4-byte length in front.
  ByteBuffer pending_;
  std::size_t pendingHead_ = 0;
  std::size_t pendingBytes_ = 0;
};

// The library's end.
class PipeClient {
 public:
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Connects to the pipe at `path` once. Refused when nobody serves it or the
  // server runs as another user.
  static std::unique_ptr<PipeClient> Connect(const std::string& path, PipeStatus* status);

  // Sends one message (at most PipeServer::kInMessageMax bytes).
  PipeStatus Write(const std::uint8_t* data, std::size_t count);

  // Bytes that a Read would deliver at once. Never blocks.
  std::size_t Available();

  // Reads up to `capacity` bytes, waiting at most timeoutMs for the first one
  // (0: do not wait; negative: no limit). Stores the count in *read. Closed at
  // once when nothing is left to read and the server has gone.
  PipeStatus Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* read, int timeoutMs);

  // Waits at most timeoutMs until something can be read: Ok, TimedOut, or
  // Closed at once when the server has gone and everything it wrote was read.
  PipeStatus Wait(int timeoutMs);

  // Bytes left of the message at the read position (0: nothing waiting). Never blocks.
  std::size_t NextMessageBytes();

  // Copies up to `capacity` waiting bytes without removing them; returns how many.
  std::size_t Peek(std::uint8_t* buffer, std::size_t capacity);

  // Waits until the server has read every message written so far, at most timeoutMs.
  PipeStatus Flush(int timeoutMs);

  // True once the server has gone and everything it wrote has been read.
  bool PeerGone();

  void Close();

 private:
  PipeClient() = default;
  bool Fill();
  void Consume(std::size_t count);

  int fd_ = -1;
  bool peerGone_ = false;
  // Reply bytes already taken from the socket and not yet delivered.
  ByteBuffer stash_;
  std::size_t stashHead_ = 0;
  std::size_t stashBytes_ = 0;
  // The lengths of the messages in the stash, oldest first; the first one
  // counts only what is left of it.
  std::vector<std::uint32_t> lengths_;
  std::size_t lengthsHead_ = 0;
  std::size_t lengthsCount_ = 0;
};

}  // namespace kv::platform

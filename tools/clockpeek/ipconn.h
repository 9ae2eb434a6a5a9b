// UDPXCVR: one connected IPv4 datagram socket with its own progress and error
// reporting, written to be derived from. It opens itself on first use, so a
// caller normally just calls connectTo, sendBlock and receiveBlock.
//
// Every report goes through message(level, ...) and then show(level, text):
// level 1 information, 3 progress (host names and addresses), 5 error. The base
// show prints every level on standard output; derive and override it to filter,
// redirect or record the reports.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kv::tools {

// Report levels of UDPXCVR::message.
enum MessageLevel : int {
  kLevelInfo = 1,
  kLevelProgress = 3,
  kLevelError = 5,
};

class UDPXCVR {
 public:
  // Size of the host-name and remote-address texts, terminator included.
  static constexpr int kTextSize = 1024;
  // Size of the formatting buffer of message and sendText, terminator included.
  static constexpr int kFormatSize = 4096;
  // A would-block send is retried this often, kSendRetryPauseMs apart.
  static constexpr int kSendRetries = 300;
  static constexpr int kSendRetryPauseMs = 10;

  // localPort: the port to bind to, 0 for any.
  explicit UDPXCVR(int localPort);
  UDPXCVR(const UDPXCVR&) = delete;
  UDPXCVR& operator=(const UDPXCVR&) = delete;

  // Calls close.
  virtual ~UDPXCVR();

  // Clears the open flag and closes the socket; ends the socket-layer session.
  virtual void close();

  // Starts the socket layer, names this host, creates the socket and binds it
  // to any local address and the local port. Returns 1, or 0 when it fails or
  // when a session is already started (an earlier open, failed or not, that
  // close has not ended).
  virtual int open();

  // Writes the system's text for error `code` (0: this thread's last error)
  // into `buffer`, at most size - 1 characters and zero-filled, and remembers
  // the code for lastError. Returns buffer.
  virtual char* errorText(char* buffer, int size, int code);

  // Output hook: the base prints "text\n" on standard output at every level.
  virtual void show(int level, const char* text);

  // Formats (at most kFormatSize - 1 characters), removes trailing white space
  // except a first character, and passes the text to show.
  virtual void message(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Two values kept for the application; the setters return the previous value.
  virtual int appValue1();
  virtual int setAppValue1(int value);
  virtual int appValue2();
  virtual int setAppValue2(int value);

  // Blocking mode (flag nonzero) or non-blocking mode (flag 0). Opens first;
  // returns 0 if that fails, else the socket call's result (0 on success).
  virtual int setBlocking(int flag);

  // Receive time-out in milliseconds (0: wait for ever). Opens first; returns 0
  // if that fails, else the socket call's result (0 on success).
  virtual int setReceiveTimeout(int milliseconds);

  virtual int isOpen();

  // The code errorText last turned into text.
  virtual int lastError();

  // The socket, opening first; -1 if that fails.
  virtual int handle();

  // Called between the retries of a would-block send; the base does nothing.
  virtual void idle();

  // Opens if needed and connects to `address`: a host name or dotted IPv4
  // address, optionally followed by ":port" (1 to 65535), which then replaces
  // `port`. Only the first kTextSize - 1 characters of address are used; the
  // port is the text after their last colon and the host ends at their first.
  // Returns 1, or 0 after a level-5 message.
  virtual int connectTo(const char* address, int port);

  // Sends `length` bytes, retrying a would-block send. Returns 1, or 0 after a
  // level-5 message (or without one when not open, data is null or length 0).
  virtual int sendBlock(const void* data, int length);

  // Formats (at most kFormatSize - 1 characters) and sends the text without its
  // terminator. Returns what sendBlock returns, or 0 when not open.
  virtual int sendText(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // One datagram into `buffer` (a longer one is cut at `size` bytes): its byte
  // count, or -1 on an error or when the receive time-out passes. 0 without any
  // system call when not open or size is not positive.
  virtual int receiveBlock(void* buffer, int size);

 protected:
  int socketHandle;
  int openFlag;
  int blockingFlag;
  int localPort;
  sockaddr_in remoteAddress;
  char localHostName[kTextSize];
  char remoteText[kTextSize];
  int socketsStarted;
  int lastErrorCode;
  // Named apart from their accessors.
  int appValue1_;
  int appValue2_;
};

}  // namespace kv::tools

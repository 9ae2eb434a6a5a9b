/*
 * Runs one IPv4 datagram socket from opening to closing, with text reports on the way. connectTo,
 * handle and the socket-option setters open the socket on first use, while sending and receiving
 * refuse until it is open. openFlag tells whether the socket may be used; socketsStarted marks a
 * session that only close ends, so after a failed open the next attempt needs a close first.
 * Reports are formatted by message and handed to show, and a derived class can override either.
 */
#include "tools/clockpeek/ipconn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kv::tools {
namespace {

// Buffer for the system's error texts in reports.
constexpr int kErrorTextSize = 256;
// Text used when the system has no message for a code.
constexpr char kNoErrorText[] = "Hosed";

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer);
// these pick the text out of either.
[[maybe_unused]] const char* ErrorTextOf(char* result, char* /*scratch*/) { return result; }
// A nonzero result means the buffer holds no dependable text; the null makes errorText fall back
// to kNoErrorText.
[[maybe_unused]] const char* ErrorTextOf(int result, char* scratch) { return result == 0 ? scratch : nullptr; }

// The socket layer here is the kernel's; its version is the kernel release's
// first two numbers and its description names the interface and the C library.
void SocketLayerVersion(int* major, int* minor, std::string* description) {
  *major = 0;
  *minor = 0;
  std::string kernel = "Linux";
  utsname names{};
  if (uname(&names) == 0) {
    // A release such as "6.8.0-generic" gives 6 and 8. If uname fails, both numbers stay 0 and the
    // description says just "Linux".
    std::sscanf(names.release, "%d.%d", major, minor);
    kernel = std::string(names.sysname) + " " + names.release;
  }
  *description = "BSD sockets, " + kernel;
#if defined(__GLIBC__)
  *description += ", glibc ";
  *description += gnu_get_libc_version();
#endif
}

// The port text after the colon of an address: a decimal number from 1 to
// 65535 and nothing else. atoi would turn "99999" into a different port and
// "abc" into 0.
bool ParsePortText(const char* text, int* port) {
  constexpr int kMaxDigits = 5;
  int value = 0;
  int digits = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Leading zeros count as digits, so "00123" is 123 but "000123" is refused. Stopping at five
    // digits keeps value at 99999 or less, well inside an int.
    if (!std::isdigit(static_cast<unsigned char>(*c)) || ++digits > kMaxDigits) return false;
    value = value * 10 + (*c - '0');
  }
  // An empty text, as after "host:", fails here. The caller's port is written only after this
  // check, so a refused text leaves it unchanged.
  if (digits == 0 || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool IsValidPort(int port) { return port >= 1 && port <= 65535; }

// First IPv4 address of `name`, or the resolver's failure code.
int ResolveIPv4(const char* name, in_addr* address) {
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) return result;
  if (found == nullptr || found->ai_addr == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return EAI_NONAME;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  // The address has been copied out by now; found must not be used after this call.
  freeaddrinfo(found);
  return 0;
}

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "?";
  return text;
}

}  // namespace

UDPXCVR::UDPXCVR(int port)
    : socketHandle(-1),
      openFlag(0),
      blockingFlag(0),
      localPort(port),
      remoteAddress{},
      localHostName{},
      remoteText{},
      socketsStarted(0),
      lastErrorCode(0),
      appValue1_(0),
      appValue2_(0) {}

// Inside a destructor the virtual call reaches this class's close, not an override. A derived
// class with its own clean-up has to run it from its own destructor.
UDPXCVR::~UDPXCVR() { close(); }

void UDPXCVR::close() {
  openFlag = 0;
  if (socketHandle != -1) {
    ::close(socketHandle);
    // Resetting the handle keeps a second close, such as the destructor's, from closing a
    // descriptor number that may since belong to something else.
    socketHandle = -1;
  }
  // No socket-layer session to end on this system: only the flag.
  socketsStarted = 0;
}

int UDPXCVR::open() {
  if (socketsStarted || openFlag) return 0;
  // The socket layer needs no start-up here; the flag still marks the session
  // so that a failed open is not retried before close.
  socketsStarted = 1;

  if (gethostname(localHostName, kTextSize - 1) != 0) {
    message(kLevelError, "Local hostname unobtainable");
    return 0;
  }
  // gethostname need not terminate a name it had to cut, so the last byte is set here.
  localHostName[kTextSize - 1] = '\0';

  in_addr localAddress{};
  // The address serves only the progress report, yet a host name that does not resolve ends the
  // open before a socket is created.
  if (ResolveIPv4(localHostName, &localAddress) != 0) {
    message(kLevelError, "Couldn't resolve local host name %s", localHostName);
    return 0;
  }
  const std::string localDotted = DottedText(localAddress);

  int major = 0;
  int minor = 0;
  std::string description;
  SocketLayerVersion(&major, &minor, &description);
  message(kLevelInfo, "Using Linux Sockets V%d.%d (%s)", major, minor, description.c_str());
  message(kLevelProgress, "Initializing host %s, address %s", localHostName,
          localDotted.c_str());

  char error[kErrorTextSize];
  socketHandle = socket(AF_INET, SOCK_DGRAM, 0);
  if (socketHandle == -1) {
    message(kLevelError, "Error: invalid socket (%s)", errorText(error, sizeof error, 0));
    return 0;
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<std::uint16_t>(localPort));
  // After a failed bind the descriptor stays in socketHandle until close releases it.
  if (bind(socketHandle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    message(kLevelError, "bind() failed: %s", errorText(error, sizeof error, 0));
    return 0;
  }
  // The flag must be set before setBlocking, which otherwise calls open again; that call would
  // return 0 because the session is already started, and the mode would never be applied.
  openFlag = 1;
  setBlocking(1);
  return 1;
}

char* UDPXCVR::errorText(char* buffer, int size, int code) {
  // With code 0, errno must still be that of the failed call, so call this before anything else
  // that can change it.
  if (code == 0) code = errno;
  lastErrorCode = code;
  char scratch[kErrorTextSize] = {};
  const char* text = ErrorTextOf(strerror_r(code, scratch, sizeof scratch), scratch);
  if (text == nullptr) text = kNoErrorText;
  if (buffer != nullptr && size > 0) {
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    // Copying at most size - 1 characters into the zeroed buffer leaves a terminator even when the
    // text is cut.
    std::strncpy(buffer, text, static_cast<std::size_t>(size) - 1);
  }
  return buffer;
}

void UDPXCVR::show(int /*level*/, const char* text) { std::printf("%s\n", text); }

void UDPXCVR::message(int level, const char* format, ...) {
  char text[kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  // Walk back over trailing white space, never past the first character (and
  // not at all in an empty text, which has no last character).
  std::size_t last = std::strlen(text);
  if (last > 0) {
    --last;
    while (last > 0 && std::isspace(static_cast<unsigned char>(text[last]))) {
      text[last] = '\0';
      --last;
    }
  }
  show(level, text);
}

int UDPXCVR::appValue1() { return appValue1_; }

int UDPXCVR::setAppValue1(int value) {
  const int previous = appValue1_;
  appValue1_ = value;
  return previous;
}

int UDPXCVR::appValue2() { return appValue2_; }

int UDPXCVR::setAppValue2(int value) {
  const int previous = appValue2_;
  appValue2_ = value;
  return previous;
}

int UDPXCVR::setBlocking(int flag) {
  if (!openFlag && !open()) return 0;
  blockingFlag = flag;
  // FIONBIO takes nonzero for non-blocking, the reverse of flag.
  int nonBlocking = flag ? 0 : 1;
  return ioctl(socketHandle, FIONBIO, &nonBlocking);
}

int UDPXCVR::setReceiveTimeout(int milliseconds) {
  if (!openFlag && !open()) return 0;
  timeval timeout{};
  timeout.tv_sec = milliseconds / 1000;
  // The remainder becomes microseconds: 2500 ms is 2 s and 500000 us.
  timeout.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(socketHandle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

int UDPXCVR::isOpen() { return openFlag; }

int UDPXCVR::lastError() { return lastErrorCode; }

int UDPXCVR::handle() {
  if (!openFlag && !open()) return -1;
  return socketHandle;
}

void UDPXCVR::idle() {}

int UDPXCVR::connectTo(const char* address, int port) {
  if (!openFlag && !open()) return 0;

  char host[kTextSize];
  std::snprintf(host, sizeof host, "%s", address);
  // "pool.ntp.org:123" is cut at the colon into the host and port 123. Without a colon the port
  // argument is used and checked in the else branch.
  if (char* lastColon = std::strrchr(host, ':')) {
    *lastColon = '\0';
    const char* portText = lastColon + 1;
    if (!ParsePortText(portText, &port)) {
      message(kLevelError, "Invalid port '%s': a number from 1 to 65535 expected", portText);
      return 0;
    }
    if (char* firstColon = std::strchr(host, ':')) *firstColon = '\0';
  } else if (!IsValidPort(port)) {
    message(kLevelError, "Invalid port %d: a number from 1 to 65535 expected", port);
    return 0;
  }

  std::memset(&remoteAddress, 0, sizeof remoteAddress);
  remoteAddress.sin_family = AF_INET;
  remoteAddress.sin_port = htons(static_cast<std::uint16_t>(port));
  // Numeric addresses are taken directly; only other texts go to the resolver, which may have to
  // ask the network.
  if (inet_aton(host, &remoteAddress.sin_addr) == 0) {
    const int code = ResolveIPv4(host, &remoteAddress.sin_addr);
    if (code != 0) {
      message(kLevelError, "Host '%s' not found (code %d)", host, code);
      return 0;
    }
  }

  const std::string dotted = DottedText(remoteAddress.sin_addr);
  message(kLevelProgress, "UDP remote address: %s:%d", dotted.c_str(), port);
  std::snprintf(remoteText, sizeof remoteText, "%s:%d", dotted.c_str(), port);

  // Connecting a datagram socket sends nothing. It fixes the peer, so send and recv need no
  // address and the kernel passes on only datagrams from that peer.
  if (connect(socketHandle, reinterpret_cast<const sockaddr*>(&remoteAddress),
              sizeof remoteAddress) != 0) {
    char error[kErrorTextSize];
    message(kLevelError, "UDP address association failed: %s", errorText(error, sizeof error, 0));
    return 0;
  }
  return 1;
}

int UDPXCVR::sendBlock(const void* data, int length) {
  if (!openFlag || data == nullptr || length <= 0) return 0;

  const char* next = static_cast<const char*>(data);
  std::size_t remaining = static_cast<std::size_t>(length);
  int retries = 0;
  for (;;) {
    const ssize_t sent = send(socketHandle, next, remaining, 0);
    if (sent < 0) {
      // errno is saved at once, before a later call can change it.
      const int code = errno;
      if (code != EAGAIN && code != EWOULDBLOCK) {
        char error[kErrorTextSize];
        message(kLevelError, "sendto() failed: %s", errorText(error, sizeof error, code));
        return 0;
      }
    } else {
      remaining -= static_cast<std::size_t>(sent);
      if (remaining == 0) break;
      next += sent;
    }
    // Counts would-block results and short sends alike. The 300th ends the loop without a pause,
    // so a send that stays blocked gives up after 299 pauses of 10 ms, about 3 s.
    if (++retries >= kSendRetries) break;
    idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetryPauseMs));
  }

  if (retries >= kSendRetries) {
    message(kLevelError, "sendto() failed with WSAEWOULDBLOCK, %d retries exhausted",
            kSendRetries);
    // Later sends and receives now return 0 at once. As socketsStarted is still set, open refuses
    // too until close has been called.
    openFlag = 0;
    return 0;
  }
  if (retries > 0) {
    message(kLevelInfo, "sendto() returned WSAEWOULDBLOCK (succeeded after %d of %d retries)",
            retries, kSendRetries);
  }
  return 1;
}

int UDPXCVR::sendText(const char* format, ...) {
  if (!openFlag) return 0;
  char text[kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A format that yields an empty text has length 0, which sendBlock turns down with 0.
  return sendBlock(text, static_cast<int>(std::strlen(text)));
}

int UDPXCVR::receiveBlock(void* buffer, int size) {
  if (!openFlag || size <= 0) return 0;
  // An empty datagram also gives 0, so 0 alone does not tell that the socket is closed.
  return static_cast<int>(recv(socketHandle, buffer, static_cast<std::size_t>(size), 0));
}

}  // namespace kv::tools

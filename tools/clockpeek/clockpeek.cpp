// clockpeek: asks one network time server for the time with a single SNTP
// request and prints the server's transmit time as a local date and time.
//   clockpeek [host[:port]]
// Exit status 0 on success, 1 on any failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/clockpeek/clockpeek_settings.h"
#include "tools/clockpeek/ipconn.h"
#include "tools/clockpeek/timeutil.h"

namespace kv::tools {
namespace {

// The address as given, at most kAddressSize - 1 characters of it.
constexpr int kAddressSize = 260;
// Shorter arguments are taken for a request for help.
constexpr int kMinAddressLength = 3;

constexpr int kRequestSize = 48;
constexpr int kReplyBufferSize = 1024;
// The reply's transmit timestamp: 4 bytes of seconds, 4 of fraction.
constexpr int kTransmitTimestampOffset = 40;
constexpr int kResultSize = 512;

void PrintUsage() {
  std::printf("Usage:\n");
  std::printf("         clockpeek <address>\n\n");
  std::printf("Examples:\n");
  std::printf("         clockpeek time.nist.gov\n");
  std::printf("                              Asks time.nist.gov for the current time\n");
  std::printf("         clockpeek pool.ntp.org\n");
  std::printf("                              Lets the NTP pool select an appropriate server\n");
  std::printf("\n");
  std::printf("Default with no arguments = %s\n", kDefaultTimeServer);
}

// A client request: leap indicator 3 (unsynchronised), version 4, mode 3
// (client), stratum 0, poll 2^6 s, precision 2^-20 s, and our reference id.
void BuildRequest(std::uint8_t request[kRequestSize]) {
  std::memset(request, 0, kRequestSize);
  request[0] = 0xE3;
  request[1] = 0;
  request[2] = 6;
  request[3] = 0xEC;
  std::memcpy(request + 12, "1N14", 4);
}

int Run(int argc, char** argv) {
  char address[kAddressSize];
  std::snprintf(address, sizeof address, "%s", argc > 1 ? argv[1] : kDefaultTimeServer);
  if (std::strlen(address) < kMinAddressLength) {
    PrintUsage();
    return EXIT_FAILURE;
  }

  UDPXCVR server(0);
  if (!server.connectTo(address, kNtpPort)) return EXIT_FAILURE;
  server.setReceiveTimeout(kReplyTimeoutMs);

  std::printf("\nQuerying %s ...\n", address);
  std::uint8_t request[kRequestSize];
  BuildRequest(request);
  if (!server.sendBlock(request, kRequestSize)) return EXIT_FAILURE;

  std::uint8_t reply[kReplyBufferSize] = {};
  const int received = server.receiveBlock(reply, kReplyBufferSize);
  if (received < kRequestSize) {
    std::printf("Error: NTP.read_block() returned %d, expected at least %d bytes\n", received,
                kRequestSize);
    return EXIT_FAILURE;
  }

  char result[kResultSize];
  dateTimeText(result, kResultSize, ntpToMicroseconds(reply + kTransmitTimestampOffset));
  std::printf("Result: %s\n", result);
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace kv::tools

int main(int argc, char** argv) { return kv::tools::Run(argc, argv); }

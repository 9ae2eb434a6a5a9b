// clockpeek's settings.
#pragma once

namespace kv::tools {

// The server asked when the command line names none: the public NTP pool,
// whose name resolves to a server near the asker.
constexpr char kDefaultTimeServer[] = "pool.ntp.org";

// Well-known SNTP port, used unless the address ends in ":port".
constexpr int kNtpPort = 123;

// How long clockpeek waits for the reply before it gives up.
constexpr int kReplyTimeoutMs = 3000;

}  // namespace kv::tools

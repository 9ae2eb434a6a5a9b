// A fake pump's side of the receiver's stepped captures ('N', 'B'): one packet
// of 512 pairs per step, as one long reply, optionally in odd pieces or with a
// pause in the middle (a packet that comes late).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "link/fake_pump.h"
#include "platform/clock.h"
#include "protocol/data_format.h"
#include "protocol/pipe_protocol.h"

namespace kv::test {

using PairAt = std::function<void(int packet, int pair, int* i, int* q)>;

inline Bytes MakePacket(int k, const PairAt& pairAt) {
  Bytes bytes;
  for (int t = 0; t < protocol::kCaptureUnitPairs; ++t) {
    int i = 0, q = 0;
    pairAt(k, t, &i, &q);
    for (int v : {i, q}) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  return bytes;
}

struct SteppedReplyShape {
  std::size_t piece = protocol::kCaptureUnitBytes;  // bytes per pipe write
  int pauseAfterPackets = -1;                        // -1: no pause
  int pauseMs = 0;                                   // in the first reply only
};

// Answers every SendRead request whose command starts with `letter` with
// replyLength / 2048 packets made by `pairAt`.
inline FakePump::Handler SteppedReplies(std::uint8_t letter, PairAt pairAt,
                                        SteppedReplyShape shape = {}) {
  auto replies = std::make_shared<int>(0);
  return [letter, pairAt, shape, replies](FakePump& pump, const Bytes& message) {
    protocol::PipeRequest request;
    if (protocol::ParsePipeRequest(message.data(), message.size(), &request) !=
            protocol::ParseStatus::Ok ||
        request.opcode != protocol::Opcode::SendRead || CommandOf(message).empty() ||
        CommandOf(message)[0] != letter) {
      return;
    }
    const int packets = static_cast<int>(request.replyLength / protocol::kCaptureUnitBytes);
    const bool first = (*replies)++ == 0;
    Bytes all;
    for (int k = 0; k < packets; ++k) {
      if (first && k == shape.pauseAfterPackets) {
        pump.Reply(all);
        all.clear();
        platform::SleepMs(shape.pauseMs);
      }
      const Bytes packet = MakePacket(k, pairAt);
      all.insert(all.end(), packet.begin(), packet.end());
    }
    for (std::size_t at = 0; at < all.size(); at += shape.piece) {
      pump.Reply(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + shape.piece))));
      if (shape.piece < protocol::kCaptureUnitBytes) platform::SleepMs(1);
    }
  };
}

// A complex tone of `amplitude` on bin `bin` of a 256-point grid in pairs 256
// to 511; pairs 0 to 255 hold a much stronger one that must not count.
inline void TailTone(double amplitude, int bin, int t, int* i, int* q) {
  constexpr double kTwoPi = 6.283185307179586;
  const bool tail = t >= 256;
  const double a = tail ? amplitude : 30000.0;
  const double phase = kTwoPi * (tail ? bin : 7) * t / 256.0;
  *i = static_cast<int>(std::lround(a * std::cos(phase)));
  *q = static_cast<int>(std::lround(a * std::sin(phase)));
}

}  // namespace kv::test

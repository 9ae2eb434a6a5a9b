// The formats of the sample data the receiver sends on its data interface,
// shared by the library, the pump and the virtual receiver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::protocol {

// One I/Q pair: I then Q, each 16-bit little-endian two's complement.
constexpr std::size_t kPairBytes = 4;

// Captures come in units of 512 pairs.
constexpr int kCaptureUnitPairs = 512;
constexpr std::size_t kCaptureUnitBytes = kCaptureUnitPairs * kPairBytes;

// A stream delivers blocks of 4096 pairs.
constexpr int kStreamBlockPairs = 4096;
constexpr std::size_t kStreamBlockBytes = kStreamBlockPairs * kPairBytes;

// Every header is 4 bytes.
constexpr std::size_t kHeaderBytes = 4;
// Before the pairs of an 'S' capture.
constexpr std::uint8_t kCaptureHeader[kHeaderBytes] = {0xA5, 0x5A, 0xF0, 0x0F};
// Before the first block of a 'T' stream.
constexpr std::uint8_t kStreamHeader[kHeaderBytes] = {0xA5, 0x5A, 0x0F, 0xF0};
// A framed capture: these two marks, a segment number, and a length byte n
// announcing (n + 1) capture units.
constexpr std::uint8_t kFramedMark[2] = {0xE1, 0x1E};
constexpr std::size_t kFramedSegmentAt = 2;
constexpr std::size_t kFramedLengthAt = 3;

}  // namespace kv::protocol

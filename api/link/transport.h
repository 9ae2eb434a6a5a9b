// The exchanges between the library and a pump: one request out, replies read
// back with time-outs, sample blocks unpacked into the caller's arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/link/device_table.h"
#include "protocol/data_format.h"
#include "protocol/pipe_protocol.h"
#include "protocol/receiver_commands.h"

namespace kv {

// Pause after every request, so the pump has taken it before the next one.
constexpr int kRequestPauseMs = 6;
// Time-out of ReadReply, the short replies read back from the command interface.
constexpr int kReplyTimeoutMs = 2500;
constexpr std::size_t kDrainPieceBytes = 16384;
constexpr int kMaxCapturePairs = 130560;

// Results of CaptureSamples.
constexpr int kCaptureOk = 0;
constexpr int kCaptureShort = 5;      // fewer bytes than asked for; pipe drained
constexpr int kCaptureBadHeader = 6;  // reply did not start with the capture header; pipe drained
constexpr int kCaptureRefused = 7;    // pair count not a multiple of 512 in 512..130,560; nothing sent

// Results of ReadFramedCapture besides the segment number 0..255.
constexpr int kFramedNoHeader = -1;
constexpr int kFramedRefused = -2;    // the header announces more than the buffer holds
constexpr int kFramedLastPieceShort = -3;

// How long the library waits for a stream's header: as long as the pump may
// take to relay it (its first read, then its idle limit), and a margin.
constexpr int kStreamHeaderTimeoutMs =
    protocol::kDataReadTimeoutMs + protocol::kRelayIdleLimitMs + 250;
// How long a drain waits for more once the pipe has gone quiet, and how long
// it goes on at most (a pump that keeps sending is not waited out).
constexpr int kDrainQuietMs = 50;
constexpr int kDrainLimitMs = 5000;

// True when the record's pipe can be used: started, not closed since, and its
// pump still there.
bool LinkUsable(const DeviceContext& record);

// Frames `command` into a request, writes it and pauses. A request whose
// short reply is read back (SendReadCommand, SendReadTg) first drains the
// pipe, so that the reply is the first thing in it. False when nothing could
// be written (no pipe, or it failed).
bool SendRequest(DeviceContext& record, const protocol::Command& command,
                 protocol::Opcode opcode, std::uint32_t replyLength);

// Waits up to timeoutMs for the first byte, then reads once what is there, up
// to maxBytes. Returns the byte count; 0 on time-out, without a pipe, or at
// once when the pump has gone and everything it wrote has been read.
std::size_t ReadPipe(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes,
                     int timeoutMs);

// ReadPipe with the time-out of short replies.
std::size_t ReadReply(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes);

// Reads exactly `count` bytes, or as many as arrive before a wait for more
// passes timeoutMs. Returns the byte count.
std::size_t ReadExactly(DeviceContext& record, std::uint8_t* destination, std::size_t count,
                        int timeoutMs);

// Discards whatever is in the pipe now; does not wait for more.
void DrainPipe(DeviceContext& record);

// Discards what is in the pipe and what follows, until nothing has come for
// quietMs (or for at most kDrainLimitMs in all, or the pump has gone): for
// the end of a stream, whose last blocks the pump may still be handing over.
void DrainPipeUntilQuiet(DeviceContext& record, int quietMs = kDrainQuietMs);

// Unpacks `pairs` 4-byte pairs (I then Q, 16-bit little-endian) into I and Q.
void UnpackPairs(const std::uint8_t* bytes, int pairs, std::int32_t* i, std::int32_t* q);

// Captures `count` pairs with 'S' (count: 512..130,560, a multiple of 512).
int CaptureSamples(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count);

// Reads one 512-pair packet (1000 ms time-out); returns the bytes read.
std::size_t ReadPairs512(DeviceContext& record, std::int32_t* i, std::int32_t* q);

// Reads the 4-byte stream header into the start of ioBuffer, waiting up to
// kStreamHeaderTimeoutMs. True when it came and is the stream header.
bool ReadStreamHeader(DeviceContext& record);

// Reads one 16,384-byte stream block (250 ms time-out): 0;
// KVAPI_ERR_PACKET_LOST when the pump's gap notice came before it (data were
// lost before this block; the block itself is whole and unpacked); or 104
// when it did not arrive whole (the arrays are then not written).
int ReadStreamBlock(DeviceContext& record, std::int32_t* i, std::int32_t* q);

// Reads one framed capture and unpacks `count` pairs of it. Returns its segment
// number, or a negative code: kFramedNoHeader, kFramedRefused,
// -(256 k + i) when piece i of k arrived short, kFramedLastPieceShort.
int ReadFramedCapture(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count);

}  // namespace kv

// What crosses the pipe between the library and its data pump, and the framing
// of receiver commands. The library, the pump and the virtual receiver all use
// these definitions; nothing else may spell out these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::protocol {

// Request opcodes (byte 0 of a PipeRequest).
enum class Opcode : std::uint8_t {
  SendOnly = 0xF3,         // frame to the command interface, no reply
  SendRead = 0xF5,         // frame, then replyLength bytes from the data interface
  SendReadCommand = 0xF7,  // frame, then one read of the command interface
  SendStream = 0xF9,       // frame, stream header, 16,384-byte blocks until the next message
  SendFramed = 0xFA,       // frame, framed captures until the next message
  SendTg = 0xFB,           // frame to the tracking generator, no reply
  SendReadTg = 0xFD,       // frame to the tracking generator, one read back
};

bool IsOpcode(std::uint8_t byte);

constexpr std::size_t kPipeRequestSize = 16;
constexpr std::size_t kPumpCommandSize = 4;
constexpr std::size_t kFrameOffset = 2;
constexpr std::size_t kFrameCapacity = 10;  // bytes 2..11
constexpr std::size_t kReplyLengthOffset = 12;
constexpr std::size_t kMaxCommandBytes = 5;  // letter and up to four arguments

// SLIP (RFC 1055) bytes.
constexpr std::uint8_t kSlipEnd = 0xC0;
constexpr std::uint8_t kSlipEsc = 0xDB;
constexpr std::uint8_t kSlipEscEnd = 0xDC;
constexpr std::uint8_t kSlipEscEsc = 0xDD;

// Frames `count` plain command bytes into `frame`: escapes, then the terminator.
// Returns the frame length, or 0 when the frame would not fit in `capacity`.
std::size_t FrameCommand(const std::uint8_t* plain, std::size_t count, std::uint8_t* frame,
                         std::size_t capacity);

// Undoes FrameCommand on exactly `length` bytes, which must end with the
// terminator and hold no other one. Returns the number of plain bytes, or -1
// when the frame is malformed or its content does not fit in `capacity`.
int DecodeFrame(const std::uint8_t* frame, std::size_t length, std::uint8_t* plain,
                std::size_t capacity);

// A receiver-side decoder for a byte stream of frames, fed one byte at a time.
class SlipDecoder {
 public:
  static constexpr std::size_t kMaxFrameBytes = 64;

  enum class Event { None, Frame, Malformed };

  // Takes one byte. On Frame, frame()/size() hold the plain bytes until the next
  // call. On Malformed (a bad escape or an overlong frame) the bytes up to the
  // next terminator are dropped; raw()/rawSize() keep what was seen of them.
  Event Push(std::uint8_t byte);

  const std::uint8_t* frame() const { return plain_; }
  std::size_t size() const { return size_; }
  const std::uint8_t* raw() const { return raw_; }
  std::size_t rawSize() const { return rawSize_; }

 private:
  void Restart();

  std::uint8_t plain_[kMaxFrameBytes] = {};
  std::uint8_t raw_[kMaxFrameBytes] = {};
  std::size_t size_ = 0;
  std::size_t rawSize_ = 0;
  bool escaped_ = false;
  bool broken_ = false;
  bool complete_ = false;
};

// The 16-byte request the library writes for every receiver command.
struct PipeRequest {
  Opcode opcode = Opcode::SendOnly;
  std::uint8_t frameLength = 0;
  std::uint8_t frame[kFrameCapacity] = {};
  // As the pump reads it: all four bytes for SendRead, the low three bytes for
  // SendReadCommand, SendFramed and SendReadTg, zero for the other opcodes.
  std::uint32_t replyLength = 0;
};

// Builds the request for `count` (1..5) plain command bytes into `out`. Bytes of
// the frame area after the frame are zero. Returns false (and writes nothing)
// when count is out of range.
bool BuildPipeRequest(Opcode opcode, const std::uint8_t* command, std::size_t count,
                      std::uint32_t replyLength, std::uint8_t out[kPipeRequestSize]);

enum class ParseStatus { Ok, WrongSize, UnknownOpcode, BadFrameLength };

// Reads a message from the pipe as a PipeRequest. Total: a message of any other
// size, an unknown opcode or a frameLength of 0 or beyond byte 11 is reported,
// never read past.
ParseStatus ParsePipeRequest(const std::uint8_t* message, std::size_t length, PipeRequest* out);

// True when a SendOnly frame switches the pump's long-reply mode; `on` says which way.
bool LongReplySwitch(const PipeRequest& request, bool* on);

// 4-byte messages the pump answers itself: three letters and a NUL. The pump
// looks only at the first byte.
namespace pump_command {
constexpr char kSerial[kPumpCommandSize] = {'S', 'E', 'R', '\0'};
constexpr char kTrackingGenerator[kPumpCommandSize] = {'T', 'G', '?', '\0'};
constexpr char kPortReset[kPumpCommandSize] = {'P', 'R', 'E', '\0'};
constexpr char kExit[kPumpCommandSize] = {'X', 'I', 'T', '\0'};
}  // namespace pump_command

constexpr std::size_t kSerialReplySize = 8;
constexpr char kNoTrackingGenerator = 'N';

// Waits of the pump's relay loops that the library must outlast.
// The data interface's read time-out: the longest the pump waits in one read,
// the stream header's first read among them.
constexpr int kDataReadTimeoutMs = 1500;
// A stream or capture loop that has relayed nothing for this long ends by
// itself (after a stream request, this bounds the wait for a late header too).
constexpr int kRelayIdleLimitMs = 250;

// The gap notice: sent by the pump inside a stream, as a message of its own
// right before the first block after data were lost on the data interface (its
// receive queue overflowed because the client read too slowly). The blocks
// around it are whole: the pump drops the broken block and resumes on the
// block grid of the unbroken stream. Layout: kGapNoticeMark, then the number
// of pairs lost, 32-bit little-endian, saturating. A stream block is always a
// message of 16,384 bytes, so a message of kGapNoticeBytes cannot be one.
constexpr std::size_t kGapNoticeBytes = 8;
constexpr std::uint8_t kGapNoticeMark[4] = {0xA5, 0x5A, 0x4C, 0x4F};
// Builds the notice for `lostPairs` pairs into `out`.
void BuildGapNotice(std::uint64_t lostPairs, std::uint8_t out[kGapNoticeBytes]);
// True when `length` bytes at `message` are a gap notice.
bool IsGapNotice(const std::uint8_t* message, std::size_t length);

// The variable of the pump's environment through which the library asks it
// for one receiver by serial number; unset or empty takes the first free one.
constexpr char kWantedSerialVariable[] = "KV_DEVICE_SERIAL";

// Pipe names: the base name and one letter, 'A' for record 0 and so on; the
// pump accepts 'A'..'I'.
constexpr char kPipeBaseName[] = "KVSCNDATA";
constexpr char kFirstPipeLetter = 'A';
constexpr char kLastPipeLetter = 'I';
bool IsPipeLetter(char letter);
// "KVSCNDATA" and the letter: the socket's file name inside the runtime folder.
std::string PipeName(char letter);
// The pump's claim on its pipe letter beside the socket: it names the pump and
// the process the pump serves, and is held locked while the pump runs.
std::string PumpClaimName(char letter);

}  // namespace kv::protocol

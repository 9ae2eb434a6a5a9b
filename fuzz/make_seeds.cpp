// Writes the seed corpus of every fuzz target into <folder>/<target>/, each
// seed made with the system's own encoders (requests, frames, gap notices,
// the virtual receiver's factory table and default scene) or taken from the
// tests' examples. Usage: kv_fuzz_seeds <source>/fuzz/corpus
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/data_format.h"
#include "protocol/pipe_protocol.h"
#include "protocol/receiver_commands.h"
#include "sim/calibration.h"
#include "sim/scene.h"

namespace kv::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace p = protocol;

// The corpus folder. main sets it before it calls the seed functions, because Seed builds each
// path from it.
std::string root;

// The result of mkdir is ignored, so a folder that already exists is fine; when it could not be
// made, WriteFile aborts the run. A second seed of the same name in a target replaces the first.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string folder = root + "/" + target;
  mkdir(folder.c_str(), 0755);
  WriteFile(folder + "/" + name, bytes.data(), bytes.size());
}

// Takes the command as literal bytes. The message is built inside the check, which evaluates its
// condition in every build, so a command the builder refuses stops the run instead of leaving a
// seed of zeros.
Bytes Request(p::Opcode opcode, std::initializer_list<std::uint8_t> command,
              std::uint32_t replyLength) {
  Bytes message(p::kPipeRequestSize);
  const Bytes plain(command);
  KV_FUZZ_CHECK(p::BuildPipeRequest(opcode, plain.data(), plain.size(), replyLength,
                                    message.data()));
  return message;
}

Bytes Request(p::Opcode opcode, const p::Command& command, std::uint32_t replyLength) {
  Bytes message(p::kPipeRequestSize);
  KV_FUZZ_CHECK(p::BuildPipeRequest(opcode, command.bytes, command.count, replyLength,
                                    message.data()));
  return message;
}

// The buffer allows two bytes for each command byte, as if all were escaped, and one more to end
// the frame: 11 for a command of 5. The resize then cuts it to the length FrameCommand returns.
Bytes Frame(std::initializer_list<std::uint8_t> command) {
  const Bytes plain(command);
  Bytes frame(2 * plain.size() + 1);
  frame.resize(p::FrameCommand(plain.data(), plain.size(), frame.data(), frame.size()));
  return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes GapNotice(std::uint64_t lostPairs) {
  Bytes notice(p::kGapNoticeBytes);
  p::BuildGapNotice(lostPairs, notice.data());
  return notice;
}

// Records of the link_reader input (see link_reader_fuzzer.cpp).
Bytes Message(const Bytes& bytes) {
  // The length must fit one byte. A message of 300 bytes would be marked as 44, and the harness
  // would read the other 256 as new records.
  Bytes record = {0, static_cast<std::uint8_t>(bytes.size())};
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}
// The length goes low byte first: 16000 is 0x3E80, stored as 0x80 0x3E. The link harness cuts
// anything above 32 KiB.
Bytes LongMessage(std::size_t length, std::uint8_t fill) {
  return {1, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), fill};
}
// The order must match the cases of RunCall in the link harness, which picks a reader by this
// number modulo 8. kCapture is 7, its default case. Moving an entry would still compile but seed
// another reader.
enum Reader : std::uint8_t {
  kHeader, kBlock, kFramed, kStepped, kDiscard, kPairs512, kDrain, kCapture
};
Bytes Call(Reader reader, std::uint8_t argument = 0) { return {2, reader, argument}; }

// Taking the array by reference fixes its size at compile time, so a header of another length is
// rejected.
Bytes Header(const std::uint8_t (&header)[p::kHeaderBytes]) {
  return Bytes(header, header + p::kHeaderBytes);
}

// Copies the value in the byte order of the machine that runs this tool.
Bytes DoubleBytes(double value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

void ProtocolSeeds() {
  // 16388 is 8 units of 2048 bytes plus the 4 bytes of the header.
  Seed("pipe_request", "capture", Request(p::Opcode::SendRead, p::Capture(8), 16388));
  Seed("pipe_request", "eeprom-read",
       Request(p::Opcode::SendReadCommand, p::EepromRead(0x0010), 4));
  Seed("pipe_request", "long-reply-on",
       Request(p::Opcode::SendOnly, p::TriggerMode(p::kLongReplyOn), 0));
  Seed("pipe_request", "long-reply-off",
       Request(p::Opcode::SendOnly, p::TriggerMode(p::kLongReplyOff), 0));
  // 0xC0 and 0xDB are the bytes that SLIP reserves for the frame end and the escape, so the
  // framing has to escape both.
  Seed("pipe_request", "escaped", Request(p::Opcode::SendFramed, {'X', 0xC0, 0xDB, 2, 0}, 9));
  Seed("pipe_request", "stream", Request(p::Opcode::SendStream, p::Stream(), 0));
  // A bare 4-byte pump command, not a built request. It is shorter than kPipeRequestSize, so it
  // seeds the path where the parser refuses a message.
  Seed("pipe_request", "serial-command", Bytes(p::pump_command::kSerial, p::pump_command::kSerial + 4));

  // {64} is one byte of value 64, since braces list a vector's elements. Parentheses, as in
  // Bytes(70, 'A') below, give a count and a fill value.
  Seed("frame_decode", "eeprom-read", Concat({{64}, Frame({'E', 0xFF, 0x01, 0x10, 0x00})}));
  Seed("frame_decode", "escapes", Concat({{10}, Frame({'L', 0xC0, 0xDB, 0xC0, 0xDB})}));
  Seed("frame_decode", "one-letter", Concat({{2}, Frame({'3'})}));

  Seed("slip_decoder", "frames",
       Concat({Frame({'T'}), Frame({'E', 0xFF, 0x01, 0x10, 0x00}), Frame({'O', 3}),
               Frame({'L', 0xC0, 0xDB, 0x12, 0x34})}));
  // SLIP defines no escape pair 0xDB 0x00. The good frame that follows lets the input go on past
  // the error.
  Seed("slip_decoder", "bad-escape-then-frame", Concat({{'K', 0xDB, 0x00, 0xC0}, Frame({'K', 0})}));
  Seed("slip_decoder", "overlong", Concat({Bytes(70, 'A'), {0xC0}, Frame({'S', 1})}));

  Seed("gap_notice", "one-block", GapNotice(4096));
  // 2^40 does not fit the 32-bit count, so the notice carries 0xFFFFFFFF.
  Seed("gap_notice", "saturated", GapNotice(std::uint64_t{1} << 40));
  Seed("gap_notice", "block", Bytes(8, 0x11));
}

// The link harness writes all messages before it runs the first call, so calls placed between
// messages below still find everything queued. A kFramed argument counts 1024 pairs: 6 asks for
// 6144 pairs, at 4 bytes each 24576 bytes, which is exactly the pieces of 16384 and 8192 that its
// seed holds.
void LinkSeeds() {
  Seed("link_reader", "stream-with-gap",
       Concat({Message(Header(p::kStreamHeader)), LongMessage(p::kStreamBlockBytes, 0x11),
               Message(GapNotice(4096)), LongMessage(p::kStreamBlockBytes, 0x22),
               LongMessage(16000, 0x33), Call(kHeader), Call(kBlock), Call(kBlock),
               Call(kBlock), Call(kDrain)}));
  // 0xE1 0x1E 0x07 0x0B: segment 7, 12 units in a whole piece and a partial one.
  Seed("link_reader", "framed-capture",
       Concat({Message({p::kFramedMark[0], p::kFramedMark[1], 7, 11}),
               LongMessage(16384, 0x44), LongMessage(8192, 0x55), Call(kFramed, 6),
               Message({p::kFramedMark[0], p::kFramedMark[1], 8, 0}), LongMessage(1000, 0x66),
               Call(kFramed, 1), Call(kDrain)}));
  // One 2048-byte unit in a single message, one split into two halves, and 1500 bytes that can
  // never fill a unit because the pump has gone.
  Seed("link_reader", "stepped-reply",
       Concat({LongMessage(2048, 0x77), LongMessage(1024, 0x78), LongMessage(1024, 0x79),
               LongMessage(1500, 0x7A), Call(kStepped), Call(kStepped), Call(kStepped),
               Call(kDiscard, 2)}));
  // A kCapture argument counts units of 512 pairs, so 1 asks for 2048 bytes after the header and 2
  // for 4096.
  Seed("link_reader", "captures",
       Concat({Message(Header(p::kCaptureHeader)), LongMessage(2048, 0x08), Call(kCapture, 1),
               Message({0xA5, 0x5A, 0x0F, 0xF0}), LongMessage(4096, 0x09), Call(kCapture, 2),
               Message(Header(p::kCaptureHeader)), LongMessage(3000, 0x0A), Call(kCapture, 2)}));
  // The first call can take its full 512 pairs, 2048 bytes; the second finds only 100 bytes.
  Seed("link_reader", "packets",
       Concat({LongMessage(2048, 0x01), LongMessage(100, 0x02), Call(kPairs512),
               Call(kPairs512), Call(kHeader)}));
}

// Records of the pump input (see pump_fuzzer.cpp).
Bytes ClientMessage(const Bytes& message) {
  // The tags 0 to 4 in this group are the record kinds the pump harness tells apart by the tag
  // modulo 5. It cuts a client message to 64 bytes and skips an empty one.
  Bytes record = {0, static_cast<std::uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  return record;
}
Bytes DataBytes(const Bytes& bytes) {
  Bytes record = {1, static_cast<std::uint8_t>(bytes.size())};
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}
Bytes DataRun(std::size_t length, std::uint8_t fill) {
  return {2, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), fill};
}
Bytes CommandBytes(const Bytes& bytes) {
  Bytes record = {3, static_cast<std::uint8_t>(bytes.size())};
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}
// The loss falls after the data bytes listed before it, so its place among the records matters.
Bytes DataLoss(std::uint8_t units512) { return {4, units512}; }
Bytes PumpCommand(const char (&command)[p::kPumpCommandSize]) {
  return Bytes(command, command + p::kPumpCommandSize);
}

// Each seed must open with the generator byte, which the harness reads before the first record. No
// seed needs an exit command, because the harness sends one after the last message.
void PumpSeeds() {
  const Bytes noGenerator = {0};
  const Bytes withGenerator = {1};
  Seed("pump", "serial-and-capture",
       Concat({noGenerator, ClientMessage(PumpCommand(p::pump_command::kSerial)),
               ClientMessage(Request(p::Opcode::SendRead, {'S', 1}, 2052)),
               DataBytes(Header(p::kCaptureHeader)), DataRun(2048, 0x10)}));
  // DataLoss(32) drops 32 * 512 = 16384 bytes between the first block and the second.
  Seed("pump", "stream-with-loss",
       Concat({noGenerator, ClientMessage(Request(p::Opcode::SendStream, {'T'}, 0)),
               DataBytes(Header(p::kStreamHeader)), DataRun(p::kStreamBlockBytes, 0x20),
               DataLoss(32), DataRun(p::kStreamBlockBytes, 0x21), DataRun(p::kStreamBlockBytes, 0x22),
               ClientMessage(Request(p::Opcode::SendOnly, {'3'}, 0))}));
  // Four stray bytes come before the first mark. The last byte of each frame header is the unit
  // count less one: 1 goes with 4096 bytes, 0 with 2048.
  Seed("pump", "framed-captures",
       Concat({noGenerator, ClientMessage(Request(p::Opcode::SendFramed, {'X', 1, 2}, 1)),
               DataBytes({0, 0, 0, 0, p::kFramedMark[0], p::kFramedMark[1], 0, 1}),
               DataRun(4096, 0x30), DataBytes({p::kFramedMark[0], p::kFramedMark[1], 1, 0}),
               DataRun(2048, 0x31), ClientMessage(Request(p::Opcode::SendOnly, {'3'}, 0))}));
  // The generator shares the command interface's queue, so the replies must stand in the order of
  // the requests: four bytes for 'E', then two for 'R'.
  Seed("pump", "eeprom-and-generator",
       Concat({withGenerator, ClientMessage(PumpCommand(p::pump_command::kTrackingGenerator)),
               ClientMessage(Request(p::Opcode::SendReadCommand, {'E', 0xFF, 0x01, 0x10, 0x00}, 4)),
               CommandBytes({0x12, 0x34, 0x56, 0x78}),
               ClientMessage(Request(p::Opcode::SendTg, {'F', 1, 2, 3}, 0)),
               ClientMessage(Request(p::Opcode::SendReadTg, {'R'}, 2)), CommandBytes({0x01, 0x90})}));
  // The request asks for 4096 bytes but only 3000 are scripted, so the reply is still incomplete
  // when the mode is switched off.
  Seed("pump", "long-reply-cut-short",
       Concat({noGenerator,
               ClientMessage(Request(p::Opcode::SendOnly, p::TriggerMode(p::kLongReplyOn), 0)),
               ClientMessage(Request(p::Opcode::SendRead, {'N', 0, 4}, 4096)), DataRun(3000, 0x40),
               ClientMessage(Request(p::Opcode::SendOnly, p::TriggerMode(p::kLongReplyOff), 0)),
               ClientMessage(PumpCommand(p::pump_command::kPortReset))}));
}

void TableSeeds() {
  const sim::CalTable factory = sim::FactoryCalibration(0.0);
  const sim::CalTable fast = sim::FactoryCalibration(2.5);
  // Settings byte: initialised, preamplifier on, sensitivity 1, IF path 1, 10 dB.
  const std::uint8_t settings = 1 | 2 | (2 << 2) | (1 << 4) | (3 << 5);
  // The layout is the table, the settings byte (0x7B here), then doubles. The next two seeds stop
  // earlier, after one double and right after the table.
  Seed("cal_table", "factory",
       Concat({Bytes(factory.begin(), factory.end()), {settings}, DoubleBytes(433.92e6),
               DoubleBytes(0.7e6), DoubleBytes(-12.5e3)}));
  Seed("cal_table", "factory-fast-reference",
       Concat({Bytes(fast.begin(), fast.end()), {0}, DoubleBytes(2.4e9)}));
  Seed("cal_table", "erased", Bytes(p::kCalTableSize, 0xFF));

  // Mode 1: the body repeated to a whole file; mode 0: the body as the file.
  Bytes counting = {1};
  // Gives 32 values from -20 to 135 in steps of 5, a body of 256 bytes after the mode byte.
  for (int n = 0; n < 32; ++n) {
    const Bytes value = DoubleBytes(n * 5.0 - 20.0);
    counting.insert(counting.end(), value.begin(), value.end());
  }
  Seed("temperature_corrections", "repeated-temperatures", counting);
  Seed("temperature_corrections", "short-file", Concat({{0}, DoubleBytes(25.0)}));

  // A cache file as kvtool writes it: tag, serial field, table, checksum (the
  // harness writes the checksum for mode 1).
  Bytes cache = {1, 'K', 'V', 'C', 'A', 'L', '0', '0', '1'};
  const char serial[16] = "10001234";
  // Copies all 16 bytes of the field: the eight digits and the zeros that pad them.
  cache.insert(cache.end(), serial, serial + sizeof serial);
  cache.insert(cache.end(), factory.begin(), factory.end());
  // Four zero bytes hold the place of the checksum.
  cache.insert(cache.end(), 4, 0);
  Seed("table_cache", "factory", cache);
  // Only the mode changes, so the harness leaves those four zeros in place as the checksum.
  cache[0] = 0;
  Seed("table_cache", "bad-checksum", cache);
}

void SceneSeeds() {
  const char* text = sim::DefaultSceneText();
  // strlen leaves out the closing zero, so the seed holds the text alone.
  Seed("scene", "default", Bytes(text, text + std::strlen(text)));
  // Each entry is a seed name and its scene text. The first sets many keys at once; the others
  // leave most out, down to empty objects.
  const char* examples[][2] = {
      {"full", R"({"receivers": [{"serial": "10001234", "temperature_c": 31.5,
        "reference_error_ppm": 1.5, "external_reference": false,
        "tracking_generator": {"serial": "20005678"}}],
        "noise_dbm_hz": -155, "image_rejection_db": 0, "pace": "realtime", "seed": 1,
        "signals": [{"freq_hz": 100.3e6, "level_dbm": -30},
          {"freq_hz": 433.92e6, "level_dbm": -50, "fm": {"rate_hz": 1000, "deviation_hz": 5000}},
          {"freq_hz": 7.1e6, "level_dbm": -40, "am": {"rate_hz": 1000, "depth": 0.5}}],
        "network": {"type": "bandpass", "center_hz": 1.5e6, "bandwidth_hz": 2e5, "loss_db": 3},
        "faults": {"unplug_after_ms": 2000}})"},
      {"stall", R"({"faults": {"stall_after_ms": 20, "stall_for_ms": 1200}})"},
      {"defaults", R"({ "receivers": [ {}, { "tracking_generator": {} } ] })"},
      {"lowpass", R"({"network": {"type": "lowpass", "corner_hz": 1e10, "loss_db": 200}})"},
  };
  for (const auto& example : examples) {
    Seed("scene", example[0], Bytes(example[1], example[1] + std::strlen(example[1])));
  }
}

void SntpSeeds() {
  // A server's reply: leap 0, version 4, mode 4 (server), stratum 2; the
  // transmit timestamp 2024-06-01 12:00:00.5 (0xEA058BC0 s since 1900).
  Bytes reply(48, 0);
  // 0x24 is 4 << 3 | 4: version 4 and mode 4, with the two leap bits above them zero.
  reply[0] = 0x24;
  reply[1] = 2;
  const std::uint8_t transmit[8] = {0xEA, 0x05, 0x8B, 0xC0, 0x80, 0x00, 0x00, 0x00};
  // The transmit timestamp is the last 8 of the 48 bytes, big-endian: four bytes of seconds, then
  // four of fraction, where 0x80000000 is one half.
  std::memcpy(reply.data() + 40, transmit, sizeof transmit);
  Seed("sntp_reply", "server-reply", reply);
  // Era end: the last second an unsigned 32-bit count reaches.
  std::memset(reply.data() + 40, 0xFF, 8);
  Seed("sntp_reply", "era-end", reply);
}

}  // namespace
}  // namespace kv::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_fuzz_seeds <corpus-folder>\n");
    return 2;
  }
  kv::fuzz::root = argv[1];
  // Makes only the last folder of the path, so its parent must exist.
  mkdir(argv[1], 0755);
  kv::fuzz::ProtocolSeeds();
  kv::fuzz::LinkSeeds();
  kv::fuzz::PumpSeeds();
  kv::fuzz::TableSeeds();
  kv::fuzz::SceneSeeds();
  kv::fuzz::SntpSeeds();
  return 0;
}

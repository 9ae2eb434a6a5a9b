/*
 * Checks the byte format spoken over the pipe, from single frames up to whole requests. Commands
 * are framed with FrameCommand and read back by two independent paths, DecodeFrame for a complete
 * frame and SlipDecoder for one byte at a time. Requests go through BuildPipeRequest and
 * ParsePipeRequest, first with valid input and then with one field spoiled. The last tests cover
 * the long reply switch and the pipe names.
 */
#include "protocol/pipe_protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kv::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FramingCase {
  const char* name;
  Bytes plain;
  Bytes frame;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// `plain` and `frame` of a case must match in both directions, so an error made alike in encoder
// and decoder still shows against the fixed bytes.
TEST_P(Framing, EncodesAndDecodesBothWays) {
  const FramingCase& c = GetParam();
  std::uint8_t frame[kFrameCapacity] = {};
  const std::size_t n = FrameCommand(c.plain.data(), c.plain.size(), frame, sizeof frame);
  ASSERT_EQ(n, c.frame.size());
  EXPECT_EQ(Bytes(frame, frame + n), c.frame);

  std::uint8_t plain[kMaxCommandBytes] = {};
  ASSERT_EQ(DecodeFrame(frame, n, plain, sizeof plain), static_cast<int>(c.plain.size()));
  EXPECT_EQ(Bytes(plain, plain + c.plain.size()), c.plain);

  SlipDecoder decoder;
  SlipDecoder::Event last = SlipDecoder::Event::None;
  // Only the event of the last byte is kept, because a frame is complete when its end byte
  // arrives.
  for (std::size_t i = 0; i < n; ++i) last = decoder.Push(frame[i]);
  ASSERT_EQ(last, SlipDecoder::Event::Frame);
  EXPECT_EQ(Bytes(decoder.frame(), decoder.frame() + decoder.size()), c.plain);
}

// 0xC0 ends a frame, so inside one it becomes 0xDB 0xDC, and 0xDB becomes 0xDB 0xDD. 0xDC and 0xDD
// mean something only after 0xDB and otherwise pass unchanged. In the last case one letter, four
// doubled bytes and the end byte make 1 + 8 + 1 = 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FramingCase{"letter", {'T'}, {'T', 0xC0}},
        FramingCase{"eeprom_read", {'E', 0xFF, 0x01, 0x10, 0x00}, {'E', 0xFF, 0x01, 0x10, 0x00, 0xC0}},
        FramingCase{"end_byte", {'A', 0xC0}, {'A', 0xDB, 0xDC, 0xC0}},
        FramingCase{"esc_byte", {'A', 0xDB}, {'A', 0xDB, 0xDD, 0xC0}},
        FramingCase{"escape_lookalikes", {'L', 0xDC, 0xDD}, {'L', 0xDC, 0xDD, 0xC0}},
        FramingCase{"four_escapes",
                    {'L', 0xC0, 0xDB, 0xC0, 0xDB},
                    {'L', 0xDB, 0xDC, 0xDB, 0xDD, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}}),
    [](const ::testing::TestParamInfo<FramingCase>& p) { return std::string(p.param.name); });

TEST(PipeRequest, EepromReadRequestHasTheDocumentedBytes) {
  const std::uint8_t command[] = {'E', 0xFF, 0x01, 0x10, 0x00};
  std::uint8_t message[kPipeRequestSize];
  ASSERT_TRUE(BuildPipeRequest(Opcode::SendReadCommand, command, 5, 4, message));
  // The opcode comes first, then the frame length, then the frame: five command bytes and the end
  // byte give 6.
  const Bytes head = {0xF7, 0x06, 'E', 0xFF, 0x01, 0x10, 0x00, 0xC0};
  EXPECT_EQ(Bytes(message, message + 8), head);
  // The reply length sits at offset 12 in little-endian order, after ten bytes of room for the
  // frame at offsets 2 to 11.
  EXPECT_EQ(Bytes(message + 12, message + 16), (Bytes{0x04, 0x00, 0x00, 0x00}));

  PipeRequest parsed;
  ASSERT_EQ(ParsePipeRequest(message, sizeof message, &parsed), ParseStatus::Ok);
  EXPECT_EQ(parsed.opcode, Opcode::SendReadCommand);
  EXPECT_EQ(parsed.frameLength, 6);
  EXPECT_EQ(parsed.replyLength, 4u);
}

// SendRead keeps all 32 bits of the reply length. The other reading opcodes keep the low 24, so
// 0x12345678 comes back as 0x345678, and opcodes that only send give 0 whatever was passed.
TEST(PipeRequest, ReplyLengthWidthDependsOnOpcode) {
  const std::uint8_t command[] = {'S', 8};
  struct Case {
    Opcode opcode;
    std::uint32_t sent;
    std::uint32_t parsed;
  } cases[] = {
      {Opcode::SendRead, 0x12345678, 0x12345678},
      {Opcode::SendReadCommand, 0x12345678, 0x345678},
      {Opcode::SendFramed, 0xFF000804, 0x000804},
      {Opcode::SendReadTg, 0x01000001, 0x000001},
      {Opcode::SendOnly, 0x12345678, 0},
      {Opcode::SendStream, 7, 0},
      {Opcode::SendTg, 7, 0},
  };
  for (const Case& c : cases) {
    std::uint8_t message[kPipeRequestSize];
    ASSERT_TRUE(BuildPipeRequest(c.opcode, command, 2, c.sent, message));
    PipeRequest parsed;
    ASSERT_EQ(ParsePipeRequest(message, sizeof message, &parsed), ParseStatus::Ok);
    EXPECT_EQ(parsed.replyLength, c.parsed) << static_cast<int>(c.opcode);
  }
}

// A command needs at least one byte, and six are one more than the five accepted in the EEPROM
// test.
TEST(PipeRequest, RejectsWhatDoesNotFit) {
  const std::uint8_t command[] = {'A', 1, 2, 3, 4, 5};
  std::uint8_t message[kPipeRequestSize] = {};
  EXPECT_FALSE(BuildPipeRequest(Opcode::SendOnly, command, 0, 0, message));
  EXPECT_FALSE(BuildPipeRequest(Opcode::SendOnly, command, 6, 0, message));

  ASSERT_TRUE(BuildPipeRequest(Opcode::SendOnly, command, 2, 0, message));
  PipeRequest parsed;
  // A message is 16 bytes, so both a short one and one with a single extra byte are refused.
  EXPECT_EQ(ParsePipeRequest(message, 4, &parsed), ParseStatus::WrongSize);
  EXPECT_EQ(ParsePipeRequest(message, 17, &parsed), ParseStatus::WrongSize);

  // Only the length byte of a valid message is changed. 11 is the first value that exceeds the ten
  // bytes of frame room.
  for (int length : {0, 11, 82, 255}) {
    Bytes bad(message, message + kPipeRequestSize);
    bad[1] = static_cast<std::uint8_t>(length);
    EXPECT_EQ(ParsePipeRequest(bad.data(), bad.size(), &parsed), ParseStatus::BadFrameLength)
        << length;
  }
  for (int opcode : {0x00, 0xF4, 0xFC, 0xFE, int{'P'}, int{'X'}}) {
    Bytes bad(message, message + kPipeRequestSize);
    bad[0] = static_cast<std::uint8_t>(opcode);
    EXPECT_EQ(ParsePipeRequest(bad.data(), bad.size(), &parsed), ParseStatus::UnknownOpcode)
        << opcode;
  }
}

// The end byte must be there, be the last and occur once, and 0xDB needs 0xDC or 0xDD after it.
// The last case is well formed, but its six plain bytes exceed the output buffer.
TEST(Frame, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"no_terminator", {'A', 1}},
      {"terminator_inside", {'A', 0xC0, 1, 0xC0}},
      {"bad_escape", {'A', 0xDB, 0x01, 0xC0}},
      {"escape_at_end", {'A', 0xDB, 0xC0}},
      {"too_long_for_capacity", {'A', 1, 2, 3, 4, 5, 0xC0}},
  };
  for (const Case& c : cases) {
    std::uint8_t plain[kMaxCommandBytes];
    EXPECT_EQ(DecodeFrame(c.frame.data(), c.frame.size(), plain, sizeof plain), -1) << c.name;
  }
}

// The decoder reports a bad frame only at its end byte, then starts afresh, so the good frame
// right behind it is not lost.
TEST(SlipDecoder, RecoversAfterMalformedFrameAndSplitsBackToBackFrames) {
  const Bytes stream = {'A', 0xDB, 0x01, 0xC0,  // bad escape
                        'M', 1, 0xC0,           // good
                        0xC0,                   // empty frame: ignored
                        'F', 0xDB, 0xDC, 0xC0};  // good, with escape
  SlipDecoder decoder;
  std::vector<Bytes> frames;
  int malformed = 0;
  for (std::uint8_t b : stream) {
    switch (decoder.Push(b)) {
      case SlipDecoder::Event::Frame:
        // Copied at once, since the same decoder goes on to take the following bytes.
        frames.emplace_back(decoder.frame(), decoder.frame() + decoder.size());
        break;
      case SlipDecoder::Event::Malformed:
        ++malformed;
        // The raw bytes hold the bad frame as received, with the escape and the end byte.
        EXPECT_EQ(Bytes(decoder.raw(), decoder.raw() + decoder.rawSize()),
                  (Bytes{'A', 0xDB, 0x01, 0xC0}));
        break;
      case SlipDecoder::Event::None:
        break;
    }
  }
  EXPECT_EQ(malformed, 1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Bytes{'M', 1}));
  EXPECT_EQ(frames[1], (Bytes{'F', 0xC0}));
}

// The fixed seed makes each run repeat the same bytes. About a quarter are end bytes, which mixes
// many short frames with some longer runs and stray escapes.
TEST(SlipDecoder, RandomBytesNeverOverrun) {
  std::mt19937 rng(7);
  SlipDecoder decoder;
  for (int i = 0; i < 200000; ++i) {
    const auto b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xC0 : rng() & 0xFF);
    if (decoder.Push(b) == SlipDecoder::Event::Frame) {
      ASSERT_LE(decoder.size(), SlipDecoder::kMaxFrameBytes);
    }
  }
}

TEST(LongReply, OnlyLetterOFollowedByThreeOrZeroSwitches) {
  struct Case {
    Opcode opcode;
    Bytes command;
    bool switches;
    bool on;
  } cases[] = {
      {Opcode::SendOnly, {'O', 3}, true, true},   {Opcode::SendOnly, {'O', 0}, true, false},
      {Opcode::SendOnly, {'O', 2}, false, false}, {Opcode::SendOnly, {'A', 3}, false, false},
      {Opcode::SendTg, {'O', 3}, false, false},
  };
  for (const Case& c : cases) {
    std::uint8_t message[kPipeRequestSize];
    ASSERT_TRUE(BuildPipeRequest(c.opcode, c.command.data(), c.command.size(), 0, message));
    PipeRequest request;
    ASSERT_EQ(ParsePipeRequest(message, sizeof message, &request), ParseStatus::Ok);
    // Starts as the opposite of the expected value, so a switch that reports success without
    // writing `on` fails.
    bool on = !c.on;
    EXPECT_EQ(LongReplySwitch(request, &on), c.switches);
    if (c.switches) {
      EXPECT_EQ(on, c.on);
    }
  }
}

// '@' and 'J' are the direct neighbours of the range A to I, and 'a' shows that case matters.
TEST(PipeName, LettersAToI) {
  EXPECT_EQ(PipeName('A'), "KVSCNDATAA");
  EXPECT_EQ(PipeName('H'), "KVSCNDATAH");
  EXPECT_TRUE(IsPipeLetter('A'));
  EXPECT_TRUE(IsPipeLetter('I'));
  EXPECT_FALSE(IsPipeLetter('J'));
  EXPECT_FALSE(IsPipeLetter('@'));
  EXPECT_FALSE(IsPipeLetter('a'));
}

}  // namespace
}  // namespace kv::protocol

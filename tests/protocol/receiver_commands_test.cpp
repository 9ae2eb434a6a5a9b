// The receiver's command vocabulary from a table: each encoder's input and the
// bytes it must give, then the firmware's field readers taking them back.
#include "protocol/receiver_commands.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kv::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the command into a vector so that a failed comparison prints both byte lists and a
// difference in length counts as a mismatch too.
Bytes Of(const Command& c) { return Bytes(c.begin(), c.end()); }

// The letter alone does not settle the argument count, because the two vocabularies share letters:
// 'F' carries one argument byte for the receiver and four for the generator.
enum class Side { Receiver, Generator };

// One row of the table. The expected bytes start with the command letter, so their number is one
// more than the argument count. Rows that leave out the side are receiver commands.
struct EncodingCase {
  const char* name;
  Command command;
  Bytes expected;
  Side side = Side::Receiver;
};

// These four words probe the substitution in EepromWord. A data word travels under the same letter
// 'E' as the EEPROM commands, so one that reads like a command has its first byte lowered from FF
// to FE.
const std::uint8_t kPlainWord[4] = {0x12, 0x34, 0x56, 0x78};
const std::uint8_t kReadLookalike[4] = {0xFF, 0x01, 0x02, 0x03};
const std::uint8_t kCancelLookalike[4] = {0xFF, 0x00, 0xFF, 0x00};
// Differs from the cancel bytes in the last byte alone and must go out unchanged: after FF 00 the
// encoder may substitute only when all four bytes match.
const std::uint8_t kNearCancel[4] = {0xFF, 0x00, 0xFF, 0x01};

// The rows also pin the byte order, which is not uniform. Synthesizer words go high byte first;
// step, baseband and LO table fields go low byte first, so 750 (0x02EE) becomes EE 02. Baseband
// packs the step code above a 13-bit start: 501 is 0x01F5, code 2 adds 0x4000, and 0x41F5 is sent
// as F5 41. The generator's setup sends 300 as 01 2C, its points command as 2C 01.
std::vector<EncodingCase> EncodingCases() {
  return {
      // The four commands that tune rf 100 MHz (IF 10694444.444 Hz, clock mode 0):
      // output divider k 5, the direct band, modulus 67, N 354 and F 15; in the
      // divided band the first two are output divider 1 and chain code 1.
      {"rf100M_output_divider", SynthWord(0x00D641BC), {'L', 0x00, 0xD6, 0x41, 0xBC}},
      {"rf100M_direct_band", DividerChain(kDirectChainCode), {'D', 0x04}},
      {"rf100M_modulus", SynthWord(0x08008219), {'L', 0x08, 0x00, 0x82, 0x19}},
      {"rf100M_integer_fraction", SynthWord(0x00B10078), {'L', 0x00, 0xB1, 0x00, 0x78}},
      {"rf100M_divided_output_divider", SynthWord(0x009641BC), {'L', 0x00, 0x96, 0x41, 0xBC}},
      {"rf100M_divided_chain", DividerChain(1), {'D', 0x01}},
      {"synth_word_msb_first", SynthWord(0x80000001), {'L', 0x80, 0x00, 0x00, 0x01}},
      {"attenuator", Attenuator(3), {'A', 0x03}},
      {"preamp_on", Preamp(1), {'M', 0x01}},
      {"if_path_1", IfPath(1), {'F', 0x01}},
      {"clock_family_0", ClockFamily(0), {'C', 0x08}},
      {"clock_family_1", ClockFamily(1), {'C', 0x09}},
      {"reference_query", ReferenceQuery(), {'C', 0x02}},
      {"reference_select", ReferenceSelect(), {'C', 0x01}},
      {"reset_register", DigitizerRegister(0x38, 0x03), {'I', 0x38, 0x03}},
      {"decimation_1", Decimation(1), {'I', 0x0E, 0x10}},
      {"decimation_16", Decimation(16), {'I', 0x0E, 0x1F}},
      {"reduced_gain_on", ReducedGain(true), {'I', 0x06, 0x80}},
      {"raised_gain_off", RaisedGain(false), {'I', 0x0C, 0x00}},
      {"capture_255_units", Capture(255), {'S', 0xFF}},
      {"stream", Stream(), {'T'}},
      {"stop", Stop(), {'3'}},
      {"eeprom_read", EepromRead(0x0010), {'E', 0xFF, 0x01, 0x10, 0x00}},
      {"eeprom_read_last_word", EepromRead(0x0FFC), {'E', 0xFF, 0x01, 0xFC, 0x0F}},
      {"eeprom_write_enable", EepromWriteEnable(), {'E', 0xFF, 0x01, 0x5A, 0xA5}},
      {"eeprom_cancel", EepromWriteCancel(), {'E', 0xFF, 0x00, 0xFF, 0x00}},
      {"eeprom_word", EepromWord(kPlainWord), {'E', 0x12, 0x34, 0x56, 0x78}},
      {"eeprom_word_like_a_read", EepromWord(kReadLookalike), {'E', 0xFE, 0x01, 0x02, 0x03}},
      {"eeprom_word_like_the_cancel", EepromWord(kCancelLookalike), {'E', 0xFE, 0x00, 0xFF, 0x00}},
      {"eeprom_word_near_the_cancel", EepromWord(kNearCancel), {'E', 0xFF, 0x00, 0xFF, 0x01}},
      {"temperature", Temperature(), {'K', 0x00}},
      {"step_sync_on", TriggerMode(kStepSyncOn), {'O', 0x02}},
      {"long_reply_on", TriggerMode(kLongReplyOn), {'O', 0x03}},
      {"step_pattern", StepPattern(20, 0), {'G', 0x14, 0x00, 0x00, 0x00}},
      {"step_pattern_wide", StepPattern(0x1234, 0xFFFF), {'G', 0x34, 0x12, 0xFF, 0xFF}},
      {"stepped_capture", SteppedCapture(9, 5), {'N', 0x09, 0x00, 0x05, 0x00}},
      {"stepped_capture_16_bit", SteppedCapture(750, 0xFFFF), {'N', 0xEE, 0x02, 0xFF, 0xFF}},
      // Positions shifted below 0 by IF path 1 keep a high byte of 0.
      {"stepped_capture_negative", SteppedCapture(-30, -34), {'N', 0xE2, 0x00, 0xDE, 0x00}},
      {"baseband_1MHz", BasebandSweep(1000, 0, 1100), {'B', 0xE8, 0x03, 0x4C, 0x04}},
      {"baseband_step_code", BasebandSweep(501, 2, 510), {'B', 0xF5, 0x41, 0xFE, 0x01}},
      {"baseband_widest", BasebandSweep(0x1FFF, 7, 0xFFFF), {'B', 0xFF, 0xFF, 0xFF, 0xFF}},
      {"lo_table", LoTable(0, 2, 553), {'Y', 0x00, 0x02, 0x29, 0x02}},
      {"lo_table_full", LoTable(2, 255, 768), {'Y', 0x02, 0xFF, 0x00, 0x03}},
      {"loop_capture", LoopCapture(2, 4), {'X', 0x02, 0x04}},
      {"start_up", StartUp(), {'L', 0x00, 0x00, 'L', 'B'}},
      {"tg_frequency_100MHz", tg::Frequency(10000000), {'F', 0x80, 0x96, 0x98, 0x00},
       Side::Generator},
      {"tg_attenuation", tg::Attenuation(5), {'A', 0x05}, Side::Generator},
      {"tg_sweep_setup", tg::SweepSetup(10, 300), {'L', 0x00, 0x0A, 0x01, 0x2C}, Side::Generator},
      {"tg_sweep_start", tg::SweepStart(100000), {'S', 0xA0, 0x86, 0x01, 0x00}, Side::Generator},
      {"tg_sweep_step_widest", tg::SweepStep(0xFFFFFFFF), {'T', 0xFF, 0xFF, 0xFF, 0xFF},
       Side::Generator},
      {"tg_sweep_points", tg::SweepPoints(300), {'G', 0x2C, 0x01}, Side::Generator},
  };
}

// GoogleTest finds this by the argument's namespace and shows the row's name in messages; without
// it the parameter would be printed as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, GivesTheReceiversBytes) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(Of(c.command), c.expected);
  // The firmware takes a command by the argument count of its letter.
  const int arguments = c.side == Side::Receiver
                            ? ArgumentBytes(static_cast<RxLetter>(c.command.letter()))
                            : tg::ArgumentBytes(static_cast<tg::Letter>(c.command.letter()));
  // The letter is not an argument, hence the minus one: a synthesizer word is five bytes and must
  // be listed with four arguments. A letter whose count disagrees with its encoder fails here even
  // when the bytes are right.
  EXPECT_EQ(arguments, static_cast<int>(c.expected.size()) - 1);
  // And it fits a request: at most five bytes, framed.
  std::uint8_t message[kPipeRequestSize];
  // Only acceptance is checked; the content of the framed request is not looked at here.
  EXPECT_TRUE(BuildPipeRequest(Opcode::SendOnly, c.command.bytes, c.command.count, 0, message));
}

INSTANTIATE_TEST_SUITE_P(Table, Encoding, ::testing::ValuesIn(EncodingCases()),
                         [](const ::testing::TestParamInfo<EncodingCase>& p) {
                           // The name becomes part of the test's name, so each row needs a
                           // different one made of letters, digits and underscores only.
                           return std::string(p.param.name);
                         });

// Encoder then field reader gives back the fields, at the edges of each field.
TEST(FieldReaders, TakeBackWhatTheEncodersWrote) {
  // All bits clear, all bits set, a mixed word, and one with just the highest and lowest bit,
  // which shows a reader that mishandles the sign of the top byte.
  for (std::uint32_t word : {0u, 0xFFFFFFFFu, 0x00D641BCu, 0x80000001u}) {
    EXPECT_EQ(ReadSynthWord(SynthWord(word).bytes), word);
  }
  struct Pair {
    int a, b;
  };
  // 0x1234 and 0xABCD have four different bytes, so swapped bytes or swapped fields cannot cancel
  // out. 0xFFFF is the positive int 65535 here, not -1, and must keep its high byte.
  for (const Pair p : {Pair{0, 0}, Pair{1, 0xFFFF}, Pair{0x1234, 0xABCD}}) {
    const StepPair pattern = ReadStepPattern(StepPattern(p.a, p.b).bytes);
    EXPECT_EQ(pattern.a, p.a);
    EXPECT_EQ(pattern.b, p.b);
    const StepPair steps = ReadSteppedCapture(SteppedCapture(p.a, p.b).bytes);
    EXPECT_EQ(steps.a, p.a);
    EXPECT_EQ(steps.b, p.b);
  }
  // The receiver reads the positions unsigned: -30 arrives as 226.
  const StepPair shifted = ReadSteppedCapture(SteppedCapture(-30, -34).bytes);
  // Only the low byte of a negative position survives: 256 - 30 is 226 and 256 - 34 is 222. The
  // distance of 4 between the two is kept.
  EXPECT_EQ(shifted.a, 226);
  EXPECT_EQ(shifted.b, 222);

  // Start and step code share 16 bits, 13 for the start and 3 for the code. The row with 0x1FFF
  // and 7 fills both, so an overlap of one bit would show in either field.
  const BasebandFields sweeps[] = {
      {140, 0, 140}, {501, 2, 510}, {0x1FFF, 7, 0xFFFF}, {1000, 3, 1100}};
  for (const BasebandFields& f : sweeps) {
    const Command c = BasebandSweep(f.startMHz, f.stepCode, f.stopMHz);
    const BasebandFields got = ReadBasebandSweep(c.bytes);
    EXPECT_EQ(got.startMHz, f.startMHz);
    EXPECT_EQ(got.stepCode, f.stepCode);
    EXPECT_EQ(got.stopMHz, f.stopMHz);
  }
  // The table number and the count have one byte each, the first index two. 768 is 0x0300, whose
  // low byte is 0, so a reader that lost the high byte would return 0.
  for (const LoTableFields f : {LoTableFields{0, 0, 0}, LoTableFields{255, 255, 0xFFFF},
                                LoTableFields{2, 255, 768}}) {
    const LoTableFields got = ReadLoTable(LoTable(f.table, f.count, f.firstIndex).bytes);
    EXPECT_EQ(got.table, f.table);
    EXPECT_EQ(got.count, f.count);
    EXPECT_EQ(got.firstIndex, f.firstIndex);
  }
  // Both rows hold equal values and test the range of the two bytes; which comes first is pinned
  // by the loop_capture row of the table above.
  for (const LoopFields f : {LoopFields{1, 1}, LoopFields{255, 255}}) {
    const LoopFields got = ReadLoopCapture(LoopCapture(f.tables, f.packets).bytes);
    EXPECT_EQ(got.tables, f.tables);
    EXPECT_EQ(got.packets, f.packets);
  }
  // The three generator commands differ in letter only and carry the same four bytes, low byte
  // first, so one reader serves them all.
  for (std::uint32_t units : {0u, 1u, 10000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(tg::ReadUnits(tg::Frequency(units).bytes), units);
    EXPECT_EQ(tg::ReadUnits(tg::SweepStart(units).bytes), units);
    EXPECT_EQ(tg::ReadUnits(tg::SweepStep(units).bytes), units);
  }
  // 255 and 256 lie on either side of the byte boundary. The two commands carry the count in
  // opposite byte orders, so each needs its own reader.
  for (int points : {1, 255, 256, 0xFFFF}) {
    const tg::SweepSetupFields setup = tg::ReadSweepSetup(tg::SweepSetup(37, points).bytes);
    EXPECT_EQ(setup.attenuationCode, 37);
    EXPECT_EQ(setup.points, points);
    EXPECT_EQ(tg::ReadSweepPoints(tg::SweepPoints(points).bytes), points);
  }
}

// Every command here has the letter 'E' and four bytes, so the reader must tell them apart by
// content.
TEST(FieldReaders, TellTheEepromCommandsApart) {
  struct Case {
    const char* name;
    Command command;
    EepromOp op;
    unsigned address;  // for a read
  };
  // Read and write enable both begin FF 01, and the address range separates them: 5A A5 taken as a
  // low-byte-first address is 0xA55A, far beyond the last word at 0x0FFC. An address of 0x1000 is
  // already outside, so it counts as a data word.
  const Case cases[] = {
      {"first_word", EepromRead(0x0000), EepromOp::Read, 0x0000},
      {"last_word", EepromRead(0x0FFC), EepromOp::Read, 0x0FFC},
      {"past_the_end", EepromRead(0x1000), EepromOp::Word, 0},
      {"write_enable", EepromWriteEnable(), EepromOp::WriteEnable, 0},
      {"cancel", EepromWriteCancel(), EepromOp::Cancel, 0},
      {"plain_word", EepromWord(kPlainWord), EepromOp::Word, 0},
      // Substituted words stay words, however they began.
      {"word_like_a_read", EepromWord(kReadLookalike), EepromOp::Word, 0},
      {"word_like_the_cancel", EepromWord(kCancelLookalike), EepromOp::Word, 0},
  };
  for (const Case& c : cases) {
    unsigned address = 0;
    EXPECT_EQ(ReadEepromOp(c.command.bytes, &address), c.op) << c.name;
    // The address means something for a read only; the zeros in the other rows are fillers and are
    // not compared.
    if (c.op == EepromOp::Read) {
      EXPECT_EQ(address, c.address) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv::protocol

/*
 * Encodes commands as a letter plus argument bytes and takes received ones apart again. The
 * encoders end in Make, while the readers index the whole command, so arguments start at c[1] and
 * the letter is not checked. Byte order depends on the command: synthesizer words and the tg sweep
 * setup put the high byte first, the other multi-byte fields the low byte. The tg letters also
 * occur in RxLetter for other commands, so a letter alone does not identify a command.
 */
#include "protocol/receiver_commands.h"

#include <cstring>
#include <initializer_list>

#include "protocol/cal_table.h"

namespace kv::protocol {
namespace {

template <typename LetterType>
Command Make(LetterType letter, std::initializer_list<std::uint8_t> arguments) {
  Command c;
  c.bytes[0] = static_cast<std::uint8_t>(letter);
  c.count = 1;
  // The list may hold at most four arguments, since bytes has five places and the letter takes the
  // first.
  for (std::uint8_t b : arguments) c.bytes[c.count++] = b;
  return c;
}

std::uint8_t Low(int value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t High(int value) { return static_cast<std::uint8_t>((value >> 8) & 0xFF); }

int Le16(const std::uint8_t* b) { return b[0] | b[1] << 8; }

// 100 MHz is 10,000,000 units of 10 Hz, or 0x00989680, and goes out as 80 96 98 00.
Command WithLe32(tg::Letter letter, std::uint32_t units) {
  return Make(letter, {static_cast<std::uint8_t>(units), static_cast<std::uint8_t>(units >> 8),
                       static_cast<std::uint8_t>(units >> 16),
                       static_cast<std::uint8_t>(units >> 24)});
}

// 'N' positions: two's complement low byte, the high byte by division, so that
// -255..-1 keep a high byte of 0.
std::uint8_t PositionHigh(int value) { return static_cast<std::uint8_t>(value / 256); }

}  // namespace

// These counts have to agree with what the encoders pass to Make, because the readers index
// arguments without a length check of their own.
int ArgumentBytes(RxLetter letter) {
  switch (letter) {
    case RxLetter::SynthWord:
    case RxLetter::Eeprom:
    case RxLetter::StepPattern:
    case RxLetter::SteppedCapture:
    case RxLetter::BasebandSweep:
    case RxLetter::LoTable:
      return 4;
    case RxLetter::Digitizer:
    case RxLetter::LoopCapture:
      return 2;
    case RxLetter::DividerChain:
    case RxLetter::Attenuator:
    case RxLetter::Preamp:
    case RxLetter::IfPath:
    case RxLetter::Clock:
    case RxLetter::Capture:
    case RxLetter::Temperature:
    case RxLetter::TriggerMode:
      return 1;
    case RxLetter::Stream:
    case RxLetter::Stop:
      return 0;
  }
  return -1;
}

bool IsDataRequest(RxLetter letter) {
  return letter == RxLetter::Capture || letter == RxLetter::Stream ||
         letter == RxLetter::SteppedCapture || letter == RxLetter::BasebandSweep ||
         letter == RxLetter::LoopCapture;
}

Command SynthWord(std::uint32_t word) {
  return Make(RxLetter::SynthWord,
              {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
               static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
}

Command DividerChain(std::uint8_t code) { return Make(RxLetter::DividerChain, {code}); }
Command Attenuator(std::uint8_t step) { return Make(RxLetter::Attenuator, {step}); }
Command Preamp(std::uint8_t state) { return Make(RxLetter::Preamp, {state}); }
Command IfPath(std::uint8_t path) { return Make(RxLetter::IfPath, {path}); }

// Families 0 and 1 become codes 8 and 9, clear of the reference codes 1 and 2 that share the
// letter.
Command ClockFamily(int m) {
  return Make(RxLetter::Clock, {static_cast<std::uint8_t>(m + kClockFamilyCodeBase)});
}

Command ReferenceQuery() { return Make(RxLetter::Clock, {kReferenceQueryCode}); }
Command ReferenceSelect() { return Make(RxLetter::Clock, {kReferenceSelectCode}); }

Command DigitizerRegister(std::uint8_t reg, std::uint8_t value) {
  return Make(RxLetter::Digitizer, {reg, value});
}

// Decimation 1 is written as 16. The sum must fit a byte, so 240 is the largest usable value; 241
// would wrap to 0.
Command Decimation(int d) {
  return DigitizerRegister(kDecimationRegister,
                           static_cast<std::uint8_t>(d + kDecimationRegisterOffset));
}

Command ReducedGain(bool on) {
  return DigitizerRegister(kReducedGainRegister, on ? kRegisterOn : kRegisterOff);
}

Command RaisedGain(bool on) {
  return DigitizerRegister(kRaisedGainRegister, on ? kRegisterOn : kRegisterOff);
}

Command Capture(std::uint8_t units) { return Make(RxLetter::Capture, {units}); }
Command Stream() { return Make(RxLetter::Stream, {}); }
Command Stop() { return Make(RxLetter::Stop, {}); }

// ReadEepromOp takes this for a read only while the high address byte is at most kEepromLastPage.
Command EepromRead(std::uint16_t address) {
  return Make(RxLetter::Eeprom, {kEepromReadPrefix[0], kEepromReadPrefix[1], Low(address),
                                 High(address)});
}

Command EepromWriteEnable() {
  return Make(RxLetter::Eeprom, {kEepromWriteEnable[0], kEepromWriteEnable[1],
                                 kEepromWriteEnable[2], kEepromWriteEnable[3]});
}

// Table data shares its letter and four-byte field with the control codes, so some words cannot go
// out unchanged. The prefix test ignores the address bytes and is therefore wider than the read
// test in ReadEepromOp.
Command EepromWord(const std::uint8_t* word) {
  Command c = Make(RxLetter::Eeprom, {word[0], word[1], word[2], word[3]});
  const bool looksLikeRead = word[0] == kEepromReadPrefix[0] && word[1] == kEepromReadPrefix[1];
  const bool isCancel = std::memcmp(word, kEepromWriteCancel, 4) == 0;
  // bytes[0] is the letter, so this replaces the first byte of the word. What goes out then
  // differs from the word passed in.
  if (looksLikeRead || isCancel) c.bytes[1] = kEepromWordSubstitute;
  return c;
}

Command EepromWriteCancel() {
  return Make(RxLetter::Eeprom, {kEepromWriteCancel[0], kEepromWriteCancel[1],
                                 kEepromWriteCancel[2], kEepromWriteCancel[3]});
}

void EepromWriteCommand(const std::uint8_t* word, std::uint8_t* command) {
  const Command c = EepromWord(word);
  std::memcpy(command, c.bytes, kEepromCommandBytes);
}

Command Temperature() { return Make(RxLetter::Temperature, {kTemperatureQuery}); }
Command TriggerMode(std::uint8_t mode) { return Make(RxLetter::TriggerMode, {mode}); }

Command StepPattern(int a, int b) {
  return Make(RxLetter::StepPattern, {Low(a), High(a), Low(b), High(b)});
}

// Position 300 gives 2C 01. Position -1 gives FF 00, which ReadSteppedCapture returns as 255, so
// the sign does not survive the round trip.
Command SteppedCapture(int first, int second) {
  return Make(RxLetter::SteppedCapture,
              {Low(first), PositionHigh(first), Low(second), PositionHigh(second)});
}

Command BasebandSweep(int startMHz, int stepCode, int stopMHz) {
  // The step code occupies bits 5 to 7, so the start's own high byte must stay below 32 or it
  // would add into the code. Start 1000 with step code 3 gives 3 + 96 = 0x63 here and a low byte
  // of E8.
  const int startHigh = startMHz / 256 + (stepCode << kBasebandStepCodeShift);
  return Make(RxLetter::BasebandSweep,
              {static_cast<std::uint8_t>(startMHz % 256),
               static_cast<std::uint8_t>(startHigh % 256),
               static_cast<std::uint8_t>(stopMHz % 256),
               static_cast<std::uint8_t>(stopMHz / 256)});
}

// The count byte is one less than the number of indices, so 255 stands for 256 of them.
// ReadLoTable returns it unadjusted.
Command LoTable(int table, int count, int firstIndex) {
  return Make(RxLetter::LoTable, {static_cast<std::uint8_t>(table),
                                  static_cast<std::uint8_t>(count), Low(firstIndex),
                                  static_cast<std::uint8_t>(firstIndex >> 8)});
}

Command LoopCapture(int tables, int packets) {
  return Make(RxLetter::LoopCapture,
              {static_cast<std::uint8_t>(tables), static_cast<std::uint8_t>(packets)});
}

// A synthesizer word of a register the firmware does not model, then 'L' 'B'.
Command StartUp() {
  // All four bytes are arguments of the leading 'L', so ReadSynthWord yields 0x00004C42 and the
  // trailing letters start no command of their own.
  return Make(RxLetter::SynthWord, {0x00, 0x00, static_cast<std::uint8_t>(RxLetter::SynthWord),
                                    static_cast<std::uint8_t>(RxLetter::BasebandSweep)});
}

std::uint32_t ReadSynthWord(const std::uint8_t* c) {
  // The casts come before the shifts because a byte of 0x80 or more, shifted by 24, would not fit
  // a signed 32-bit int.
  return static_cast<std::uint32_t>(c[1]) << 24 | static_cast<std::uint32_t>(c[2]) << 16 |
         static_cast<std::uint32_t>(c[3]) << 8 | c[4];
}

StepPair ReadStepPattern(const std::uint8_t* c) { return {Le16(c + 1), Le16(c + 3)}; }
StepPair ReadSteppedCapture(const std::uint8_t* c) { return {Le16(c + 1), Le16(c + 3)}; }

BasebandFields ReadBasebandSweep(const std::uint8_t* c) {
  // Undoes BasebandSweep: a high byte of 0x63 splits into 3 for the start, giving 3 * 256 + 232 =
  // 1000, and step code 3.
  return {c[1] | (c[2] & kBasebandStartHighMask) << 8, c[2] >> kBasebandStepCodeShift,
          Le16(c + 3)};
}

LoTableFields ReadLoTable(const std::uint8_t* c) { return {c[1], c[2], Le16(c + 3)}; }
LoopFields ReadLoopCapture(const std::uint8_t* c) { return {c[1], c[2]}; }

// Whatever matches none of the three control forms is table data. *address is left alone except
// for a read, so callers must look at the result first.
EepromOp ReadEepromOp(const std::uint8_t* c, unsigned* address) {
  const std::uint8_t* w = c + 1;
  // A read names an address inside the image; the write-enable code cannot.
  if (w[0] == kEepromReadPrefix[0] && w[1] == kEepromReadPrefix[1] && w[3] <= kEepromLastPage) {
    *address = static_cast<unsigned>(Le16(w + 2));
    return EepromOp::Read;
  }
  if (std::memcmp(w, kEepromWriteEnable, 4) == 0) return EepromOp::WriteEnable;
  if (std::memcmp(w, kEepromWriteCancel, 4) == 0) return EepromOp::Cancel;
  return EepromOp::Word;
}

namespace tg {

int ArgumentBytes(Letter letter) {
  switch (letter) {
    case Letter::Frequency:
    case Letter::SweepSetup:
    case Letter::SweepStart:
    case Letter::SweepStep:
      return 4;
    case Letter::SweepPoints:
      return 2;
    case Letter::Attenuation:
      return 1;
  }
  return -1;
}

Command Frequency(std::uint32_t units) { return WithLe32(Letter::Frequency, units); }
Command Attenuation(std::uint8_t code) { return Make(Letter::Attenuation, {code}); }

// The points go most significant byte first here, unlike SweepPoints.
Command SweepSetup(std::uint8_t attenuationCode, int points) {
  // 300 points go out as 01 2C here, where SweepPoints sends 2C 01.
  return Make(Letter::SweepSetup, {0x00, attenuationCode, static_cast<std::uint8_t>(points / 256),
                                   static_cast<std::uint8_t>(points % 256)});
}

Command SweepStart(std::uint32_t units) { return WithLe32(Letter::SweepStart, units); }
Command SweepStep(std::uint32_t units) { return WithLe32(Letter::SweepStep, units); }
Command SweepPoints(int points) { return Make(Letter::SweepPoints, {Low(points), High(points)}); }

std::uint32_t ReadUnits(const std::uint8_t* c) {
  return static_cast<std::uint32_t>(c[1]) | static_cast<std::uint32_t>(c[2]) << 8 |
         static_cast<std::uint32_t>(c[3]) << 16 | static_cast<std::uint32_t>(c[4]) << 24;
}

// c[1] is the fixed zero byte that SweepSetup sends first, so it is skipped.
SweepSetupFields ReadSweepSetup(const std::uint8_t* c) { return {c[2], c[3] << 8 | c[4]}; }
int ReadSweepPoints(const std::uint8_t* c) { return Le16(c + 1); }

}  // namespace tg

}  // namespace kv::protocol

// The receiver's command vocabulary: every command letter named once, an
// encoder per command that gives the plain bytes SendRequest frames, and the
// field readers the virtual receiver's firmware decodes them with. Commands to
// the tracking generator, which travel on its own interface, are in tg.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/pipe_protocol.h"

namespace kv::protocol {

// One receiver command as sent: the letter, then 0 to 4 argument bytes. Made
// only by the encoders below (the constructor keeps a brace list of loose
// bytes from passing for one).
struct Command {
  explicit Command() = default;

  std::uint8_t bytes[kMaxCommandBytes] = {};
  std::size_t count = 0;

  std::uint8_t letter() const { return bytes[0]; }
  const std::uint8_t* begin() const { return bytes; }
  const std::uint8_t* end() const { return bytes + count; }
};

// Letters of the receiver's command interface.
enum class RxLetter : std::uint8_t {
  SynthWord = 'L',        // synthesizer register word
  DividerChain = 'D',     // LO band: direct or divided
  Attenuator = 'A',       // attenuator step
  Preamp = 'M',           // preamplifier
  IfPath = 'F',           // IF path
  Clock = 'C',            // clock family, external reference
  Digitizer = 'I',        // digitizer register write
  Capture = 'S',          // capture n x 512 pairs
  Stream = 'T',           // stream until Stop
  Stop = '3',             // ends a stream, a loop or what is still to come
  Eeprom = 'E',           // EEPROM read, write enable, data word, cancel
  Temperature = 'K',      // temperature read
  TriggerMode = 'O',      // step sync with the generator; long replies
  StepPattern = 'G',      // step pattern of the step sync
  SteppedCapture = 'N',   // step the LO through LO indices, one packet each
  BasebandSweep = 'B',    // baseband sweep in IF path 1
  LoTable = 'Y',          // load an LO table
  LoopCapture = 'X',      // framed captures over the loaded tables until Stop
};

// Argument bytes after a receiver letter; -1 for a letter the receiver does not know.
int ArgumentBytes(RxLetter letter);
// True for the commands that ask the data interface for samples.
bool IsDataRequest(RxLetter letter);

// Field values.
// 'D': 4 puts the mixer straight after the synthesizer; 0..3 divide further.
constexpr std::uint8_t kDirectChainCode = 4;
constexpr std::uint8_t kMaxDividedChainCode = 3;
// 'C': 8 + m selects clock family m; 1 switches to the external reference
// (family 1); 2 asks whether there is one (1-byte reply, nonzero: yes).
constexpr std::uint8_t kClockFamilyCodeBase = 8;
constexpr std::uint8_t kReferenceSelectCode = 1;
constexpr std::uint8_t kReferenceQueryCode = 2;
// 'I': the digitizer's registers that the library writes by name.
constexpr std::uint8_t kReducedGainRegister = 0x06;
constexpr std::uint8_t kRaisedGainRegister = 0x0C;
constexpr std::uint8_t kDecimationRegister = 0x0E;
constexpr std::uint8_t kRegisterOn = 0x80;
constexpr std::uint8_t kRegisterOff = 0x00;
constexpr int kDecimationRegisterOffset = 15;  // the register holds decimation + 15
// 'K' carries one byte that is always 0.
constexpr std::uint8_t kTemperatureQuery = 0x00;
// 'O' modes: step sync on and off; the pump's long-reply switch.
constexpr std::uint8_t kStepSyncOn = 2;
constexpr std::uint8_t kStepSyncOff = 0;
constexpr std::uint8_t kLongReplyOn = 3;
constexpr std::uint8_t kLongReplyOff = 0;
// 'B': the step code rides in the top three bits of the start's high byte.
constexpr int kBasebandStepCodeShift = 5;
constexpr int kBasebandStartHighMask = 0x1F;

// Encoders of the receiver's commands.
// Synthesizer register word, most significant byte first.
Command SynthWord(std::uint32_t word);
Command DividerChain(std::uint8_t code);
Command Attenuator(std::uint8_t step);
Command Preamp(std::uint8_t state);
Command IfPath(std::uint8_t path);
// Clock family m (0 or 1).
Command ClockFamily(int m);
Command ReferenceQuery();
Command ReferenceSelect();
Command DigitizerRegister(std::uint8_t reg, std::uint8_t value);
// Decimation d (1..) through its register.
Command Decimation(int d);
Command ReducedGain(bool on);
Command RaisedGain(bool on);
// Capture of `units` x 512 pairs.
Command Capture(std::uint8_t units);
Command Stream();
Command Stop();
// EEPROM: read of the four bytes at `address` (<= 0x0FFC), the write enable,
// one table word (substituted where it would read as a read or the cancel),
// and the cancel.
Command EepromRead(std::uint16_t address);
Command EepromWriteEnable();
Command EepromWord(const std::uint8_t* word);
Command EepromWriteCancel();
// EepromWord's bytes into `command` (kEepromCommandBytes), for a caller that
// reckons what the receiver will store.
constexpr std::size_t kEepromCommandBytes = 5;
void EepromWriteCommand(const std::uint8_t* word, std::uint8_t* command);
Command Temperature();
Command TriggerMode(std::uint8_t mode);
// Step pattern a, b, each 16-bit little-endian.
Command StepPattern(int a, int b);
// LO positions first and second as 16-bit fields: the low byte in two's
// complement, then the value / 256 truncated toward zero (0 for -255..-1).
Command SteppedCapture(int first, int second);
// Start and stop in MHz (start <= 0x1FFF, stop <= 0xFFFF), step code 0..7.
Command BasebandSweep(int startMHz, int stepCode, int stopMHz);
// Table `table` of count + 1 LO indices from firstIndex (16-bit little-endian).
Command LoTable(int table, int count, int firstIndex);
Command LoopCapture(int tables, int packets);
// The first command after the pipe opens.
Command StartUp();

// Field readers of the firmware; each takes a command whose count the
// letter's ArgumentBytes has been checked against.
std::uint32_t ReadSynthWord(const std::uint8_t* command);
struct StepPair {
  int a = 0;  // first 16-bit field
  int b = 0;  // second 16-bit field
};
StepPair ReadStepPattern(const std::uint8_t* command);
// The positions as the receiver takes them: unsigned 16-bit.
StepPair ReadSteppedCapture(const std::uint8_t* command);
struct BasebandFields {
  int startMHz = 0;
  int stepCode = 0;
  int stopMHz = 0;
};
BasebandFields ReadBasebandSweep(const std::uint8_t* command);
struct LoTableFields {
  int table = 0;
  int count = 0;
  int firstIndex = 0;
};
LoTableFields ReadLoTable(const std::uint8_t* command);
struct LoopFields {
  int tables = 0;
  int packets = 0;
};
LoopFields ReadLoopCapture(const std::uint8_t* command);
enum class EepromOp { Read, WriteEnable, Cancel, Word };
// What an 'E' command asks; *address is set for a read.
EepromOp ReadEepromOp(const std::uint8_t* command, unsigned* address);

// The tracking generator's commands (opcode SendTg). Frequencies are in
// units of 10 Hz, 32-bit little-endian.
namespace tg {

enum class Letter : std::uint8_t {
  Frequency = 'F',    // fixed output frequency
  Attenuation = 'A',  // attenuation code, dB
  SweepSetup = 'L',   // 0x00, attenuation code, points high byte, low byte
  SweepStart = 'S',
  SweepStep = 'T',
  SweepPoints = 'G',  // points, 16-bit little-endian
};

constexpr double kFrequencyUnitHz = 10.0;

int ArgumentBytes(Letter letter);

Command Frequency(std::uint32_t units);
Command Attenuation(std::uint8_t code);
Command SweepSetup(std::uint8_t attenuationCode, int points);
Command SweepStart(std::uint32_t units);
Command SweepStep(std::uint32_t units);
Command SweepPoints(int points);

// The 10 Hz units of Frequency, SweepStart and SweepStep.
std::uint32_t ReadUnits(const std::uint8_t* command);
struct SweepSetupFields {
  int attenuationCode = 0;
  int points = 0;
};
SweepSetupFields ReadSweepSetup(const std::uint8_t* command);
int ReadSweepPoints(const std::uint8_t* command);

}  // namespace tg

}  // namespace kv::protocol

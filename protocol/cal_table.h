// The receiver's calibration table as stored in its 4096-byte EEPROM, and the
// codes of its EEPROM commands (their encoders: receiver_commands.h). The
// library decodes the fields and the virtual receiver encodes them, both from
// these definitions. Multi-byte words are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/receiver_commands.h"

namespace kv::protocol {

constexpr std::size_t kCalTableSize = 4096;

namespace cal {
// Field offsets (bytes) and sizes.
constexpr std::size_t kPreampVlfTable = 112;    // 15 bytes, 1/32 dB, 300 kHz + j x 50 kHz
constexpr int kPreampVlfEntries = 15;
constexpr std::size_t kIfPathOffsetLow = 129;   // byte, 0.1 dB, below 150 MHz
constexpr std::size_t kIfPathOffsetHigh = 130;  // byte, 0.1 dB, 150 MHz and up
constexpr std::size_t kGainLowTable = 132;      // 4 rows x 150, (b - 128) / 32 dB, 1 MHz + i x 1 MHz
constexpr std::size_t kGainHighTable = 732;     // 4 rows x 426, (b - 128) / 16 dB, 150 MHz + i x 10 MHz
constexpr int kLowEntries = 150;
constexpr int kHighEntries = 426;
constexpr int kAttenuatorRows = 4;
constexpr std::size_t kIfResponseBytes0 = 2436;  // 51 bytes, 0.01 units
constexpr std::size_t kIfResponseBytes1 = 2488;  // 51 bytes, 0.01 units
constexpr int kIfResponseCells = 51;
constexpr std::size_t kReducedGainOffset = 2540;  // word: w x 0.02 + 16.0 - 2.56 dB
constexpr std::size_t kRaisedGainOffset = 2542;   // word: w x 0.02 + 12.0 - 2.56 dB
constexpr std::size_t kRefLevelHigh = 2544;       // word: (w - 32768) x 0.001 - 10.5 dB
constexpr std::size_t kRefLevelLow = 2546;        // word: (w - 32768) x 0.001 - 10.5 dB
constexpr std::size_t kOscillatorTrim = 2548;     // word: 1 + (w - 32768) x 1e-9
constexpr std::size_t kPreampLowTable = 2552;     // 150 bytes, 0.1 dB
constexpr std::size_t kPreampHighTable = 2702;    // 426 bytes, 0.1 dB

// Scales of the fields.
constexpr double kGainLowUnitDb = 1.0 / 32.0;
constexpr double kGainHighUnitDb = 1.0 / 16.0;
constexpr int kGainZero = 128;
constexpr double kPreampVlfUnitDb = 1.0 / 32.0;
constexpr double kTenthDb = 0.1;
constexpr double kIfResponseUnit = 0.01;
constexpr double kSensitivityUnitDb = 0.02;
constexpr double kReducedGainBaseDb = 16.0 - 2.56;
constexpr double kRaisedGainBaseDb = 12.0 - 2.56;
constexpr int kWordZero = 32768;
constexpr double kRefLevelUnitDb = 0.001;
constexpr double kRefLevelBaseDb = -10.5;
constexpr double kTrimUnit = 1e-9;
}  // namespace cal

// Read access to a stored table, with each field in its own unit.
class CalTableView {
 public:
  explicit CalTableView(const std::uint8_t* table) : t_(table) {}

  std::uint8_t Byte(std::size_t offset) const { return t_[offset]; }
  std::uint16_t Word(std::size_t offset) const {
    return static_cast<std::uint16_t>(t_[offset] | (t_[offset + 1] << 8));
  }

  // IF response cell i (0..50) of IF path 0 or 1, as a factor.
  double IfResponse(int path, int i) const {
    return Byte((path == 0 ? cal::kIfResponseBytes0 : cal::kIfResponseBytes1) + i) *
           cal::kIfResponseUnit;
  }
  double OscillatorRatio() const {
    return 1.0 + (Word(cal::kOscillatorTrim) - cal::kWordZero) * cal::kTrimUnit;
  }
  double RefLevelLowDb() const { return RefLevel(cal::kRefLevelLow); }
  double RefLevelHighDb() const { return RefLevel(cal::kRefLevelHigh); }
  double ReducedGainOffsetDb() const {
    return Word(cal::kReducedGainOffset) * cal::kSensitivityUnitDb + cal::kReducedGainBaseDb;
  }
  double RaisedGainOffsetDb() const {
    return Word(cal::kRaisedGainOffset) * cal::kSensitivityUnitDb + cal::kRaisedGainBaseDb;
  }
  double IfPathOffsetLowDb() const { return Byte(cal::kIfPathOffsetLow) * cal::kTenthDb; }
  double IfPathOffsetHighDb() const { return Byte(cal::kIfPathOffsetHigh) * cal::kTenthDb; }
  // Raw gain-table bytes of attenuator row a (0..3), entry i.
  std::uint8_t GainLow(int a, int i) const { return Byte(cal::kGainLowTable + a * cal::kLowEntries + i); }
  std::uint8_t GainHigh(int a, int i) const {
    return Byte(cal::kGainHighTable + a * cal::kHighEntries + i);
  }
  std::uint8_t PreampLow(int i) const { return Byte(cal::kPreampLowTable + i); }
  std::uint8_t PreampHigh(int i) const { return Byte(cal::kPreampHighTable + i); }
  std::uint8_t PreampVlf(int j) const { return Byte(cal::kPreampVlfTable + j); }

 private:
  double RefLevel(std::size_t offset) const {
    return (Word(offset) - cal::kWordZero) * cal::kRefLevelUnitDb + cal::kRefLevelBaseDb;
  }
  const std::uint8_t* t_;
};

// The EEPROM's command codes: 'E' and four bytes.
// Read prefix: 0xFF 0x01, then the address low and high byte (address <= 0x0FFC).
constexpr std::uint8_t kEepromReadPrefix[2] = {0xFF, 0x01};
// Starts a table write: the next 1024 'E' commands carry its words in order.
// Its address bytes would lie past the end, so it can never be a read.
constexpr std::uint8_t kEepromWriteEnable[4] = {0xFF, 0x01, 0x5A, 0xA5};
// Cancels a write in progress (what was written so far stays).
constexpr std::uint8_t kEepromWriteCancel[4] = {0xFF, 0x00, 0xFF, 0x00};
// A data word that could be taken for a read or for the cancel code goes out
// with this as its first byte.
constexpr std::uint8_t kEepromWordSubstitute = 0xFE;
// The highest high byte of a read's address.
constexpr std::uint8_t kEepromLastPage = 0x0F;

}  // namespace kv::protocol

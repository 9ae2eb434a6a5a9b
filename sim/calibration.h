// The calibration the virtual receiver carries: its factory table, made by
// measuring the gain model on the table grids and encoding every field the way
// the amplitude correction decodes it, and the 4096-byte EEPROM image that holds
// it in the runtime folder across runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/cal_table.h"

namespace kv::sim {

using CalTable = std::array<std::uint8_t, protocol::kCalTableSize>;

// The factory table of a receiver whose reference runs (1 + e) times fast,
// e = referenceErrorPpm x 1e-6. Bytes no field uses are 0xFF, as erased EEPROM.
CalTable FactoryCalibration(double referenceErrorPpm);

// The factory IF response byte of cell `cell` (5 kHz cells from 10.575 MHz):
// what makes the sweep's passband table read the receiver's true passband.
std::uint8_t FactoryIfResponseByte(int cell);

// The EEPROM image: a 4096-byte file `sim-eeprom-<serial>.bin` in the runtime
// folder. Created with the factory table when missing or of the wrong size.
class EepromImage {
 public:
  // Loads (or creates) the image of `serial` in `runtimeDir`. When the file
  // cannot be written the image lives in memory only and `error` says why.
  EepromImage(const std::string& runtimeDir, const std::string& serial, double referenceErrorPpm);

  const CalTable& bytes() const { return bytes_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  // Four bytes from `address` (wrapping at the end of the image).
  void Read(unsigned address, std::uint8_t out[4]) const;
  // Stores four bytes at `address` (a multiple of 4, below 4096) in memory and in the file.
  void Write(unsigned address, const std::uint8_t word[4]);

  static std::string FileName(const std::string& serial);

 private:
  CalTable bytes_{};
  std::string path_;
  std::string error_;
};

}  // namespace kv::sim

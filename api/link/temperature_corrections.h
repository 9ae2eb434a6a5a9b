// Temperature-correction tables of one receiver, owned by its DeviceContext and
// loaded from a file the host names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

constexpr int kTemperatureRecords = 16;
constexpr int kLowGridPoints = 150;
constexpr int kHighGridPoints = 426;
constexpr int kAttenuatorSteps = 4;
constexpr int kShortCurvePoints = 52;
constexpr int kRecordScalars = 6;
constexpr int kTailValues = 16;  // 15 stored
// 16 records of 28,648 bytes, little-endian doubles.
constexpr std::size_t kTemperatureFileBytes = 458368;

class TemperatureCorrections {
 public:
  virtual ~TemperatureCorrections() = default;

  // Loads the file at `path`. True on success; on any failure (missing,
  // unreadable, wrong size, short read) false with every table unchanged.
  bool Load(const char* path);

  // Fills the tables from a whole file image of kTemperatureFileBytes.
  void Parse(const std::uint8_t* file);

  const double* temperatures() const { return recordScalars[2]; }

  std::uint8_t loaded = 0;
  double shortCurveA[kTemperatureRecords][kShortCurvePoints] = {};
  double shortCurveB[kTemperatureRecords][kShortCurvePoints] = {};
  double levelLow[kTemperatureRecords][kLowGridPoints][kAttenuatorSteps] = {};
  double levelHigh[kTemperatureRecords][kHighGridPoints][kAttenuatorSteps] = {};
  double lowBandExtra[kTemperatureRecords][kLowGridPoints] = {};
  double preampDelta[kTemperatureRecords][kHighGridPoints] = {};
  double ifPath0Low[kTemperatureRecords][kLowGridPoints] = {};
  double ifPath0High[kTemperatureRecords][kHighGridPoints] = {};
  double recordScalars[kRecordScalars][kTemperatureRecords] = {};  // [2] = temperatures
  double tailValues[kTemperatureRecords][kTailValues] = {};
};

}  // namespace kv

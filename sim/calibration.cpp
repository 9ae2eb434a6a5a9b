#include "sim/calibration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "sim/gain_model.h"
#include "sim/signal_path.h"

namespace kv::sim {
namespace {

namespace cal = protocol::cal;

// The sweep's passband table (dB per 486111.1 / 40 Hz of offset at decimation 1),
// which the library divides out; the factory IF response bytes make up for the
// difference between it and the receiver's true passband.
constexpr double kSweepPassbandDb[12] = {-0.6, -0.6, -0.5, -0.3, 0.0, 0.1,
                                         0.15, 0.2,  0.0,  -0.3, -0.6, -0.9};
constexpr double kSweepPassbandStepHz = 486111.1 / 40.0;
// The IF response cells: 51 of 5 kHz from 10.575 MHz, around the IF path 0 centre
// of clock family 0 (the cells are fixed in absolute IF frequency).
constexpr double kIfResponseStartHz = 10575000.0;
constexpr double kIfResponseCellHz = 5000.0;
// IF path 1 reads only its first cell for every offset: the mean over the part
// of the band a sweep keeps.
constexpr double kPathOneAverageSpanHz = 110e3;
constexpr std::uint8_t kErased = 0xFF;

double SweepPassbandDb(double offsetHz) {
  const double x = std::min(std::fabs(offsetHz) / kSweepPassbandStepHz, 10.999);
  const int i = static_cast<int>(std::floor(x));
  return (i + 1 - x) * kSweepPassbandDb[i] + (x - i) * kSweepPassbandDb[i + 1];
}

// The factor the library's sweep must apply on top of its table at `offsetHz`.
double IfResponseFactor(double offsetHz) {
  return std::pow(10.0, (SweepPassbandDb(offsetHz) - IqPassbandShapeDb(offsetHz)) / 10.0);
}

std::uint8_t ClampByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0));
}

void PutWord(CalTable* t, std::size_t offset, double value) {
  const auto w = static_cast<std::uint16_t>(std::clamp(std::nearbyint(value), 0.0, 65535.0));
  (*t)[offset] = static_cast<std::uint8_t>(w & 0xFF);
  (*t)[offset + 1] = static_cast<std::uint8_t>(w >> 8);
}

double RefWordDb(double refDb) {  // the word that decodes closest to refDb
  return std::nearbyint((refDb - cal::kRefLevelBaseDb) / cal::kRefLevelUnitDb);
}

// Encodes one band: a reference level (word at `refOffset`) and four gain rows,
// from the loss the model shows on the band's grid with the table's tilt removed.
template <int Entries>
void EncodeBand(CalTable* t, std::size_t refOffset, std::size_t rowsOffset, double firstHz,
                double stepHz, double unitDb, double tiltDbPerHz) {
  double rows[4][Entries];
  double lo = 1e9;
  double hi = -1e9;
  for (int a = 0; a < cal::kAttenuatorRows; ++a) {
    for (int i = 0; i < Entries; ++i) {
      const double f = firstHz + i * stepHz;
      rows[a][i] = gain::PathOneLossDb(f, a) - 5.0 * a - tiltDbPerHz * f;
      lo = std::min(lo, rows[a][i]);
      hi = std::max(hi, rows[a][i]);
    }
  }
  // The reference sits mid-way so the rows use their range evenly.
  const double refWord = RefWordDb((lo + hi) / 2.0);
  PutWord(t, refOffset, refWord + cal::kWordZero);
  const double refDb = refWord * cal::kRefLevelUnitDb + cal::kRefLevelBaseDb;
  for (int a = 0; a < cal::kAttenuatorRows; ++a) {
    for (int i = 0; i < Entries; ++i) {
      (*t)[rowsOffset + static_cast<std::size_t>(a * Entries + i)] =
          ClampByte(cal::kGainZero + (rows[a][i] - refDb) / unitDb);
    }
  }
}

}  // namespace

std::uint8_t FactoryIfResponseByte(int cell) {
  const double binIf = kIfResponseStartHz + kIfResponseCellHz * (cell + 0.5);
  return ClampByte(IfResponseFactor(binIf - clocks::kIfCentreFamily0) / cal::kIfResponseUnit);
}

CalTable FactoryCalibration(double referenceErrorPpm) {
  CalTable t;
  t.fill(kErased);

  EncodeBand<cal::kLowEntries>(&t, cal::kRefLevelLow, cal::kGainLowTable, 1e6, 1e6,
                               cal::kGainLowUnitDb, 0.0);
  EncodeBand<cal::kHighEntries>(&t, cal::kRefLevelHigh, cal::kGainHighTable,
                                gain::kHighBandStartHz, 10e6, cal::kGainHighUnitDb,
                                gain::kTableTiltDbPerHz);

  t[cal::kIfPathOffsetLow] = ClampByte(gain::IfPathOffsetDb(1e6) / cal::kTenthDb);
  t[cal::kIfPathOffsetHigh] = ClampByte(gain::IfPathOffsetDb(gain::kHighBandStartHz) / cal::kTenthDb);

  for (int i = 0; i < cal::kLowEntries; ++i) {
    t[cal::kPreampLowTable + i] = ClampByte(gain::PreampGainDb(1e6 + i * 1e6) / cal::kTenthDb);
  }
  for (int i = 0; i < cal::kHighEntries; ++i) {
    t[cal::kPreampHighTable + i] =
        ClampByte(gain::PreampGainDb(gain::kHighBandStartHz + i * 10e6) / cal::kTenthDb);
  }
  // The droop below 1 MHz is decoded against the (rounded) 1 MHz entry.
  const double atOneMhz = t[cal::kPreampLowTable] * cal::kTenthDb;
  for (int j = 0; j < cal::kPreampVlfEntries; ++j) {
    const double f = gain::kPreampVlfEdgeHz + j * 50e3;
    t[cal::kPreampVlfTable + j] = ClampByte((atOneMhz - gain::PreampGainDb(f)) / cal::kPreampVlfUnitDb);
  }

  PutWord(&t, cal::kReducedGainOffset,
          (gain::ReducedGainOffsetDb() - cal::kReducedGainBaseDb) / cal::kSensitivityUnitDb);
  PutWord(&t, cal::kRaisedGainOffset,
          (gain::RaisedGainOffsetDb() - cal::kRaisedGainBaseDb) / cal::kSensitivityUnitDb);

  for (int c = 0; c < cal::kIfResponseCells; ++c) {
    t[cal::kIfResponseBytes0 + c] = FactoryIfResponseByte(c);
  }
  double sum = 0;
  int n = 0;
  for (double x = -kPathOneAverageSpanHz; x <= kPathOneAverageSpanHz; x += 1000.0, ++n) {
    sum += IfResponseFactor(x);
  }
  const std::uint8_t pathOne = ClampByte(sum / n / cal::kIfResponseUnit);
  for (int c = 0; c < cal::kIfResponseCells; ++c) t[cal::kIfResponseBytes1 + c] = pathOne;

  // The library multiplies its planned frequencies by the ratio, so the trim
  // encodes nominal over actual.
  const double e = referenceErrorPpm * 1e-6;
  PutWord(&t, cal::kOscillatorTrim, cal::kWordZero + (1.0 / (1.0 + e) - 1.0) / cal::kTrimUnit);
  return t;
}

std::string EepromImage::FileName(const std::string& serial) {
  return "sim-eeprom-" + serial + ".bin";
}

EepromImage::EepromImage(const std::string& runtimeDir, const std::string& serial,
                         double referenceErrorPpm)
    : path_(runtimeDir + "/" + FileName(serial)) {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = pread(fd, bytes_.data(), bytes_.size(), 0);
    struct stat st {};
    const bool whole = fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(bytes_.size()) &&
                       n == static_cast<ssize_t>(bytes_.size());
    close(fd);
    if (whole) return;
  }
  // First use (or a damaged image): write the factory table, whole or not at all.
  bytes_ = FactoryCalibration(referenceErrorPpm);
  const std::string temp = path_ + ".new." + std::to_string(getpid());
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0 && write(out, bytes_.data(), bytes_.size()) ==
                            static_cast<ssize_t>(bytes_.size());
  if (out >= 0) ok = (close(out) == 0) && ok;
  ok = ok && rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    error_ = "EEPROM image " + path_ + ": " + std::strerror(errno) + " (kept in memory only)";
    unlink(temp.c_str());
  }
}

void EepromImage::Read(unsigned address, std::uint8_t out[4]) const {
  for (unsigned i = 0; i < 4; ++i) out[i] = bytes_[(address + i) % bytes_.size()];
}

void EepromImage::Write(unsigned address, const std::uint8_t word[4]) {
  if (address + 4 > bytes_.size()) return;
  std::memcpy(bytes_.data() + address, word, 4);
  const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, word, 4, static_cast<off_t>(address)) != 4) {
    error_ = "EEPROM image " + path_ + ": " + std::strerror(errno) + " (kept in memory only)";
  }
  if (fd >= 0) close(fd);
}

}  // namespace kv::sim

// The calibration table as the receiver hands it back: 4096 bytes of anything
// (an erased or damaged EEPROM), decoded and used for every level correction.
// Input: the table's bytes (the rest 0x80, as unread ones are), then the
// settings and frequencies come from a trailer after the 4096th byte.
#include <cmath>
#include <cstring>

#include "api/control/amplitude.h"
#include "api/dsp/iq_packet.h"
#include "api/link/calibration.h"
#include "fuzz/fuzz_support.h"
#include "protocol/cal_table.h"

using namespace kv;

namespace {

// The oscillator trim word moves the ratio by at most +-32,768 x 1e-9.
constexpr double kMaxTrim = 32768e-9;
// An IF-response cell is one byte in hundredths.
constexpr double kMaxIfResponse = 255 * protocol::cal::kIfResponseUnit;
constexpr double kIqPassbandHz = 125e3;

double ReadDouble(const std::uint8_t* p) {
  double value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DeviceContext* record = new DeviceContext;
  std::memset(record->calTable, 0x80, kCalTableBytes);
  std::memcpy(record->calTable, data, std::min(size, kCalTableBytes));
  ApplyCalibration(*record);
  KV_FUZZ_CHECK(std::fabs(record->oscillatorRatio - 1.0) <= kMaxTrim);
  for (int k = 0; k < protocol::cal::kIfResponseCells; ++k) {
    KV_FUZZ_CHECK(record->ifResponse0[k] >= 0.0 && record->ifResponse0[k] <= kMaxIfResponse);
    KV_FUZZ_CHECK(record->ifResponse1[k] >= 0.0 && record->ifResponse1[k] <= kMaxIfResponse);
  }

  // Trailer: settings byte, then frequencies as doubles.
  const std::uint8_t* trailer = data + std::min(size, kCalTableBytes);
  std::size_t left = size > kCalTableBytes ? size - kCalTableBytes : 0;
  const std::uint8_t settings = left > 0 ? trailer[0] : 0;
  if (left > 0) {
    ++trailer;
    --left;
  }
  record->initialized = settings & 1;
  record->preamp = (settings >> 1) & 1;
  record->sensitivityMode = (settings >> 2) % 4 - 1;  // -1..2
  record->ifPath = (settings >> 4) & 1;
  record->attenuationDb = 5 * ((settings >> 5) % 8) - 5;  // -5..30, beyond the rows too

  const double grid[] = {0.0, 1.0, 300e3, 325e3, 999e3, 1e6, 75.5e6, 149.99e6, 150e6,
                         151e6, 4.4e9, 4.5e9, 10e9, -1e6};
  for (double rf : grid) {
    const double c = LevelCorrection(*record, rf);
    // Near 0 Hz the preamplifier's roll-off is infinite by design.
    if (rf >= 1.0 || record->preamp == 0) {
      KV_FUZZ_CHECK(std::isfinite(c));
    }
  }
  for (; left >= sizeof(double); trailer += sizeof(double), left -= sizeof(double)) {
    const double rf = ReadDouble(trailer);
    const double c = LevelCorrection(*record, rf);
    if (!std::isfinite(rf)) {
      KV_FUZZ_CHECK(std::isnan(c));
      continue;
    }
    // The I/Q correction reads the IF-response cells over the passband, whose
    // table ends at 125 kHz from the centre.
    const double factor = IqCorrectionFactor(*record, std::fmod(rf, kIqPassbandHz));
    KV_FUZZ_CHECK(std::isfinite(factor) && factor >= 0.0);
  }
  return 0;
}

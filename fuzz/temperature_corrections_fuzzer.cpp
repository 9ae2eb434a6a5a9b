// A temperature-correction file the host names: read from disk, then used for
// the temperature term at any temperature, frequency and setting.
// Input: a mode byte, then the body. Mode bit 0 clear: the body is the file as
// it is (mostly of a wrong size), written to disk and loaded. Set: the file is
// the body repeated to the exact size, so that the values the body holds land
// in every table; it is parsed from memory, as the loader does once it has
// read the file whole (writing and reading 450 kB for every input would cost
// more than everything else here together).
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "api/control/amplitude.h"
#include "api/link/temperature_corrections.h"
#include "fuzz/fuzz_support.h"

using namespace kv;

namespace {

double DoubleAt(const std::vector<std::uint8_t>& file, std::size_t at) {
  double value;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool wholeFile = data[0] & 1;
  const std::uint8_t* body = data + 1;
  const std::size_t bodySize = size - 1;
  static std::vector<std::uint8_t> file;
  file.resize(wholeFile ? kTemperatureFileBytes : bodySize);
  // The body, then what is filled so far copied after itself: a few copies
  // however short the body is.
  std::memcpy(file.data(), body, std::min(bodySize, file.size()));
  for (std::size_t filled = bodySize; filled < file.size(); filled *= 2) {
    std::memcpy(file.data() + filled, file.data(), std::min(filled, file.size() - filled));
  }
  static const auto tables = std::make_unique<TemperatureCorrections>();
  if (wholeFile) {
    tables->Parse(file.data());
  } else {
    const std::string path = fuzz::ScratchDir() + "/corrections.bin";
    fuzz::WriteFile(path, file.data(), file.size());
    // Tables that no load has filled yet (a failed load leaves them as they are).
    static std::unique_ptr<TemperatureCorrections> untouched;
    if (!untouched) untouched = std::make_unique<TemperatureCorrections>();
    const bool loaded = untouched->Load(path.c_str());
    KV_FUZZ_CHECK(loaded == (file.size() == kTemperatureFileBytes));
    KV_FUZZ_CHECK(untouched->loaded == (loaded ? 1 : 0));
    if (!loaded) {
      KV_FUZZ_CHECK(untouched->temperatures()[0] == 0.0 && untouched->levelLow[15][149][3] == 0.0);
      return 0;
    }
    untouched.reset();
    tables->Parse(file.data());
  }
  KV_FUZZ_CHECK(tables->loaded == 1);
  KV_FUZZ_CHECK(std::memcmp(&tables->shortCurveA[0][0], file.data(), sizeof(double)) == 0);

  // Temperatures and frequencies from the file itself (any double the input
  // chooses), beside a few of each band.
  const double temperatures[] = {DoubleAt(file, 0), DoubleAt(file, 8), 30.0};
  const double frequencies[] = {DoubleAt(file, 16), DoubleAt(file, 24), 100e6, 1e9};
  for (double t : temperatures) {
    for (double rf : frequencies) {
      for (int step = -1; step <= kAttenuatorSteps; ++step) {
        for (int flags = 0; flags < 4; ++flags) {
          TemperatureTerm(*tables, t, rf, step, flags & 1, flags & 2);
        }
      }
    }
  }
  return 0;
}

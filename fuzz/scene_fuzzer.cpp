// Scene text as a user writes it: either a scene within every key's limits,
// or one line that names the source and the key.
#include <cmath>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/scene.h"

using namespace kv::sim;

namespace {

// Compares against '0' and '9' directly, so the locale plays no part and bytes above 127 fail.
bool IsSerial(const std::string& serial) {
  if (serial.size() != 8) return false;
  for (char c : serial) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Both ends count as inside. NaN fails both comparisons, so a value that is not a number is caught
// too.
bool Within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and size, so zero bytes in the input reach the parser.
  const std::string text(reinterpret_cast<const char*>(data), size);
  Scene scene;
  std::string error;
  if (!ParseScene(text, "fuzz", &scene, &error)) {
    // The source name passed to ParseScene, "fuzz", must come back at the very start of the
    // message.
    KV_FUZZ_CHECK(error.rfind("scene fuzz: ", 0) == 0);
    KV_FUZZ_CHECK(error.find('\n') == std::string::npos);
    return 0;
  }
  KV_FUZZ_CHECK(!scene.receivers.empty() &&
                scene.receivers.size() <= static_cast<std::size_t>(kMaxReceivers));
  // One set for receivers and generators together: insert reports false for a serial already seen,
  // so a generator may not share one with any receiver either.
  std::set<std::string> serials;
  for (const ReceiverSpec& rx : scene.receivers) {
    KV_FUZZ_CHECK(IsSerial(rx.serial) && serials.insert(rx.serial).second);
    // The generator is optional; without one there is no second serial to check.
    if (rx.generatorSerial) {
      KV_FUZZ_CHECK(IsSerial(*rx.generatorSerial) && serials.insert(*rx.generatorSerial).second);
    }
    KV_FUZZ_CHECK(Within(rx.temperatureC, -40, 85));
    KV_FUZZ_CHECK(Within(rx.referenceErrorPpm, -30, 30));
  }
  KV_FUZZ_CHECK(Within(scene.noiseDbmHz, -200, -100));
  KV_FUZZ_CHECK(Within(scene.imageRejectionDb, 0, 100));
  KV_FUZZ_CHECK(scene.signals.size() <= kMaxSignals);
  for (const Signal& s : scene.signals) {
    KV_FUZZ_CHECK(Within(s.freqHz, 0, kMaxSignalFreqHz));
    KV_FUZZ_CHECK(Within(s.levelDbm, -200, 30));
    if (s.fm) {
      KV_FUZZ_CHECK(Within(s.fm->rateHz, kMinModulationRateHz, kMaxModulationRateHz));
      KV_FUZZ_CHECK(Within(s.fm->deviationHz, 0, kMaxDeviationHz));
    }
    if (s.am) {
      KV_FUZZ_CHECK(Within(s.am->rateHz, kMinModulationRateHz, kMaxModulationRateHz));
      KV_FUZZ_CHECK(Within(s.am->depth, 0, 1));
    }
  }
  for (const auto& fault : {scene.faults.unplugAfterMs, scene.faults.stallAfterMs,
                            scene.faults.stallForMs}) {
    // A fault that the scene leaves unset has no value and is skipped.
    if (fault) KV_FUZZ_CHECK(Within(*fault, 0, kMaxFaultMs));
  }
  // The network's loss stays finite over every frequency a scene can hold.
  for (double f : {0.0, 1.0, 9e3, 1e6, 150e6, 1e9, 3e9, kMaxSignalFreqHz, -1.0,
                   scene.network.centerHz, scene.network.cornerHz}) {
    // The list includes zero, a negative frequency and the network's own center and corner, where
    // a ratio or logarithm is likeliest to turn infinite or NaN.
    KV_FUZZ_CHECK(std::isfinite(scene.network.LossDb(f)));
  }
  return 0;
}

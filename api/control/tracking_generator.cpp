#include "api/control/tracking_generator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/control/synthesizer.h"
#include "api/dsp/spectrum.h"
#include "api/link/stepped_reply.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The receiver needs this long after switching step sync before the pattern.
constexpr int kStepSyncSettleMs = 25;
// And the generator this long after its sweep plan.
constexpr int kSweepPlanSettleMs = 5;
// The receiver steps its LO in step sync with the synthesizer at modulus 100
// (fraction steps of 100 kHz at the VCO), whatever the last tuning left.
constexpr int kSteppedModulus = 100;
// 39 x 200 kHz = 7.8 MHz: IF path 1's IF lies that far below IF path 0's.
constexpr int kIfPathPositionShift = 39;
// Pattern value for steps wider than one LO position.
constexpr int kWideStepPattern = 217;
constexpr double kHalfPositionHz = 100000.0;
constexpr double kFrequencyScale = 0.1;  // Hz to the generator's 10 Hz units
constexpr double kMaxFrequencyUnits = 4294967295.0;
constexpr int kMaxField16 = 0xFFFF;
// The position fields of SteppedCapture are exact from -255 up.
constexpr int kMinPosition = -255;
// Each point's level is the peak of a 256-point spectrum of its last 256 pairs.
constexpr int kSpectrumBins = 128;
constexpr int kTailOffsetPairs = 256;
constexpr double kRawScale = 1.0;

// Frequency in the generator's 10 Hz units; false when it does not fit.
bool FrequencyUnits(double hz, std::uint32_t* units) {
  if (!(hz >= 0.0)) return false;  // also NaN; -1 Hz would truncate to 0 units
  const double u = std::trunc(hz * kFrequencyScale);
  if (!(u >= 0.0 && u <= kMaxFrequencyUnits)) return false;  // also NaN
  *units = static_cast<std::uint32_t>(u);
  return true;
}

void SendGenerator(DeviceContext& generator, const protocol::Command& command) {
  SendRequest(generator, command, protocol::Opcode::SendTg, 0);
}

// The generator's units of `hz`; callers have checked that it fits.
std::uint32_t UnitsOf(double hz) {
  std::uint32_t units = 0;
  FrequencyUnits(hz, &units);
  return units;
}

void SendReceiver(DeviceContext& receiver, const protocol::Command& command) {
  SendRequest(receiver, command, protocol::Opcode::SendOnly, 0);
}

bool FitsPosition(double position) { return position >= kMinPosition && position <= kMaxField16; }

// The index of the largest value; the first on ties.
int PeakIndex(const double* values, int count) {
  return static_cast<int>(std::max_element(values, values + count) - values);
}

}  // namespace

int PlanTgSweep(double startHz, double stepHz, int n, std::int32_t ifPath, TgSweepPlan* plan) {
  if (n < 1 || n > kMaxTgPoints) return KVAPI_ERR_ARGUMENT;
  if (!std::isfinite(startHz) || !std::isfinite(stepHz) || startHz < 0.0 ||
      stepHz < kTgFrequencyUnitHz) {
    return KVAPI_ERR_FREQUENCY;
  }
  const double stop = (n - 1) * stepHz + startHz;
  std::uint32_t unused = 0;
  if (!FrequencyUnits(stop, &unused)) return KVAPI_ERR_FREQUENCY;

  const double startPositions = startHz / kLoPositionHz;
  const double stopPositions = stop / kLoPositionHz;
  const double h = std::floor(startHz / kHalfPositionHz);
  double first, second;
  if (std::fmod(h, 2.0) != 0.0) {
    first = std::floor(startPositions + 0.5);
    second = std::ceil(stopPositions - 0.5);
    if (second < first) second = first + 1;
  } else {
    second = std::floor(startPositions);
    first = std::ceil(stopPositions - 1.0);
    if (second > first) first = second + 1;
  }
  double a = std::trunc(kLoPositionHz / stepHz);
  double b = std::trunc((startHz / kHalfPositionHz - h) * kHalfPositionHz / stepHz);
  if (first == second) {
    a = 1;
    b = n - 1;
  } else if (a == 0) {
    a = kWideStepPattern;
    b = std::floor(stepHz / kHalfPositionHz + 0.5);
    first = std::floor(startPositions + 0.5);
    second = std::ceil(stopPositions - 0.5);
  }
  if (ifPath != 0) {
    first -= kIfPathPositionShift;
    second -= kIfPathPositionShift;
  }
  if (!FitsPosition(first) || !FitsPosition(second) || !(b >= 0 && b <= kMaxField16) ||
      !(a >= 0 && a <= kMaxField16)) {
    return KVAPI_ERR_FREQUENCY;
  }
  plan->stopHz = stop;
  plan->first = static_cast<int>(first);
  plan->second = static_cast<int>(second);
  plan->a = static_cast<int>(a);
  plan->b = static_cast<int>(b);
  return KVAPI_OK;
}

void SetStepSync(DeviceContext& receiver, int a, int b) {
  SendReceiver(receiver,
               protocol::TriggerMode(a != 0 ? protocol::kStepSyncOn : protocol::kStepSyncOff));
  platform::SleepMs(kStepSyncSettleMs);
  SendReceiver(receiver, protocol::StepPattern(a, b));
}

void SendTgSweepPlan(DeviceContext& generator, double startHz, double stepHz, int n) {
  SendGenerator(generator, protocol::tg::SweepStart(UnitsOf(startHz)));
  SendGenerator(generator, protocol::tg::SweepStep(UnitsOf(stepHz)));
  SendGenerator(generator, protocol::tg::SweepPoints(n));
}

int SetTgFrequencyAttenuation(double frequencyHz, int attenuation) {
  DeviceContext& generator = library.deviceTable[0];
  if (!generator.tgPresent) return KVAPI_ERR_NO_TG;
  std::uint32_t units = 0;
  if (!FrequencyUnits(frequencyHz, &units)) return KVAPI_ERR_FREQUENCY;
  if (!LinkUsable(generator)) return KVAPI_ERR_LINK;
  SendGenerator(generator, protocol::tg::Frequency(units));
  SendGenerator(generator,
                protocol::tg::Attenuation(static_cast<std::uint8_t>(attenuation & 0xFF)));
  return KVAPI_OK;
}

int TgSyncOff() {
  DeviceContext* receiver = library.currentDevice;
  if (receiver == nullptr || !LinkUsable(*receiver)) return KVAPI_ERR_LINK;
  SetStepSync(*receiver, 0, 0);
  return KVAPI_OK;
}

int ProcTgSweep(double* levels, double startHz, double stepHz, int n, int attenuation) {
  if (levels == nullptr) return KVAPI_ERR_ARGUMENT;
  DeviceContext* receiver = library.currentDevice;
  // Arguments first, so that a sweep that cannot be sent is refused as such
  // even before a receiver is started.
  TgSweepPlan plan;
  const std::int32_t ifPath = receiver != nullptr ? receiver->ifPath : 0;
  if (const int status = PlanTgSweep(startHz, stepHz, n, ifPath, &plan); status != KVAPI_OK) {
    return status;
  }
  DeviceContext& generator = library.deviceTable[0];
  if (!generator.tgPresent) return KVAPI_ERR_NO_TG;
  if (receiver == nullptr || !LinkUsable(*receiver) || !LinkUsable(generator)) {
    return KVAPI_ERR_LINK;
  }

  const auto attenuationCode = static_cast<std::uint8_t>(attenuation & 0xFF);
  SendGenerator(generator, protocol::tg::Attenuation(attenuationCode));
  SendGenerator(generator, protocol::tg::SweepSetup(attenuationCode, n));
  SetStepSync(*receiver, plan.a, plan.b);
  SendTgSweepPlan(generator, startHz, stepHz, n);
  platform::SleepMs(kSweepPlanSettleMs);

  SendReceiver(*receiver, protocol::SynthWord(ModulusWord(kSteppedModulus)));

  const std::size_t replyBytes = protocol::kCaptureUnitBytes * static_cast<std::size_t>(n);
  SendRequest(*receiver, protocol::SteppedCapture(plan.first, plan.second),
              protocol::Opcode::SendRead, static_cast<std::uint32_t>(replyBytes));

  // Each packet is reduced as it arrives; levels is written only when all came.
  std::vector<double> measured(static_cast<std::size_t>(n));
  std::int32_t i[protocol::kCaptureUnitPairs];
  std::int32_t q[protocol::kCaptureUnitPairs];
  double spectrum[kSpectrumBins];
  for (int k = 0; k < n; ++k) {
    const std::size_t got = ReadSteppedPacket(*receiver, i, q);
    if (got != protocol::kCaptureUnitBytes) {
      DiscardRestOfReply(*receiver,
                         replyBytes - protocol::kCaptureUnitBytes * static_cast<std::size_t>(k) - got);
      return LinkUsable(*receiver) ? KVAPI_ERR_NO_DATA : KVAPI_ERR_LINK;
    }
    // 128 bins is a size the spectrum always serves.
    const bool served = IqPowerSpectrum(i + kTailOffsetPairs, q + kTailOffsetPairs,
                                        kSpectrumBins, kRawScale, spectrum);
    measured[static_cast<std::size_t>(k)] =
        served ? 10.0 * std::log10(spectrum[PeakIndex(spectrum, kSpectrumBins)]) : std::nan("");
  }
  std::copy(measured.begin(), measured.end(), levels);
  return KVAPI_OK;
}

}  // namespace kv

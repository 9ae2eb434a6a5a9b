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

namespace kv {
namespace {

// Generator commands.
constexpr std::uint8_t kTgFrequencyLetter = 'F';
constexpr std::uint8_t kTgAttenuationLetter = 'A';
constexpr std::uint8_t kTgSweepSetupLetter = 'L';
constexpr std::uint8_t kTgSweepStartLetter = 'S';
constexpr std::uint8_t kTgSweepStepLetter = 'T';
constexpr std::uint8_t kTgSweepPointsLetter = 'G';
// Receiver commands.
constexpr std::uint8_t kTriggerLetter = 'O';
constexpr std::uint8_t kStepSyncOn = 2;
constexpr std::uint8_t kStepSyncOff = 0;
constexpr std::uint8_t kStepPatternLetter = 'G';
constexpr std::uint8_t kSteppedCaptureLetter = 'N';
constexpr std::uint8_t kSynthLetter = 'L';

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
// PutPosition is exact from -255 up.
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

void PutLe16(std::uint8_t* at, int value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

void SendGenerator(DeviceContext& generator, std::size_t n) {
  SendRequest(generator, n, protocol::Opcode::SendTg, 0);
}

void SendFrequencyCommand(DeviceContext& generator, std::uint8_t letter, double hz) {
  std::uint32_t units = 0;
  FrequencyUnits(hz, &units);  // callers have checked that it fits
  generator.commandBytes[0] = letter;
  PutLe32(generator.commandBytes + 1, units);
  SendGenerator(generator, 5);
}

void SendReceiver(DeviceContext& receiver, std::size_t n) {
  SendRequest(receiver, n, protocol::Opcode::SendOnly, 0);
}

// 'N' positions: the low byte in two's complement, then the value / 256
// truncated toward zero (0 for -255..-1).
void PutPosition(std::uint8_t* at, int value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value / 256);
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
  receiver.commandBytes[0] = kTriggerLetter;
  receiver.commandBytes[1] = a != 0 ? kStepSyncOn : kStepSyncOff;
  SendReceiver(receiver, 2);
  platform::SleepMs(kStepSyncSettleMs);
  receiver.commandBytes[0] = kStepPatternLetter;
  PutLe16(receiver.commandBytes + 1, a);
  PutLe16(receiver.commandBytes + 3, b);
  SendReceiver(receiver, 5);
}

void SendTgSweepPlan(DeviceContext& generator, double startHz, double stepHz, int n) {
  SendFrequencyCommand(generator, kTgSweepStartLetter, startHz);
  SendFrequencyCommand(generator, kTgSweepStepLetter, stepHz);
  generator.commandBytes[0] = kTgSweepPointsLetter;
  PutLe16(generator.commandBytes + 1, n);
  SendGenerator(generator, 3);
}

int SetTgFrequencyAttenuation(double frequencyHz, int attenuation) {
  DeviceContext& generator = DeviceTable[0];
  if (!generator.tgPresent) return KVAPI_ERR_NO_TG;
  std::uint32_t units = 0;
  if (!FrequencyUnits(frequencyHz, &units)) return KVAPI_ERR_FREQUENCY;
  if (!LinkUsable(generator)) return KVAPI_ERR_LINK;
  SendFrequencyCommand(generator, kTgFrequencyLetter, frequencyHz);
  generator.commandBytes[0] = kTgAttenuationLetter;
  generator.commandBytes[1] = static_cast<std::uint8_t>(attenuation & 0xFF);
  SendGenerator(generator, 2);
  return KVAPI_OK;
}

int TgSyncOff() {
  DeviceContext* receiver = currentDevice;
  if (receiver == nullptr || !LinkUsable(*receiver)) return KVAPI_ERR_LINK;
  SetStepSync(*receiver, 0, 0);
  return KVAPI_OK;
}

int ProcTgSweep(double* levels, double startHz, double stepHz, int n, int attenuation) {
  if (levels == nullptr) return KVAPI_ERR_ARGUMENT;
  DeviceContext* receiver = currentDevice;
  // Arguments first, so that a sweep that cannot be sent is refused as such
  // even before a receiver is started.
  TgSweepPlan plan;
  const std::int32_t ifPath = receiver != nullptr ? receiver->ifPath : 0;
  if (const int status = PlanTgSweep(startHz, stepHz, n, ifPath, &plan); status != KVAPI_OK) {
    return status;
  }
  DeviceContext& generator = DeviceTable[0];
  if (!generator.tgPresent) return KVAPI_ERR_NO_TG;
  if (receiver == nullptr || !LinkUsable(*receiver) || !LinkUsable(generator)) {
    return KVAPI_ERR_LINK;
  }

  const auto attenuationCode = static_cast<std::uint8_t>(attenuation & 0xFF);
  generator.commandBytes[0] = kTgAttenuationLetter;
  generator.commandBytes[1] = attenuationCode;
  SendGenerator(generator, 2);
  generator.commandBytes[0] = kTgSweepSetupLetter;
  generator.commandBytes[1] = 0x00;
  generator.commandBytes[2] = attenuationCode;
  generator.commandBytes[3] = static_cast<std::uint8_t>(n / 256);
  generator.commandBytes[4] = static_cast<std::uint8_t>(n % 256);
  SendGenerator(generator, 5);
  SetStepSync(*receiver, plan.a, plan.b);
  SendTgSweepPlan(generator, startHz, stepHz, n);
  platform::SleepMs(kSweepPlanSettleMs);

  const std::uint32_t modulus = ModulusWord(kSteppedModulus);
  receiver->commandBytes[0] = kSynthLetter;
  for (int k = 0; k < 4; ++k) {
    receiver->commandBytes[1 + k] = static_cast<std::uint8_t>(modulus >> (24 - 8 * k));
  }
  SendReceiver(*receiver, 5);

  receiver->commandBytes[0] = kSteppedCaptureLetter;
  PutPosition(receiver->commandBytes + 1, plan.first);
  PutPosition(receiver->commandBytes + 3, plan.second);
  const std::size_t replyBytes = protocol::kCaptureUnitBytes * static_cast<std::size_t>(n);
  SendRequest(*receiver, 5, protocol::Opcode::SendRead, static_cast<std::uint32_t>(replyBytes));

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

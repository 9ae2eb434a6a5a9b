#include "sim/signal_path.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace kv::sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// IF passband ripple in dB at 0, 1, ... 125 kHz from the centre (decimation 1).
constexpr double kIqPassbandDb[126] = {
    0.0,   0.001, 0.0,   0.001, 0.006, 0.007, 0.011, 0.015, 0.021, 0.026, 0.03,  0.035, 0.047,
    0.052, 0.061, 0.071, 0.079, 0.089, 0.1,   0.11,  0.121, 0.133, 0.144, 0.156, 0.17,  0.184,
    0.196, 0.212, 0.226, 0.243, 0.256, 0.269, 0.287, 0.303, 0.32,  0.331, 0.352, 0.366, 0.387,
    0.402, 0.415, 0.434, 0.45,  0.466, 0.484, 0.501, 0.517, 0.534, 0.549, 0.566, 0.582, 0.598,
    0.611, 0.629, 0.643, 0.658, 0.67,  0.684, 0.698, 0.711, 0.724, 0.736, 0.75,  0.756, 0.768,
    0.779, 0.789, 0.796, 0.805, 0.812, 0.82,  0.828, 0.833, 0.837, 0.845, 0.844, 0.849, 0.85,
    0.85,  0.851, 0.852, 0.851, 0.848, 0.845, 0.842, 0.835, 0.831, 0.823, 0.816, 0.805, 0.799,
    0.787, 0.776, 0.763, 0.75,  0.733, 0.721, 0.704, 0.685, 0.664, 0.644, 0.624, 0.603, 0.58,
    0.554, 0.528, 0.501, 0.471, 0.445, 0.41,  0.38,  0.347, 0.314, 0.28,  0.241, 0.203, 0.166,
    0.123, 0.083, 0.038, -0.004, -0.049, -0.095, -0.144, -0.196, -0.247};

// The ripple holds up to 0.4 x the sample rate, then falls to the stop band by 0.5 x.
constexpr double kPassbandEdge = 0.4;
constexpr double kStopbandEdge = 0.5;
constexpr double kStopbandDb = -80.0;

// Phasors of plain carriers are renormalised this often against rounding drift.
constexpr std::size_t kRenormalisePairs = 4096;

std::uint64_t SplitMix(std::uint64_t* x) {
  std::uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Fraction of whole cycles of frequency f over time t, kept small for precision.
double CyclePhase(double f, double t) {
  const double cycles = f * t;
  return kTwoPi * (cycles - std::floor(cycles));
}

std::int16_t Quantize(double x) {
  const double v = std::nearbyint(x * kFullScale);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

namespace clocks {

double NominalSampleClock(int clockFamily) {
  return clockFamily == 0 ? kSampleClockFamily0 : kSampleClockFamily1;
}

double NominalIfCentre(int clockFamily, int ifPath) {
  if (ifPath != 0) return kIfPath1ClockMultiple * NominalSampleClock(clockFamily);
  return clockFamily == 0 ? kIfCentreFamily0 : kIfCentreFamily1;
}

}  // namespace clocks

double Tuning::SampleRate() const {
  return clocks::NominalSampleClock(clockFamily) * referenceScale / decimation;
}

double Tuning::IfCentre() const {
  return clocks::NominalIfCentre(clockFamily, frontEnd.ifPath) * referenceScale;
}

bool Tuning::Inverted() const { return !(clockFamily != 0 && frontEnd.ifPath == 0); }

bool Tuning::operator==(const Tuning& o) const {
  return loHz == o.loHz && clockFamily == o.clockFamily && decimation == o.decimation &&
         referenceScale == o.referenceScale &&
         frontEnd.attenuatorStep == o.frontEnd.attenuatorStep &&
         frontEnd.preamp == o.frontEnd.preamp && frontEnd.reducedGain == o.frontEnd.reducedGain &&
         frontEnd.raisedGain == o.frontEnd.raisedGain && frontEnd.ifPath == o.frontEnd.ifPath;
}

double IqPassbandShapeDb(double offsetHz) {
  const double a = std::fabs(offsetHz) * 1e-3;
  const int i = std::clamp(static_cast<int>(std::floor(a)), 0, 124);
  return (i + 1 - a) * kIqPassbandDb[i] + (a - i) * kIqPassbandDb[i + 1];
}

std::optional<double> PassbandDb(double basebandHz, const Tuning& tuning) {
  const double fs = tuning.SampleRate();
  const double x = std::fabs(basebandHz);
  if (x >= kStopbandEdge * fs) return std::nullopt;
  // The filter is digital: its shape scales with the decimation and the clock.
  const double scale = tuning.decimation / tuning.referenceScale;
  if (x < kPassbandEdge * fs) return IqPassbandShapeDb(x * scale);
  const double edgeDb = IqPassbandShapeDb(kPassbandEdge * fs * scale);
  const double along = (x - kPassbandEdge * fs) / ((kStopbandEdge - kPassbandEdge) * fs);
  return edgeDb + along * (kStopbandDb - edgeDb);
}

std::vector<Component> MixerProducts(const std::vector<InputSignal>& inputs, const Tuning& tuning,
                                     double imageRejectionDb) {
  std::vector<Component> out;
  const double ifCentre = tuning.IfCentre();
  const bool inverted = tuning.Inverted();
  for (const InputSignal& in : inputs) {
    // Only one of LO - f and f - LO is positive; a signal exactly at the LO gives none.
    const bool above = in.freqHz > tuning.loHz;
    const double fIf = above ? in.freqHz - tuning.loHz : tuning.loHz - in.freqHz;
    if (!(fIf > 0)) continue;
    const double b = inverted ? ifCentre - fIf : fIf - ifCentre;
    const std::optional<double> response = PassbandDb(b, tuning);
    if (!response) continue;
    double levelDbfs = in.levelDbm + GainDb(in.freqHz, tuning.frontEnd) + *response;
    if (above) levelDbfs -= imageRejectionDb;
    Component c;
    c.basebandHz = b;
    c.amplitude = std::pow(10.0, levelDbfs / 20.0);
    c.rfHz = in.freqHz;
    c.image = above;
    // f_if rises with f above the LO and falls below it; inversion flips it once more.
    c.fmSign = (above ? 1.0 : -1.0) * (inverted ? -1.0 : 1.0);
    c.fm = in.fm;
    c.am = in.am;
    if (c.amplitude > 0) out.push_back(c);
  }
  return out;
}

std::vector<PredictedTone> PredictTones(double freqHz, double levelDbm, const Tuning& tuning,
                                        double imageRejectionDb) {
  InputSignal in;
  in.freqHz = freqHz;
  in.levelDbm = levelDbm;
  std::vector<PredictedTone> out;
  for (const Component& c : MixerProducts({in}, tuning, imageRejectionDb)) {
    out.push_back({c.basebandHz, 20.0 * std::log10(c.amplitude), c.image});
  }
  return out;
}

double NoisePowerDbfs(double noiseDbmHz, const Tuning& tuning) {
  // The gain of the RF that lands at the capture centre with the LO above it.
  const double centreRf = std::fabs(tuning.loHz - tuning.IfCentre());
  return noiseDbmHz + 10.0 * std::log10(tuning.SampleRate()) + GainDb(centreRf, tuning.frontEnd);
}

SampleMaker::SampleMaker(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (auto& s : state_) s = SplitMix(&x);
}

std::uint64_t SampleMaker::Next() {  // xoshiro256**
  const std::uint64_t result = ((state_[1] * 5) << 7 | (state_[1] * 5) >> 57) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = (state_[3] << 45) | (state_[3] >> 19);
  return result;
}

double SampleMaker::Gaussian() {  // Box-Muller, one spare kept
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  const double u1 = (static_cast<double>(Next() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  const double u2 = static_cast<double>(Next() >> 11) * 0x1.0p-53;
  const double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(kTwoPi * u2);
  haveSpare_ = true;
  return r * std::cos(kTwoPi * u2);
}

void SampleMaker::Generate(const std::vector<Component>& components, double noisePowerDbfs,
                           double t0, double sampleRate, std::size_t count, std::uint8_t* out) {
  const double noiseSigma = std::sqrt(std::pow(10.0, noisePowerDbfs / 10.0) / 2.0);
  const double dt = 1.0 / sampleRate;
  // Plain carriers run as phasors; modulated ones are evaluated per pair.
  std::vector<std::complex<double>> phasor(components.size());
  std::vector<std::complex<double>> step(components.size());
  for (std::size_t c = 0; c < components.size(); ++c) {
    phasor[c] = std::polar(1.0, CyclePhase(components[c].basebandHz, t0));
    step[c] = std::polar(1.0, kTwoPi * components[c].basebandHz * dt);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const double t = t0 + static_cast<double>(k) * dt;
    std::complex<double> sum = 0;
    for (std::size_t c = 0; c < components.size(); ++c) {
      const Component& comp = components[c];
      double amplitude = comp.amplitude;
      if (comp.am) amplitude *= 1.0 + comp.am->depth * std::cos(CyclePhase(comp.am->rateHz, t));
      if (comp.fm) {
        const double phase = CyclePhase(comp.basebandHz, t0) +
                             kTwoPi * comp.basebandHz * static_cast<double>(k) * dt +
                             comp.fmSign * comp.fm->deviationHz / comp.fm->rateHz *
                                 std::sin(CyclePhase(comp.fm->rateHz, t));
        sum += std::polar(amplitude, phase);
      } else {
        sum += amplitude * phasor[c];
        phasor[c] *= step[c];
        if ((k + 1) % kRenormalisePairs == 0) phasor[c] /= std::abs(phasor[c]);
      }
    }
    const std::int16_t i = Quantize(sum.real() + noiseSigma * Gaussian());
    const std::int16_t q = Quantize(sum.imag() + noiseSigma * Gaussian());
    const auto ui = static_cast<std::uint16_t>(i);
    const auto uq = static_cast<std::uint16_t>(q);
    out[0] = static_cast<std::uint8_t>(ui & 0xFF);
    out[1] = static_cast<std::uint8_t>(ui >> 8);
    out[2] = static_cast<std::uint8_t>(uq & 0xFF);
    out[3] = static_cast<std::uint8_t>(uq >> 8);
    out += kBytesPerPair;
  }
}

}  // namespace kv::sim

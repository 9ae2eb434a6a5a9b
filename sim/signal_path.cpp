#include "sim/signal_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The RF that lands at the capture centre with the LO above it: where the
// noise's gain and noise figure are taken.
double CentreRfHz(const Tuning& tuning) { return std::fabs(tuning.loHz - tuning.IfCentre()); }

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

double InputNoiseDbmHz(double sceneNoiseDbmHz, const Tuning& tuning) {
  const double ownFactor =
      std::pow(10.0, NoiseFigureDb(CentreRfHz(tuning), tuning.frontEnd) / 10.0) - 1.0;
  return 10.0 * std::log10(std::pow(10.0, sceneNoiseDbmHz / 10.0) +
                           std::pow(10.0, kThermalNoiseDbmHz / 10.0) * ownFactor);
}

double NoisePowerDbfs(double sceneNoiseDbmHz, const Tuning& tuning) {
  return InputNoiseDbmHz(sceneNoiseDbmHz, tuning) + 10.0 * std::log10(tuning.SampleRate()) +
         GainDb(CentreRfHz(tuning), tuning.frontEnd);
}

double CaptureNoiseFloorDbfs(double sceneNoiseDbmHz, const Tuning& tuning) {
  // Rounding adds 1/12 LSB^2 to each of I and Q: uniform error, as it is once
  // the noise ahead of it is an LSB or more.
  const double digitizerLsb2 = 2.0 * (kDigitizerNoiseLsbPerPart * kDigitizerNoiseLsbPerPart + 1.0 / 12.0);
  return 10.0 * std::log10(std::pow(10.0, NoisePowerDbfs(sceneNoiseDbmHz, tuning) / 10.0) +
                           digitizerLsb2 / (kFullScale * kFullScale));
}

namespace {

// The ziggurat of 256 layers of equal area under the normal density (the
// constants of Marsaglia and Tsang: r where the tail begins, v each layer's
// area); layer 0 is the base with the tail beyond r.
constexpr std::size_t kZigguratLayers = 256;
constexpr double kZigguratR = 3.6541528853610088;
constexpr double kZigguratV = 4.92867323399e-3;

}  // namespace

struct NormalSource::Ziggurat {
  Ziggurat() {
    double f = std::exp(-0.5 * kZigguratR * kZigguratR);
    x[0] = kZigguratV / f;
    x[1] = kZigguratR;
    x[kZigguratLayers] = 0;
    for (std::size_t i = 2; i < kZigguratLayers; ++i) {
      x[i] = std::sqrt(-2.0 * std::log(kZigguratV / x[i - 1] + f));
      f = std::exp(-0.5 * x[i] * x[i]);
    }
    for (std::size_t i = 0; i < kZigguratLayers; ++i) inner[i] = x[i + 1] / x[i];
  }
  double x[kZigguratLayers + 1];  // right edge of each layer
  double inner[kZigguratLayers];  // the share of a layer that lies wholly under the curve
};

const NormalSource::Ziggurat& NormalSource::Tables() {
  static const Ziggurat z;
  return z;
}

namespace {

// Rounds to the nearest sample value, ties to even, and clips at the rails (a
// NaN takes the upper one). Adding 1.5 x 2^52 leaves no fraction bits, so the
// FPU's own rounding does the work without a library call.
std::int16_t Quantize(double lsb) {
  // std::max(-32768, NaN) is -32768: the argument order matters.
  lsb = std::min(32767.0, std::max(-32768.0, lsb));
  constexpr double kRoundingShift = 6755399441055744.0;
  return static_cast<std::int16_t>(static_cast<int>((lsb + kRoundingShift) - kRoundingShift));
}

// Little-endian I then Q.
void StorePair(std::int16_t i, std::int16_t q, std::uint8_t* out) {
  const std::uint32_t word =
      static_cast<std::uint16_t>(i) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(q)) << 16;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, &word, sizeof word);
#else
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
#endif
}

// Pairs made in one pass of each stage; plain carriers are renormalised once a block.
constexpr std::size_t kBlockPairs = 1024;

}  // namespace

NormalSource::NormalSource(std::uint64_t seed) : ziggurat_(&Tables()) {
  std::uint64_t x = seed;
  for (auto& s : state_) s = SplitMix(&x);
}

namespace {

std::uint64_t Xoshiro256(std::uint64_t* s) {  // xoshiro256**
  const std::uint64_t result = ((s[1] * 5) << 7 | (s[1] * 5) >> 57) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = (s[3] << 45) | (s[3] >> 19);
  return result;
}

}  // namespace

inline std::uint64_t NormalSource::Bits() { return Xoshiro256(state_); }

double NormalSource::Uniform() {
  return (static_cast<double>(Bits() >> 11) + 0.5) * 0x1.0p-53;
}

void NormalSource::Fill(double sigma, double* out, std::size_t count) {
  // Two values from each 64-bit draw, 32 bits each: 8 pick the layer, 24 the
  // position across it (finer than any sample needs). The generator's state
  // stays in locals, written back only around the rare slow path.
  std::uint64_t s[4] = {state_[0], state_[1], state_[2], state_[3]};
  const Ziggurat& z = *ziggurat_;
  const auto value = [this, &s, &z](std::uint32_t bits) {
    const std::size_t layer = bits & (kZigguratLayers - 1);
    const double u = static_cast<double>(bits >> 8) * 0x1.0p-23 - 1.0;  // [-1, 1)
    if (std::fabs(u) < z.inner[layer]) return u * z.x[layer];
    std::copy(s, s + 4, state_);
    const double x = Rare(layer, u);
    std::copy(state_, state_ + 4, s);
    return x;
  };
  for (std::size_t k = 0; k < count; k += 2) {
    const std::uint64_t bits = Xoshiro256(s);
    out[k] = sigma * value(static_cast<std::uint32_t>(bits));
    if (k + 1 < count) out[k + 1] = sigma * value(static_cast<std::uint32_t>(bits >> 32));
  }
  std::copy(s, s + 4, state_);
}

double NormalSource::Rare(std::size_t layer, double u) {
  const Ziggurat& z = *ziggurat_;
  for (;;) {
    if (layer == 0) {
      // The tail beyond r, by Marsaglia's method.
      double x = 0;
      double y = 0;
      do {
        x = std::log(Uniform()) / kZigguratR;
        y = std::log(Uniform());
      } while (-2.0 * y < x * x);
      return u < 0 ? x - kZigguratR : kZigguratR - x;
    }
    // The wedge of the layer that pokes out past the curve.
    const double x = u * z.x[layer];
    const double f0 = std::exp(-0.5 * (z.x[layer] * z.x[layer] - x * x));
    const double f1 = std::exp(-0.5 * (z.x[layer + 1] * z.x[layer + 1] - x * x));
    if (f1 + Uniform() * (f0 - f1) < 1.0) return x;
    const std::uint64_t bits = Bits();
    layer = bits & (kZigguratLayers - 1);
    u = static_cast<double>(bits >> 11) * 0x1.0p-52 - 1.0;
    if (std::fabs(u) < z.inner[layer]) return u * z.x[layer];
  }
}

SampleMaker::SampleMaker(std::uint64_t seed) : normal_(seed) {}

void SampleMaker::Generate(const std::vector<Component>& components, double noisePowerDbfs,
                           double t0, double sampleRate, std::size_t count, std::uint8_t* out) {
  // Everything in sample units (LSB) from here on, so the rounding needs no scaling.
  const double sigma =
      std::sqrt(std::pow(10.0, noisePowerDbfs / 10.0) / 2.0 * kFullScale * kFullScale +
                kDigitizerNoiseLsbPerPart * kDigitizerNoiseLsbPerPart);
  const double dt = 1.0 / sampleRate;
  // Carriers without FM run as phasors of their amplitude (AM scales them pair
  // by pair); FM carriers are evaluated pair by pair.
  struct Carrier {
    double re, im;          // the next pair's value, before AM
    double stepRe, stepIm;  // turn per pair
    double amplitude;
    const AmModulation* am;
  };
  std::vector<Carrier> carriers;
  std::vector<const Component*> frequencyModulated;
  for (const Component& c : components) {
    if (c.fm) {
      frequencyModulated.push_back(&c);
      continue;
    }
    const double a = c.amplitude * kFullScale;
    const double phase = CyclePhase(c.basebandHz, t0);
    const double step = kTwoPi * c.basebandHz * dt;
    carriers.push_back({a * std::cos(phase), a * std::sin(phase), std::cos(step), std::sin(step), a,
                        c.am ? &*c.am : nullptr});
  }

  double sumI[kBlockPairs];
  double sumQ[kBlockPairs];
  for (std::size_t first = 0; first < count; first += kBlockPairs) {
    const std::size_t n = std::min(kBlockPairs, count - first);
    normal_.Fill(sigma, sumI, n);
    normal_.Fill(sigma, sumQ, n);
    for (Carrier& c : carriers) {
      double re = c.re;
      double im = c.im;
      const auto turn = [&c, &re, &im] {
        const double turned = re * c.stepRe - im * c.stepIm;
        im = re * c.stepIm + im * c.stepRe;
        re = turned;
      };
      if (c.am == nullptr) {
        // Four phasors a pair apart, each turned four pairs at a time: four
        // short chains of arithmetic instead of one long one.
        double lr[4];
        double li[4];
        for (int j = 0; j < 4; ++j) {
          lr[j] = re;
          li[j] = im;
          turn();
        }
        const double s2r = c.stepRe * c.stepRe - c.stepIm * c.stepIm;
        const double s2i = 2.0 * c.stepRe * c.stepIm;
        const double s4r = s2r * s2r - s2i * s2i;
        const double s4i = 2.0 * s2r * s2i;
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
          for (int j = 0; j < 4; ++j) {
            sumI[k + j] += lr[j];
            sumQ[k + j] += li[j];
            const double turned = lr[j] * s4r - li[j] * s4i;
            li[j] = lr[j] * s4i + li[j] * s4r;
            lr[j] = turned;
          }
        }
        // The last pairs of a short block; the phasor of the pair after it.
        const std::size_t rest = n - k;
        for (std::size_t j = 0; j < rest; ++j) {
          sumI[k + j] += lr[j];
          sumQ[k + j] += li[j];
        }
        re = lr[rest];
        im = li[rest];
      } else {
        for (std::size_t k = 0; k < n; ++k) {
          const double t = t0 + static_cast<double>(first + k) * dt;
          const double envelope = 1.0 + c.am->depth * std::cos(CyclePhase(c.am->rateHz, t));
          sumI[k] += envelope * re;
          sumQ[k] += envelope * im;
          turn();
        }
      }
      // Back to the carrier's amplitude against rounding drift.
      const double g = c.amplitude / std::sqrt(re * re + im * im);
      c.re = re * g;
      c.im = im * g;
    }
    for (const Component* comp : frequencyModulated) {
      const double a = comp->amplitude * kFullScale;
      const double phase0 = CyclePhase(comp->basebandHz, t0);
      for (std::size_t k = 0; k < n; ++k) {
        const double index = static_cast<double>(first + k);
        const double t = t0 + index * dt;
        double amplitude = a;
        if (comp->am) amplitude *= 1.0 + comp->am->depth * std::cos(CyclePhase(comp->am->rateHz, t));
        double phase = phase0 + kTwoPi * comp->basebandHz * index * dt;
        if (comp->fm) {
          phase += comp->fmSign * comp->fm->deviationHz / comp->fm->rateHz *
                   std::sin(CyclePhase(comp->fm->rateHz, t));
        }
        sumI[k] += amplitude * std::cos(phase);
        sumQ[k] += amplitude * std::sin(phase);
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      StorePair(Quantize(sumI[k]), Quantize(sumQ[k]), out);
      out += kBytesPerPair;
    }
  }
}

}  // namespace kv::sim

// What the samples contain: the clocks, the mixer's two products, the IF filter
// and the digitizer (its spectrum inversion, decimation and passband), the
// levels, noise, 16-bit quantization and clipping. All frequencies are true
// physical ones; the receiver's reference runs at 10 MHz x (1 + e) and every
// clock derived from it scales with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/gain_model.h"
#include "sim/scene.h"

namespace kv::sim {

namespace clocks {
constexpr double kReferenceHz = 10e6;
constexpr double kSampleClockFamily0 = 486111.111111111;
constexpr double kSampleClockFamily1 = 468750.0;
constexpr double kIfCentreFamily0 = 10694444.444;  // IF path 0
constexpr double kIfCentreFamily1 = 10687500.0;    // IF path 0
constexpr int kIfPath1ClockMultiple = 6;            // IF path 1 sits at 6 x the sample clock
constexpr int kMaxDecimation = 16;

double NominalSampleClock(int clockFamily);
double NominalIfCentre(int clockFamily, int ifPath);
}  // namespace clocks

// A complex tone of this amplitude (in sample units) is 0 dBFS.
constexpr double kFullScale = 32768.0;
constexpr std::size_t kBytesPerPair = 4;

// Everything that decides what a sample holds at one moment.
struct Tuning {
  double loHz = 0;             // true LO frequency
  int clockFamily = 1;         // 0: 486111.1 Hz family, 1: 468750 Hz family
  int decimation = 1;          // 1..16
  double referenceScale = 1;   // 1 + e
  FrontEnd frontEnd;

  double SampleRate() const;   // true Hz
  double IfCentre() const;     // true Hz
  // The digitizer inverts the spectrum (b = IF centre - f_if) except in clock
  // family 1 with IF path 0 (b = f_if - IF centre).
  bool Inverted() const;
  bool operator==(const Tuning& o) const;
  bool operator!=(const Tuning& o) const { return !(*this == o); }
};

// The digitizer's passband: the shape of the library's IQ passband table, 0 dB
// at the centre, its last segment extended past 125 kHz, scaled in frequency
// with the decimation. `offsetHz` is at decimation 1.
double IqPassbandShapeDb(double offsetHz);

// Response in dB at baseband offset `basebandHz`: the ripple within 0.4 x the
// sample rate, then a linear-in-dB fall to 80 dB down at 0.5 x the sample rate.
// Nothing reaches the samples beyond that: returns nullopt.
std::optional<double> PassbandDb(double basebandHz, const Tuning& tuning);

// One signal at the input (a scene signal or the tracking generator's output).
struct InputSignal {
  double freqHz = 0;
  double levelDbm = 0;
  std::optional<FmModulation> fm;
  std::optional<AmModulation> am;
};

// One mixer product that reaches the samples.
struct Component {
  double basebandHz = 0;  // b
  double amplitude = 0;   // peak, in full-scale units (1.0 = 0 dBFS)
  double rfHz = 0;        // the input signal's frequency
  bool image = false;     // the product f - LO (signal above the LO)
  double fmSign = 1;      // +1 when b moves up with the RF, -1 when it moves down
  std::optional<FmModulation> fm;
  std::optional<AmModulation> am;
};

// Mixer products of `inputs` at `tuning`: LO - f and f - LO, each that is
// positive and falls within the digitizer's reach. `imageRejectionDb`
// attenuates products of signals above the LO.
std::vector<Component> MixerProducts(const std::vector<InputSignal>& inputs, const Tuning& tuning,
                                     double imageRejectionDb);

// The level in dBFS at which a signal of `levelDbm` at `freqHz` appears, or
// nullopt when neither product reaches the samples; `basebandHz` receives where.
// (For tools and tests: the same arithmetic MixerProducts uses, one signal.)
struct PredictedTone {
  double basebandHz = 0;
  double levelDbfs = 0;
  bool image = false;
};
std::vector<PredictedTone> PredictTones(double freqHz, double levelDbm, const Tuning& tuning,
                                        double imageRejectionDb);

// Thermal noise density of a matched source at 290 K.
constexpr double kThermalNoiseDbmHz = -174.0;
// The digitizer's own noise: complex Gaussian of 1 LSB rms (|I + jQ|), so
// 1/sqrt(2) LSB in each of I and Q, ahead of the rounding to 16 bits.
constexpr double kDigitizerNoiseLsbPerPart = 0.70710678118654752;

// The noise density at the input in dBm/Hz: the scene's, plus the receiver's
// own kT0 (F - 1) with the noise figure F of NoiseFigureDb at the RF that lands
// at the capture centre.
double InputNoiseDbmHz(double sceneNoiseDbmHz, const Tuning& tuning);

// Noise power per complex sample in dBFS ahead of the digitizer: the input
// density of InputNoiseDbmHz over the sample rate, times the gain.
double NoisePowerDbfs(double sceneNoiseDbmHz, const Tuning& tuning);

// Mean power per complex sample of a capture away from signals, in dBFS:
// NoisePowerDbfs, the digitizer's own noise and the rounding to 16 bits.
double CaptureNoiseFloorDbfs(double sceneNoiseDbmHz, const Tuning& tuning);

// Normal values, reproducible for a seed and cheap: xoshiro256** feeding a
// 256-layer ziggurat, two values from one 64-bit draw in about 98 % of cases
// and no transcendental call in them.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed);
  // out[k] = sigma x a standard normal value, for k < count. Values come in
  // pairs from one draw: an odd count leaves half a draw unused.
  void Fill(double sigma, double* out, std::size_t count);

 private:
  struct Ziggurat;
  static const Ziggurat& Tables();
  std::uint64_t Bits();
  double Uniform();  // (0, 1)
  double Rare(std::size_t layer, double u);

  const Ziggurat* ziggurat_;
  std::uint64_t state_[4];
};

// Makes quantized sample pairs (16-bit little-endian I then Q) from components
// and complex Gaussian noise. Phases follow absolute time on the receiver's
// clock, so a signal runs on continuously from one request to the next.
class SampleMaker {
 public:
  explicit SampleMaker(std::uint64_t seed);

  // Writes `count` pairs, pair k taken at time t0 + k / sampleRate (seconds).
  // `noisePowerDbfs` is the noise ahead of the digitizer (NoisePowerDbfs); the
  // digitizer's own noise comes on top.
  void Generate(const std::vector<Component>& components, double noisePowerDbfs, double t0,
                double sampleRate, std::size_t count, std::uint8_t* out);

 private:
  NormalSource normal_;
};

}  // namespace kv::sim

// The scene: which virtual receivers sit on the bus and what their antennas see.
// Read from the JSON file that KV_SIM_SCENE names, or the built-in default scene
// (scenes/default.json in the source tree). A scene that cannot be used is
// refused with one message naming the file and the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::sim {

enum class Pace {
  Realtime,  // data become available at the true sample rate; a slow host loses data
  Unpaced,   // data are made as fast as the host reads them; nothing waits or is dropped
};

struct FmModulation {
  double rateHz = 0;       // > 0
  double deviationHz = 0;  // >= 0, peak
};

struct AmModulation {
  double rateHz = 0;  // > 0
  double depth = 0;   // 0..1
};

struct Signal {
  double freqHz = 0;     // true RF frequency, 0..4.5e9
  double levelDbm = 0;   // at the receiver input, -200..30
  std::optional<FmModulation> fm;
  std::optional<AmModulation> am;
};

// The device under test between the tracking generator and the receiver input.
struct Network {
  enum class Type { Through, Bandpass, Lowpass, Highpass };
  Type type = Type::Through;
  double centerHz = 0;     // bandpass
  double cornerHz = 0;     // lowpass, highpass
  double bandwidthHz = 0;  // bandpass
  double lossDb = 0;       // in the pass band

  // Loss in dB at `freqHz`: the pass-band loss plus the skirt of a third-order
  // response, so that a generator sweep draws a recognisable curve.
  double LossDb(double freqHz) const;
};

struct Faults {
  std::optional<double> unplugAfterMs;  // the receiver leaves the bus
  std::optional<double> stallAfterMs;   // commands are accepted, no more data come
  // How long the stall lasts; the data held back then arrive at once, late.
  // None: until the port is cycled.
  std::optional<double> stallForMs;
};

struct ReceiverSpec {
  std::string serial;  // 8 decimal digits
  double temperatureC = 30;
  double referenceErrorPpm = 0;
  bool externalReference = false;
  std::optional<std::string> generatorSerial;  // 8 digits when a tracking generator is attached
};

struct Scene {
  std::string source;  // file path, or the name of the built-in scene
  std::vector<ReceiverSpec> receivers;
  double noiseDbmHz = -160;
  double imageRejectionDb = 0;
  Pace pace = Pace::Realtime;
  std::uint64_t seed = 1;
  std::vector<Signal> signals;
  Network network;
  Faults faults;
};

// Limits of the scene keys. Each bound keeps the model finite: no value within
// them can make an infinite or undefined sample.
constexpr int kMaxReceivers = 8;
constexpr std::size_t kMaxSignals = 256;
constexpr double kMaxSignalFreqHz = 4.5e9;
// Modulation rates: the FM index deviation / rate stays below 1e9 radians.
constexpr double kMinModulationRateHz = 0.01;
constexpr double kMaxModulationRateHz = 1e6;
constexpr double kMaxDeviationHz = 1e7;
// Centre, corner and bandwidth of the network.
constexpr double kMinNetworkHz = 1;
constexpr double kMaxNetworkHz = 1e10;
constexpr double kMaxNetworkLossDb = 200;
constexpr double kMaxFaultMs = 1e9;

// Parses scene text. `sourceName` names the text in messages. On failure returns
// false and puts one line into `error`: "scene <source>: <key>: <problem>".
bool ParseScene(const std::string& text, const std::string& sourceName, Scene* scene,
                std::string* error);

// Reads and parses the file at `path`.
bool LoadSceneFile(const std::string& path, Scene* scene, std::string* error);

// The scene that KV_SIM_SCENE names, or the built-in default scene.
bool LoadSceneFromEnvironment(Scene* scene, std::string* error);

// The text of the built-in default scene (scenes/default.json, embedded at build time).
const char* DefaultSceneText();
extern const char kDefaultSceneName[];

}  // namespace kv::sim

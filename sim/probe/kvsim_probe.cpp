// kvsim-probe: opens a virtual receiver of a scene through the USB interface,
// sets it up from its options, takes one 'S' capture and prints each tone it
// finds, its baseband offset and level, next to what the model predicts.
//
//   kvsim-probe [--scene FILE] [--serial 8DIGITS] --lo HZ [--clock 0|1] [--if-path 0|1]
//               [--decimation D] [--atten STEP] [--preamp] [--units N] [--divided]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "protocol/pipe_protocol.h"
#include "protocol/receiver_commands.h"
#include "sim/analysis.h"
#include "sim/scene.h"
#include "sim/signal_path.h"
#include "sim/synthesizer.h"

namespace {

constexpr int kDefaultUnits = 16;  // 8192 pairs
constexpr std::uint32_t kReadSliceMs = 100;
constexpr int kCaptureTimeoutMs = 10000;
constexpr std::size_t kMaxTones = 12;
// Found and predicted tones within this many FFT bins are the same tone.
constexpr double kMatchBins = 2.0;
// Tones are reported this far above the lowest level the capture can show.
constexpr double kFindThresholdDbfs = -110.0;
// Modulation sidebands are looked for this many modulation rates from a carrier.
constexpr double kSidebandRates = 3.0;
// Predictions this far below the threshold are not worth a line.
constexpr double kPredictionFloorDbfs = -115.0;

// Defaults for whatever the command line leaves out. loHz starts at -1 to mark "not given": the
// parser accepts nothing at or below 0, so such a value after parsing means that --lo was missing.
struct Options {
  std::string scene;
  std::string serial;
  double loHz = -1;
  int clock = 1;
  int ifPath = 1;
  int decimation = 1;
  int atten = 2;
  bool preamp = false;
  bool divided = false;
  int units = kDefaultUnits;
};

constexpr char kUsage[] =
    "usage: kvsim-probe [--scene FILE] [--serial 8DIGITS] --lo HZ [--clock 0|1]\n"
    "                   [--if-path 0|1] [--decimation 1..16] [--atten 0..3] [--preamp]\n"
    "                   [--divided] [--units 1..255]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "kvsim-probe: %s\n%s", why, kUsage);
  return 2;
}

// Accepts text only if strtol consumes it to the end and the value lies in lo..hi, so "12x" and an
// empty string fail. A number too big for long comes back as LONG_MAX or LONG_MIN, which the small
// ranges used here reject. On failure *out keeps its old value.
bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The buffer has room for two bytes per command byte, as when framing escapes them all, plus one
// for a terminator. A frame length of 0 counts as failure, and so does a short write, since the
// receiver would then hold half a frame.
bool Send(kv::usb::Device* device, const kv::protocol::Command& command) {
  std::uint8_t frame[2 * kv::protocol::kMaxCommandBytes + 1];
  const std::size_t n =
      kv::protocol::FrameCommand(command.bytes, command.count, frame, sizeof frame);
  std::uint32_t written = 0;
  return n > 0 && device->Write(frame, static_cast<std::uint32_t>(n), &written) == kv::usb::Status::Ok &&
         written == n;
}


}  // namespace

// Exits with 2 for a bad command line, 1 when the capture could not be taken and 0 once it was
// analysed, even if predicted tones are missing from it.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Looks ahead at the next argument without consuming it. Options that take a value skip it
    // with their own ++i; otherwise the value would be parsed as an option in the next round.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* name) {
      if (value == nullptr) std::fprintf(stderr, "kvsim-probe: %s needs a value\n", name);
      return value != nullptr;
    };
    if (a == "--help" || a == "-h") {
      std::printf("kvsim-probe: one capture of a virtual receiver; each tone found beside the "
                  "model's prediction\n%s", kUsage);
      return 0;
    }
    if (a == "--preamp") {
      o.preamp = true;
    } else if (a == "--divided") {
      o.divided = true;
    } else if (a == "--scene") {
      if (!need("--scene")) return 2;
      o.scene = value;
      ++i;
    } else if (a == "--serial") {
      if (!need("--serial")) return 2;
      o.serial = value;
      ++i;
    } else if (a == "--lo") {
      if (!need("--lo")) return 2;
      char* end = nullptr;
      o.loHz = std::strtod(value, &end);
      // Written as !(x > 0) rather than x <= 0 so that "nan", which strtod accepts, is refused
      // too.
      if (end == value || *end != '\0' || !(o.loHz > 0)) return Usage("--lo wants a frequency in Hz above 0");
      ++i;
    } else if (a == "--clock" || a == "--if-path" || a == "--decimation" || a == "--atten" ||
               a == "--units") {
      if (!need(a.c_str())) return 2;
      struct Range {
        int lo, hi;
        int* out;
      };
      const Range r = a == "--clock"        ? Range{0, 1, &o.clock}
                      : a == "--if-path"    ? Range{0, 1, &o.ifPath}
                      : a == "--decimation" ? Range{1, 16, &o.decimation}
                      : a == "--atten"      ? Range{0, 3, &o.atten}
                                            : Range{1, 255, &o.units};
      if (!ParseInt(value, r.lo, r.hi, r.out)) {
        return Usage((a + " wants a whole number from " + std::to_string(r.lo) + " to " +
                      std::to_string(r.hi)).c_str());
      }
      ++i;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (o.loHz <= 0) return Usage("--lo is required");

  // The environment has to be set before the scene is loaded and the bus opened below. The final 1
  // replaces a value inherited from the caller; without --scene an inherited KV_SIM_SCENE stays as
  // it is.
  setenv("KV_USB", "sim", 1);
  if (!o.scene.empty()) setenv("KV_SIM_SCENE", o.scene.c_str(), 1);
  kv::sim::Scene scene;
  std::string error;
  if (!kv::sim::LoadSceneFromEnvironment(&scene, &error)) {
    std::fprintf(stderr, "kvsim-probe: %s\n", error.c_str());
    return 1;
  }
  const kv::sim::ReceiverSpec* spec = &scene.receivers[0];
  for (const auto& r : scene.receivers) {
    if (r.serial == o.serial) spec = &r;
  }
  // A serial that matches no receiver leaves spec on the first one, which this comparison detects.
  // Without --serial that first one is the intended choice.
  if (!o.serial.empty() && spec->serial != o.serial) {
    std::fprintf(stderr, "kvsim-probe: no receiver %s in %s\n", o.serial.c_str(), scene.source.c_str());
    return 1;
  }

  auto bus = kv::usb::OpenBus(&error);
  if (!bus) {
    std::fprintf(stderr, "kvsim-probe: %s\n", error.c_str());
    return 1;
  }
  std::vector<kv::usb::DeviceInfo> list;
  bus->ListDevices(&list);
  std::unique_ptr<kv::usb::Device> data;
  std::unique_ptr<kv::usb::Device> command;
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    // A receiver has two bus entries, its serial plus A for data and plus B for commands: 12345678
    // is opened as 12345678A and 12345678B. Other entries get a null slot and are passed over.
    auto* slot = list[i].serial == spec->serial + "A"   ? &data
                 : list[i].serial == spec->serial + "B" ? &command
                                                        : nullptr;
    if (slot != nullptr && bus->Open(i, slot) != kv::usb::Status::Ok) {
      std::fprintf(stderr, "kvsim-probe: %s is open elsewhere\n", list[i].serial.c_str());
      return 1;
    }
  }
  if (!data || !command) {
    std::fprintf(stderr, "kvsim-probe: receiver %s is not on the bus\n", spec->serial.c_str());
    return 1;
  }

  const kv::sim::SynthesizerPlan plan = kv::sim::PlanSynthesizer(o.loHz, o.divided);
  namespace p = kv::protocol;
  // The chain stops at the first refused write, and the capture request comes last so that the
  // settings are in place when it is taken. The synthesizer steps go out in the same order in
  // which they are replayed into the local model further down; keep the two sequences alike.
  bool ok = Send(command.get(), p::ClockFamily(o.clock)) &&
            Send(command.get(), p::IfPath(static_cast<std::uint8_t>(o.ifPath))) &&
            Send(command.get(), p::Decimation(o.decimation)) &&
            Send(command.get(), p::Attenuator(static_cast<std::uint8_t>(o.atten))) &&
            Send(command.get(), p::Preamp(o.preamp ? 1 : 0)) &&
            Send(command.get(), p::SynthWord(plan.outputDividerWord)) &&
            Send(command.get(), p::DividerChain(static_cast<std::uint8_t>(plan.dividerChain))) &&
            Send(command.get(), p::SynthWord(plan.modulusWord)) &&
            Send(command.get(), p::SynthWord(plan.integerWord)) &&
            Send(command.get(), p::Capture(static_cast<std::uint8_t>(o.units)));
  if (!ok) {
    std::fprintf(stderr, "kvsim-probe: the command interface refused a write\n");
    return 1;
  }

  // A unit is 512 pairs. The reply is a 4-byte header and 4 bytes per pair, so the default 16
  // units make 8192 pairs and 4 + 32768 = 32772 bytes.
  const std::size_t pairs = static_cast<std::size_t>(o.units) * 512;
  std::vector<std::uint8_t> bytes(4 + 4 * pairs);
  std::size_t got = 0;
  data->SetTimeouts(kReadSliceMs, kReadSliceMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureTimeoutMs);
  // A read may bring part of the capture and still be Ok, so the loop asks for the remainder until
  // it is complete, a read fails or the deadline passes. The short read timeout lets the deadline
  // be looked at in between.
  while (got < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    std::uint32_t n = 0;
    if (data->Read(bytes.data() + got, static_cast<std::uint32_t>(bytes.size() - got), &n) !=
        kv::usb::Status::Ok) {
      break;
    }
    got += n;
  }
  if (got != bytes.size() || bytes[0] != 0xA5 || bytes[1] != 0x5A || bytes[2] != 0xF0 ||
      bytes[3] != 0x0F) {
    std::fprintf(stderr, "kvsim-probe: the capture did not arrive whole (%zu of %zu bytes)\n", got,
                 bytes.size());
    return 1;
  }

  // The receiver's own view of the settings, for the prediction.
  kv::sim::Synthesizer synth;
  // Replaying the words that were sent gives the LO they really produce, which can differ from the
  // one asked for; predictions based on o.loHz would be off by that difference.
  synth.WriteRegister(plan.outputDividerWord);
  synth.SetDividerChain(plan.dividerChain);
  synth.WriteRegister(plan.modulusWord);
  synth.WriteRegister(plan.integerWord);
  kv::sim::Tuning tuning;
  tuning.clockFamily = o.clock;
  tuning.decimation = o.decimation;
  // With clock family 1 and an external reference the scale is exactly 1; otherwise the scene's
  // error applies, so 2 ppm gives 1.000002. This must be set before loHz, which is computed from
  // it.
  tuning.referenceScale =
      o.clock == 1 && spec->externalReference ? 1.0 : 1.0 + spec->referenceErrorPpm * 1e-6;
  tuning.loHz = synth.LoHz(kv::sim::clocks::kReferenceHz * tuning.referenceScale);
  tuning.frontEnd.attenuatorStep = o.atten;
  tuning.frontEnd.preamp = o.preamp;
  tuning.frontEnd.ifPath = o.ifPath;

  kv::sim::analysis::Capture capture;
  capture.sampleRate = tuning.SampleRate();
  capture.i.resize(pairs);
  capture.q.resize(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::uint8_t* b = bytes.data() + 4 + 4 * k;
    capture.i[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
    capture.q[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2] | b[3] << 8));
  }
  const double bin = kv::sim::analysis::BinWidthHz(capture);
  std::size_t railed = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    railed += std::fabs(capture.i[k]) >= 32767 || std::fabs(capture.q[k]) >= 32767;
  }

  struct Prediction {
    double freqHz, levelDbm, basebandHz, levelDbfs;
    bool image, matched;
    double reachHz;  // how far its modulation spreads it (0 for a plain carrier)
  };
  std::vector<Prediction> predictions;
  for (const auto& s : scene.signals) {
    // Carson's rule for FM, both sidebands and their harmonics for AM.
    double reach = 0;
    // With 5000 Hz deviation and a 1000 Hz rate the reach is 5000 + 3 * 1000 = 8000 Hz to either
    // side. A signal with both kinds of modulation takes the larger reach.
    if (s.fm) reach = s.fm->deviationHz + kSidebandRates * s.fm->rateHz;
    if (s.am) reach = std::max(reach, kSidebandRates * s.am->rateHz);
    for (const auto& p : kv::sim::PredictTones(s.freqHz, s.levelDbm, tuning, scene.imageRejectionDb)) {
      if (p.levelDbfs > kPredictionFloorDbfs) {
        predictions.push_back({s.freqHz, s.levelDbm, p.basebandHz, p.levelDbfs, p.image, false, reach});
      }
    }
  }

  std::printf("receiver %s, scene %s\n", spec->serial.c_str(), scene.source.c_str());
  std::printf("LO asked %.3f Hz, the words give %.3f Hz (%s band); clock family %d, IF path %d "
              "(centre %.3f Hz), decimation %d, attenuator step %d, preamp %s\n",
              o.loHz, tuning.loHz, plan.dividerChain == kv::sim::Synthesizer::kDirectBand ? "direct" : "divided",
              o.clock, o.ifPath, tuning.IfCentre(), o.decimation, o.atten, o.preamp ? "on" : "off");
  std::printf("%zu pairs at %.3f Hz, FFT bin %.2f Hz\n", pairs, capture.sampleRate, bin);
  if (railed > 0) {
    std::printf("%zu pairs reach full scale: the input clips (more attenuation, no preamp?)\n", railed);
  }
  std::printf("\n");
  std::printf("%14s %10s   %14s %10s   %s\n", "offset Hz", "dBFS", "predicted Hz", "dBFS", "signal");
  const auto peaks = kv::sim::analysis::FindPeaks(capture, kFindThresholdDbfs, kMaxTones);
  if (peaks.empty()) std::printf("no tone found above %.0f dBFS\n", kFindThresholdDbfs);
  for (const auto& peak : peaks) {
    Prediction* match = nullptr;
    for (auto& p : predictions) {
      // A prediction that already has its peak is skipped, so it cannot explain two of them. With
      // 100 Hz bins the peak may lie up to 200 Hz away.
      if (!p.matched && std::fabs(p.basebandHz - peak.freqHz) <= kMatchBins * bin) match = &p;
    }
    if (match != nullptr) {
      match->matched = true;
      std::printf("%14.1f %10.2f   %14.1f %10.2f   %.6f MHz at %.1f dBm%s\n", peak.freqHz,
                  peak.levelDbfs, match->basebandHz, match->levelDbfs, match->freqHz * 1e-6,
                  match->levelDbm,
                  match->reachHz > 0 ? " (modulated: the carrier shares its power with sidebands)"
                  : match->image     ? " (image: above the LO)"
                                     : "");
      continue;
    }
    const Prediction* carrier = nullptr;
    for (const auto& p : predictions) {
      // A peak without a match of its own may be a sideband. Matched predictions count here as
      // well, because a carrier may already have claimed its own peak. With a reach of 8000 Hz and
      // 100 Hz bins, peaks within 8200 Hz are put down to it.
      if (p.reachHz > 0 && std::fabs(p.basebandHz - peak.freqHz) <= p.reachHz + kMatchBins * bin) {
        carrier = &p;
      }
    }
    if (carrier != nullptr) {
      std::printf("%14.1f %10.2f   %14s %10s   modulation of %.6f MHz\n", peak.freqHz, peak.levelDbfs,
                  "-", "-", carrier->freqHz * 1e-6);
    } else {
      std::printf("%14.1f %10.2f   %14s %10s   (no scene signal predicted here)\n", peak.freqHz,
                  peak.levelDbfs, "-", "-");
    }
  }
  // The prediction floor lies 5 dB below the peak threshold, so a tone predicted at -113 dBFS can
  // be listed here although the search was set to -110 dBFS.
  for (const auto& p : predictions) {
    if (!p.matched) {
      std::printf("%14s %10s   %14.1f %10.2f   %.6f MHz at %.1f dBm: predicted, not found\n", "-", "-",
                  p.basebandHz, p.levelDbfs, p.freqHz * 1e-6, p.levelDbm);
    }
  }
  return 0;
}

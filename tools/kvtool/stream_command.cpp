// `kvtool stream`: I/Q at a centre frequency, to a SigMF recording or as the
// power of each packet.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/measure_settings.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sigmf.h"

namespace kvtool {
namespace {

// A whole packet that follows lost data.
constexpr int kPacketAfterGap = KVAPI_ERR_PACKET_LOST;
// Consecutive packets that may fail before a stream counts as ended, and the
// longest time without a whole packet: each restart after a stall takes about
// a second, so a receiver that has stopped for good is given up on in seconds.
constexpr int kMaxMissingInARow = 8;
constexpr double kMaxSilenceSeconds = 3.0;

struct StreamRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  std::string output;  // SigMF name; empty: print each packet's power
  double seconds = 0;  // 0: until Ctrl-C (with an output)
  long packets = 0;    // 0: no limit (with an output); 10 without an output
  bool fineTune = true;  // shift the samples from the LO's centre onto frequencyHz
};

int RunStream(const GlobalOptions& options, const StreamRequest& request) {
  const bool recording = !request.output.empty();
  if (recording) {
    if (const int checked = CheckRecordingName(request.output); checked != kExitOk) return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  const int record = session.record();
  double reached = 0;
  if (const int tuned = TuneForStream(record, request.frequencyHz, request.frontEnd, &reached);
      tuned != kExitOk) {
    return tuned;
  }
  reached += KvHost_CentreCorrection(record, kStreamClockFamily, kStreamIfPath);

  const double ratio = OscillatorRatio(record);
  const double sampleRate = StreamSampleClockHz() / ratio;
  // The LO reaches a grid a few kHz apart: the samples are moved onto the
  // centre asked for, which the recording then names.
  std::unique_ptr<KvHostFineTune, void (*)(KvHostFineTune*)> tune(
      request.fineTune ? KvHost_FineTuneNew(request.frequencyHz - reached, sampleRate) : nullptr,
      KvHost_FineTuneFree);
  const double centre = tune ? request.frequencyHz : reached;
  Say("kvtool: %s\n", Describe(reached, request.frequencyHz) +
                           (tune ? ", samples shifted onto the centre asked for, " : ", ") +
                           FrontEndText(request.frontEnd));
  SigmfWriter writer;
  std::string error;
  if (recording) {
    SigmfDescription description;
    description.sampleRateHz = sampleRate;
    description.hardware = "receiver " + session.serial();
    description.description = "kvtool stream";
    description.levelCorrectionDb = LevelCorrectionDb(reached);
    description.settings = FrontEndText(request.frontEnd) + ", IF path 1, clock family 1";
    if (!writer.Open(request.output, description, &error)) {
      std::fprintf(stderr, "kvtool: %s\n", error.c_str());
      return kExitFile;
    }
  }

  // Without an output or a limit of its own, a stream shows ten packets.
  const long packetLimit =
      request.packets > 0 ? request.packets : (recording || request.seconds > 0 ? 0 : 10);
  const double secondsLimit = request.seconds;
  std::vector<int> i(kPacketPairs), q(kPacketPairs);
  long received = 0, missing = 0, gapsBefore = 0;
  int missingInARow = 0;
  bool newSegment = true, failed = false;
  if (!recording) std::printf("packet  mean power (dBFS)  channel power (dBm)\n");
  const auto begin = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  double lastWholeSeconds = 0;
  Progress progress(recording ? "recording" : "streaming",
                    secondsLimit > 0 ? static_cast<long>(std::ceil(secondsLimit)) : packetLimit);
  std::optional<PacketStream> stream(std::in_place, record);
  for (long packet = 0; !Interrupted(); ++packet) {
    if (packetLimit > 0 && received + missing >= packetLimit) break;
    if (secondsLimit > 0 && seconds() >= secondsLimit) break;
    const std::string datetime = UtcNow();
    const int result = stream->Next(i.data(), q.data());
    if (result == KVAPI_ERR_LINK || result == KVAPI_ERR_DEVICE_INDEX) {
      std::fprintf(stderr, "\nkvtool: the stream ended: %s\n", RunResultText(result, session.serial()).c_str());
      failed = true;
      break;
    }
    const bool whole = result == KVAPI_OK || result == kPacketAfterGap;
    if (result != KVAPI_OK) {
      // Samples are missing here: mark the place, never close it up silently.
      if (whole) {
        ++gapsBefore;
      } else {
        ++missing;
      }
      if (recording && !newSegment) {
        const std::string what = whole ? "samples lost before this point (the host fell behind)"
                                       : "samples lost: " + ResultText(result);
        if (!writer.MarkGap(what, &error)) break;
        newSegment = true;
      }
      if (!recording) std::printf("%6ld  %s\n", packet, whole ? "(after lost data)" : "incomplete");
    }
    if (!whole) {
      if (++missingInARow >= kMaxMissingInARow || seconds() - lastWholeSeconds >= kMaxSilenceSeconds) {
        std::fprintf(stderr, "\nkvtool: the receiver stopped sending\n");
        failed = true;
        break;
      }
    } else {
      missingInARow = 0;
      lastWholeSeconds = seconds();
      ++received;
      if (recording) {
        if (tune) KvHost_FineTuneInt(tune.get(), i.data(), q.data(), i.size(), 0);
        if (newSegment && !writer.BeginCapture(centre, datetime, &error)) break;
        if (!writer.Append(i.data(), q.data(), kPacketPairs, &error)) break;
        newSegment = false;
      } else {
        double power = 0;
        for (int k = 0; k < kPacketPairs; ++k) {
          power += static_cast<double>(i[k]) * i[k] + static_cast<double>(q[k]) * q[k];
        }
        power /= kPacketPairs * kFullScale * kFullScale;
        std::printf("%6ld  %8.2f  %19.2f\n", packet, 10.0 * std::log10(power > 0 ? power : 1e-30),
                    KVAPI_GetChannelPower(reached, i.data(), q.data(), kPacketPairs));
      }
    }
    progress.Update(secondsLimit > 0 ? static_cast<long>(seconds()) : received + missing);
  }
  progress.Finish();
  stream.reset();
  session.Close();
  if (!error.empty()) {
    std::fprintf(stderr, "kvtool: %s\n", error.c_str());
    return kExitFile;
  }
  if (recording) {
    if (!writer.Close(&error)) {
      std::fprintf(stderr, "kvtool: %s\n", error.c_str());
      return kExitFile;
    }
    char summary[256];
    std::snprintf(summary, sizeof summary, "%llu pairs (%.2f s) in %s",
                  static_cast<unsigned long long>(writer.samples()),
                  static_cast<double>(writer.samples()) / sampleRate, writer.dataPath().c_str());
    Say("kvtool: recorded %s\n", summary);
  } else {
    std::printf("%ld packets, %ld incomplete\n", received + missing, missing);
  }
  if (missing > 0 || gapsBefore > 0) {
    std::fprintf(stderr,
                 "kvtool: samples lost: %ld packet%s did not arrive, %ld packet%s followed lost "
                 "data%s\n",
                 missing, missing == 1 ? "" : "s", gapsBefore, gapsBefore == 1 ? "" : "s",
                 recording ? "; each gap is marked in the recording" : "");
  }
  if (failed) return kExitFailed;
  if (Interrupted()) return kExitInterrupted;
  return missing > 0 || gapsBefore > 0 ? kExitDataLost : kExitOk;
}

struct StreamArgs {
  std::string freq;
  StreamRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddStreamCommand(CLI::App* command) {
  auto args = std::make_shared<StreamArgs>();
  auto* freqOption = command->add_option("freq", args->freq, "Centre frequency (e.g. 100.3M)");
  command->add_option("-f,--freq", args->freq, "Same as the FREQ argument")->excludes(freqOption);
  command->add_flag("!--no-fine-tune", args->request.fineTune, kNoFineTuneHelp);
  command->add_option("-o,--output", args->request.output,
                      "Record to NAME.sigmf-data and NAME.sigmf-meta");
  command->add_option("-s,--seconds", args->request.seconds, "Stop after this many seconds")
      ->check(CLI::Range(0.0, 1e7));
  command->add_option("-n,--packets", args->request.packets,
                      "Stop after this many packets of 4096 pairs (default 10 without -o)")
      ->check(CLI::Range(1L, 100000000L));
  AddFrontEnd(command, &args->front);
  return [args, command](const GlobalOptions& options) {
    if (args->freq.empty()) return Mistake("stream: FREQ is required (e.g. kvtool stream 100.3M)");
    const std::string name = command->count("--freq") > 0 ? "--freq" : "FREQ";
    std::string problem;
    if (!ReadFrequency(name, args->freq, &args->request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &args->request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    return RunStream(options, args->request);
  };
}

}  // namespace kvtool

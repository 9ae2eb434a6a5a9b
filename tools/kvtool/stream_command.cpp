// `kvtool stream`: I/Q at a centre frequency, to a SigMF recording or as the
// power of each packet.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sigmf.h"

namespace kvtool {
namespace {

// How long a wait for a packet lasts before it looks for Ctrl-C again.
constexpr int kPacketWaitMs = 200;

struct StreamRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  std::string output;  // SigMF name; empty: print each packet's power
  double seconds = 0;  // 0: until Ctrl-C (with an output)
  long packets = 0;    // 0: no limit (with an output); 10 without an output
  bool fineTune = true;  // shift the samples from the LO's centre onto frequencyHz
};

// The host layer's stream, freed with it.
using StreamHandle = std::unique_ptr<KvHostStream, void (*)(KvHostStream*)>;

// Pairs lost before a packet, in whole packets (at least one for a gap).
long PacketsLost(const KvHostPacket& packet) {
  const unsigned long long pairs = packet.lost_pairs + KVHOST_STREAM_PACKET_PAIRS - 1;
  return std::max(1L, static_cast<long>(pairs / KVHOST_STREAM_PACKET_PAIRS));
}

int RunStream(const GlobalOptions& options, const StreamRequest& request) {
  const bool recording = !request.output.empty();
  if (recording) {
    if (const int checked = CheckRecordingName(request.output); checked != kExitOk) return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  char message[kHostMessageSize] = {};
  KvHostStream* opened = nullptr;
  // The default rate: the one every front end streams at.
  if (KvHost_StreamOpen(session.record(), request.frequencyHz, 0, &frontEnd,
                        request.fineTune ? 0 : KVHOST_LO_CENTRE, &opened, message,
                        sizeof message) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: cannot tune to %s: %s\n", FormatFrequency(request.frequencyHz).c_str(),
                 message);
    return kExitFailed;
  }
  StreamHandle stream(opened, KvHost_StreamFree);
  KvHostTunePlan plan{};
  KvHost_StreamPlan(stream.get(), &plan);
  const double sampleRate = plan.sample_rate_hz;
  // The LO reaches a grid a few kHz apart: unless told otherwise the host
  // layer moves the samples onto the centre asked for, which the recording names.
  const double centre = request.fineTune ? request.frequencyHz : plan.reached_hz;
  Say("kvtool: %s\n", Describe(plan.reached_hz, request.frequencyHz) +
                           (request.fineTune ? ", samples shifted onto the centre asked for, " : ", ") +
                           FrontEndText(request.frontEnd));
  SigmfWriter writer;
  std::string error;
  if (recording) {
    SigmfDescription description;
    description.sampleRateHz = sampleRate;
    description.hardware = "receiver " + session.serial();
    description.description = "kvtool stream";
    description.levelCorrectionDb = plan.level_correction_db;
    description.settings = FrontEndText(request.frontEnd) + ", " + SettingText(plan);
    if (!writer.Open(request.output, description, &error)) {
      std::fprintf(stderr, "kvtool: %s\n", error.c_str());
      return kExitFile;
    }
  }

  // Without an output or a limit of its own, a stream shows ten packets.
  const long packetLimit =
      request.packets > 0 ? request.packets : (recording || request.seconds > 0 ? 0 : 10);
  const double secondsLimit = request.seconds;
  std::vector<int> i(KVHOST_STREAM_PACKET_PAIRS), q(KVHOST_STREAM_PACKET_PAIRS);
  long received = 0, missing = 0, gapsBefore = 0;
  bool newSegment = true, failed = false;
  if (!recording) std::printf("packet  mean power (dBFS)  channel power (dBm)\n");
  const auto begin = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  Progress progress(recording ? "recording" : "streaming",
                    secondsLimit > 0 ? static_cast<long>(std::ceil(secondsLimit)) : packetLimit);
  if (KvHost_StreamStart(stream.get(), message, sizeof message) != KVHOST_OK) {
    progress.Finish();
    std::fprintf(stderr, "kvtool: the stream did not start: %s\n", message);
    return kExitFailed;
  }
  while (!Interrupted()) {
    if (packetLimit > 0 && received + missing >= packetLimit) break;
    if (secondsLimit > 0 && seconds() >= secondsLimit) break;
    const std::string datetime = UtcNow();
    KvHostPacket packet{};
    const int result = KvHost_StreamReadInt(stream.get(), i.data(), q.data(), &packet, kPacketWaitMs);
    if (result == KVHOST_TIMEOUT) continue;
    if (result == KVHOST_NO_DATA) {
      // The receiver went silent: the samples it did not send are lost, and
      // the recording says so where they stop.
      ++missing;
      if (recording && !newSegment) writer.MarkGap("samples lost: the receiver stopped sending", &error);
      std::fprintf(stderr, "\nkvtool: the receiver stopped sending\n");
      failed = true;
      break;
    }
    if (result != KVHOST_OK) {
      std::fprintf(stderr, "\nkvtool: the stream ended: %s\n", KvHost_ResultText(result));
      failed = true;
      break;
    }
    if (packet.gap) {
      // Samples are missing here: mark the place, never close it up silently.
      // A stall restarts the stream (its packets never came); otherwise the
      // host fell behind and the receiver's packets were dropped.
      const long lost = PacketsLost(packet);
      if (packet.restarted) {
        missing += lost;
      } else {
        ++gapsBefore;
      }
      if (recording && !newSegment) {
        const std::string what =
            packet.restarted ? "samples lost: the receiver stalled and the stream was started again"
                             : "samples lost before this point (the host fell behind)";
        if (!writer.MarkGap(what, &error)) break;
        newSegment = true;
      }
      if (!recording) std::printf("%6ld  (after lost data)\n", received + missing);
    }
    const long number = received + missing;
    ++received;
    if (recording) {
      if (newSegment && !writer.BeginCapture(centre, datetime, &error)) break;
      if (!writer.Append(i.data(), q.data(), KVHOST_STREAM_PACKET_PAIRS, &error)) break;
      newSegment = false;
    } else {
      double power = 0;
      for (int k = 0; k < KVHOST_STREAM_PACKET_PAIRS; ++k) {
        power += static_cast<double>(i[k]) * i[k] + static_cast<double>(q[k]) * q[k];
      }
      power /= KVHOST_STREAM_PACKET_PAIRS * KVHOST_FULL_SCALE * KVHOST_FULL_SCALE;
      const double dbfs = 10.0 * std::log10(power > 0 ? power : 1e-30);
      std::printf("%6ld  %8.2f  %19.2f\n", number, dbfs, dbfs + plan.level_correction_db);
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

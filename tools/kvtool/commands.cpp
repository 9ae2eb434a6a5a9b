#include "tools/kvtool/commands.h"

#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sigmf.h"
#include "tools/kvtool/values.h"
#include "tools/kvtool/measure_settings.h"
#include "tools/kvtool/output_files.h"

namespace kvtool {
namespace {

constexpr int kPacketPairs = 4096;
// Sample clocks of the two clock families, Hz, before the oscillator ratio.
constexpr double kSampleClockFamily0 = 486111.111;
constexpr double kSampleClockFamily1 = 468750.0;
// Streams run in clock family 1 and IF path 1, as the receiver powers up.
constexpr int kStreamClockFamily = 1;
constexpr int kStreamIfPath = 1;
// The divided LO band reaches up to about 264 MHz, the direct band from about
// 17 MHz up; between them either serves, the divided one up to here.
constexpr double kDividedBandTopHz = 200e6;
// A whole packet that follows lost data.
constexpr int kPacketAfterGap = KVAPI_ERR_PACKET_LOST;
// Consecutive packets that may fail before a stream counts as ended, and the
// longest time without a whole packet: each restart after a stall takes about
// a second, so a receiver that has stopped for good is given up on in seconds.
constexpr int kMaxMissingInARow = 8;
constexpr double kMaxSilenceSeconds = 3.0;
const char* kSensitivityNames[] = {"reduced", "nominal", "raised"};

void Say(const char* format, const std::string& text) {
  if (!Quiet()) std::fprintf(stderr, format, text.c_str());
}

double OscillatorRatio(int record) {
  CalTable table;
  KVAPI_CopyCalTable(table.data(), record);
  return kv::protocol::CalTableView(table.data()).OscillatorRatio();
}

// The level correction, dB, at `rf` for the settings in force: the library
// exports it only inside a channel power, which for one sample of full scale
// (power 1) is the correction alone.
double LevelCorrectionDb(double rf) {
  int i = static_cast<int>(kFullScale), q = 0;
  return KVAPI_GetChannelPower(rf, &i, &q, 1);
}

// Sets the front end and tunes the primary LO; the mixer band follows the
// frequency. On success *reached holds the RF the LO reached.
int Tune(int record, double frequencyHz, const FrontEnd& frontEnd, int ifPath, int clockFamily,
         double* reached) {
  const int preferred = frequencyHz < kDividedBandTopHz ? 0 : 1;
  int result = KVAPI_ERR_FREQUENCY;
  for (int band : {preferred, 1 - preferred}) {
    result = KVAPI_Configure(frontEnd.attenuationDb, band, frontEnd.sensitivity, 1, ifPath,
                             clockFamily);
    if (result != KVAPI_OK) return result;
    double wanted = frequencyHz;
    result = KVAPI_SetupLO(&wanted, 0, record);
    if (result == KVAPI_OK) {
      *reached = wanted;
      break;
    }
    if (result != KVAPI_ERR_FREQUENCY) return result;
  }
  if (result != KVAPI_OK) return result;
  if (frontEnd.preamp) {
    if (!KVAPI_IsPreampAvailable()) return KVAPI_ERR_ILLEGAL_MODE;
    KVAPI_SetPreamp(1);
  }
  return KVAPI_OK;
}

// Tune in the streaming setting. Returns an exit code after saying what failed.
int TuneForStream(int record, double frequencyHz, const FrontEnd& frontEnd, double* reached) {
  const int tuned = Tune(record, frequencyHz, frontEnd, kStreamIfPath, kStreamClockFamily, reached);
  if (tuned == KVAPI_OK) return kExitOk;
  std::fprintf(stderr, "kvtool: cannot tune to %s: %s\n", FormatFrequency(frequencyHz).c_str(),
               ResultText(tuned).c_str());
  return kExitFailed;
}

// The packets of a stream. The pump ends a stream that has been idle for
// about 250 ms (the receiver or the bus stalled); after a packet that did not
// arrive the stream is started again, so that a short stall costs a gap in
// the samples, not the rest of the run.
class PacketStream {
 public:
  explicit PacketStream(int record) : record_(record) { KVAPI_StartStreamingData(record_); }
  ~PacketStream() { KVAPI_StopStreamingData(record_); }
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;

  int Next(int* i, int* q) {
    if (restart_) {
      KVAPI_StopStreamingData(record_);
      KVAPI_StartStreamingData(record_);
      restart_ = false;
    }
    const int result = KVAPI_GetStreamingPacket(i, q, record_);
    restart_ = result == KVAPI_ERR_PACKET_INCOMPLETE;
    return result;
  }

 private:
  int record_;
  bool restart_ = false;
};

std::string Describe(double reached, double wanted) {
  char text[160];
  std::snprintf(text, sizeof text, "tuned to %.6f MHz (asked %.6f MHz)", reached / 1e6, wanted / 1e6);
  return text;
}

}  // namespace

std::string FrontEndText(const FrontEnd& frontEnd) {
  char text[120];
  std::snprintf(text, sizeof text, "attenuation %.0f dB, preamp %s, sensitivity %s",
                frontEnd.attenuationDb, frontEnd.preamp ? "on" : "off",
                kSensitivityNames[frontEnd.sensitivity]);
  return text;
}

int RunList(const GlobalOptions& options) {
  ChooseBus(options);
  if (const int scene = CheckScene(options); scene != kExitOk) return scene;
  kv::usb::BusListing listing;
  if (const int listed = ListBus(&listing); listed != kExitOk) return listed;
  if (listing.receivers.empty()) {
    std::printf("no receiver found\n");
    const char* bus = std::getenv("KV_USB");
    if (bus != nullptr && std::string(bus) == "sim") {
      std::fprintf(stderr, "kvtool: the virtual receiver's scene lists no receiver\n");
    } else {
      std::fprintf(stderr, "kvtool: no receiver found on USB. %s\n", kHardwareHint);
    }
    return kExitNoReceiver;
  }
  std::printf("device  serial    tracking generator  state\n");
  for (std::size_t i = 0; i < listing.receivers.size(); ++i) {
    const kv::usb::ReceiverEntry& r = listing.receivers[i];
    // A tracking generator on the bus serves whichever receiver starts first.
    const std::string generator = listing.generators > 0 ? "on the bus" : "no";
    std::printf("%-6zu  %-8s  %-18s  %s\n", i, r.serial.c_str(), generator.c_str(),
                r.inUse ? "in use" : "free");
  }
  return kExitOk;
}

int RunInfo(const GlobalOptions& options) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  CalTable table;
  KVAPI_CopyCalTable(table.data(), session.record());
  const kv::protocol::CalTableView cal(table.data());
  const double ratio = cal.OscillatorRatio();
  std::printf("receiver %d\n", session.record());
  std::printf("  serial              %d\n", KVAPI_GetSerNum());
  std::printf("  tracking generator  %s\n", session.hasGenerator() ? "present" : "none");
  std::printf("  temperature         %.2f C\n", static_cast<double>(KVAPI_GetTemperature()));
  std::printf("  oscillator ratio    %.9f (reference %+.3f ppm)\n", ratio,
              (1.0 / ratio - 1.0) * 1e6);
  std::printf("  reference levels    %.2f dB below 150 MHz, %.2f dB above\n",
              cal.RefLevelLowDb(), cal.RefLevelHighDb());
  std::printf("  IF response         %.2f (path 0, centre), %.2f (path 1)\n",
              cal.IfResponse(0, 25), cal.IfResponse(1, 0));
  std::printf("  start               %.1f s (calibration %s)\n", session.startSeconds(),
              session.fromCache() ? "from the cache" : "read from the receiver");
  return kExitOk;
}

int RunSaveTable(const GlobalOptions& options, const std::string& path) {
  if (const int checked = CheckOutputs({path}); checked != kExitOk) return checked;
  // What the receiver holds, never the cached copy.
  GlobalOptions reading = options;
  reading.rereadTable = true;
  Session session;
  if (const int opened = session.Open(reading); opened != kExitOk) return opened;
  CalTable table;
  KVAPI_CopyCalTable(table.data(), session.record());
  session.Close();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  out.flush();
  if (!out) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", path.c_str());
    return kExitFile;
  }
  std::printf("calibration table of receiver %s saved to %s\n", session.serial().c_str(),
              path.c_str());
  return kExitOk;
}

int RunWriteTable(const GlobalOptions& options, const std::string& path) {
  if (const std::string problem = CheckReadable(path); !problem.empty()) {
    std::fprintf(stderr, "kvtool: %s\n", problem.c_str());
    return kExitFile;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(kv::protocol::kCalTableSize + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(kv::protocol::kCalTableSize)) {
    std::fprintf(stderr, "kvtool: %s is not a %zu-byte calibration table\n", path.c_str(),
                 kv::protocol::kCalTableSize);
    return kExitFile;
  }
  CalTable table;
  std::copy_n(bytes.begin(), table.size(), table.begin());
  char problem[kHostMessageSize];
  if (KvHost_CheckTable(table.data(), problem, sizeof problem) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: %s does not look like a calibration table: %s\n", path.c_str(),
                 problem);
    return kExitFile;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  // The receiver's memory is written only by a run that was not interrupted.
  if (Interrupted()) return kExitInterrupted;
  {
    Progress progress("writing the calibration table", 1);
    KVAPI_WriteCalTable(table.data());
  }
  // The next start reads what was written: keep that, so it needs no reading.
  char error[kHostMessageSize];
  if (KvHost_StoreTable(session.serial().c_str(), table.data(), error, sizeof error) != KVHOST_OK) {
    KvHost_ForgetTable(session.serial().c_str());
    Say("kvtool: note: %s\n", std::string(error));
  }
  std::printf("calibration table written to receiver %s; it applies from its next start\n",
              session.serial().c_str());
  return kExitOk;
}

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
  const double sampleRate = kSampleClockFamily1 / ratio;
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

int RunPower(const GlobalOptions& options, const PowerRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  const int record = session.record();
  double reached = 0;
  if (const int tuned = TuneForStream(record, request.frequencyHz, request.frontEnd, &reached);
      tuned != kExitOk) {
    return tuned;
  }
  std::vector<int> i(kPacketPairs), q(kPacketPairs);
  double sum = 0;
  int counted = 0;
  {
    PacketStream stream(record);
    for (int packet = 0; packet < request.packets && !Interrupted(); ++packet) {
      if (stream.Next(i.data(), q.data()) != KVAPI_OK) continue;
      sum += std::pow(10.0, KVAPI_GetChannelPower(reached, i.data(), q.data(), kPacketPairs) / 10.0);
      ++counted;
    }
  }
  if (Interrupted()) return kExitInterrupted;
  if (counted == 0) {
    std::fprintf(stderr, "kvtool: no packet arrived\n");
    return kExitFailed;
  }
  std::printf("%.6f MHz  %.2f dBm\n", reached / 1e6, 10.0 * std::log10(sum / counted));
  Say("kvtool: %s\n", "channel power of " + std::to_string(counted * kPacketPairs) +
                          " pairs over the receiver's whole band, " +
                          FrontEndText(request.frontEnd));
  return kExitOk;
}

}  // namespace kvtool

// `kvtool measure`: the modulation figures of a carrier at a centre frequency.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "kv_api.h"
#include "tools/kvtool/capture_commands.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"

namespace kvtool {
namespace {

// Pairs of the capture that gives the measurement its calibrated level.
constexpr int kLevelPairs = 16384;
// The audio filters stay within half the sample rate (486 kHz at decimation 1).
constexpr double kFilterLimitHz = 243e3;

struct MeasureRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  double lowpassHz = 15e3;  // 0: off
  double bandpassHz = 0;    // 0: off
  bool json = false;
};

int RunMeasure(const GlobalOptions& options, const MeasureRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  MeasurementReceiverData data{};
  data.lowpassOn = request.lowpassHz > 0;
  data.lowpassCutoff = request.lowpassHz > 0 ? request.lowpassHz : 15e3;
  data.bandpassOn = request.bandpassHz > 0;
  data.bandpassFreq = request.bandpassHz > 0 ? request.bandpassHz : 1e3;
  // The measurement's own power figure is not level-corrected; the carrier's
  // level comes from a calibrated channel power of a capture at the same centre.
  double channelDbm = 0;
  const int result = InBandFor(request.frequencyHz, request.frontEnd, [&] {
    data.centerFreq = request.frequencyHz;
    const int measured = KVAPI_RunMeasurementReceiver(&data);
    if (measured != KVAPI_OK) return measured;
    std::vector<int> i(kLevelPairs), q(kLevelPairs);
    double centre = request.frequencyHz;
    const int captured = KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, kLevelPairs);
    if (captured == KVAPI_OK) channelDbm = KVAPI_GetChannelPower(centre, i.data(), q.data(), kLevelPairs);
    return captured;
  });
  if (result != KVAPI_OK) {
    std::fprintf(stderr, "kvtool: no measurement at %s: %s\n",
                 FormatFrequency(request.frequencyHz).c_str(), CaptureError(result).c_str());
    return result == KVAPI_ERR_ILLEGAL_MODE || result == KVAPI_ERR_ARGUMENT ? kExitUsage : kExitFailed;
  }
  const bool lowpass = data.lowpassOn != 0, bandpass = data.bandpassOn != 0;
  // The centre reached is within the tuning step of the one asked for.
  const Modulation figures = AboutTheCarrier(
      {data.fmPeakPos, data.fmPeakNeg, data.fmRms, data.amPeakPos, data.amPeakNeg, data.amRms},
      lowpass, bandpass, request.frequencyHz - data.carrierFreq);
  const char* unfiltered =
      "without the low-pass the figures take in everything the receiver passes within about "
      "200 kHz of the centre (other carriers, noise), not only this carrier's modulation";
  if (request.json) {
    nlohmann::json json = {
        {"center_hz", request.frequencyHz}, {"carrier_hz", data.carrierFreq},
        {"fm_peak_pos_hz", figures.fmPeakPos}, {"fm_peak_neg_hz", figures.fmPeakNeg},
        {"fm_rms_hz", figures.fmRms},          {"fm_audio_hz", data.fmAudioFreq},
        {"am_peak_pos_percent", figures.amPeakPos}, {"am_peak_neg_percent", figures.amPeakNeg},
        {"am_rms_percent", figures.amRms},     {"am_audio_hz", data.amAudioFreq},
        {"channel_power_dbm", channelDbm},
        {"power_db_uncalibrated", data.powerDb},
        {"lowpass_hz", lowpass ? data.lowpassCutoff : 0.0},
        {"bandpass_hz", bandpass ? data.bandpassFreq : 0.0}};
    if (!lowpass) json["note"] = unfiltered;
    std::printf("%s\n", json.dump(2).c_str());
    return kExitOk;
  }
  std::string filters = lowpass ? "low-pass " + FormatFrequency(data.lowpassCutoff) : "no low-pass";
  if (bandpass) filters += ", band-pass at " + FormatFrequency(data.bandpassFreq);
  std::printf("measurement at %.6f MHz (%s)\n", request.frequencyHz / 1e6, filters.c_str());
  if (!lowpass) std::printf("  (%s)\n", unfiltered);
  std::printf("  carrier frequency    %15.3f Hz\n", data.carrierFreq);
  std::printf("  FM deviation         %+10.1f Hz peak  %+10.1f Hz peak    %8.1f Hz rms\n",
              figures.fmPeakPos, figures.fmPeakNeg, figures.fmRms);
  std::printf("  FM modulating freq   %10.1f Hz\n", data.fmAudioFreq);
  std::printf("  AM depth             %10.1f %% up     %10.1f %% down     %8.1f %% rms\n",
              figures.amPeakPos, figures.amPeakNeg, figures.amRms);
  std::printf("  AM modulating freq   %10.1f Hz\n", data.amAudioFreq);
  std::printf("  channel power        %10.2f dBm (all the receiver passes, +-%.0f kHz)\n",
              channelDbm, kSampleClockHz / kDecimation / 2e3);
  return kExitOk;
}

struct MeasureArgs {
  std::string freq, lowpass = "15k", bandpass = "0";
  MeasureRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddMeasureCommand(CLI::App* command) {
  auto args = std::make_shared<MeasureArgs>();
  command->add_option("freq", args->freq, "Centre frequency (e.g. 433.92M)")->required();
  command->add_option("--lowpass", args->lowpass, "Audio low-pass cut-off, Hz; 0 turns it off")
      ->capture_default_str();
  command->add_option("--bandpass", args->bandpass, "Audio band-pass centre, Hz; 0 turns it off")
      ->capture_default_str();
  command->add_flag("--json", args->request.json, "Print the figures as JSON");
  AddFrontEnd(command, &args->front);
  return [args](const GlobalOptions& options) {
    MeasureRequest& request = args->request;
    std::string problem;
    if (!ReadFrequency("FREQ", args->freq, &request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    const std::optional<double> lowpass = ParseFrequency(args->lowpass);
    if (!lowpass || *lowpass < 0 || *lowpass >= kFilterLimitHz) {
      return Mistake("--lowpass: '" + args->lowpass + "' is not 0 (off) or a cut-off below 243 kHz");
    }
    const std::optional<double> bandpass = ParseFrequency(args->bandpass);
    if (!bandpass || *bandpass < 0 || *bandpass >= kFilterLimitHz) {
      return Mistake("--bandpass: '" + args->bandpass + "' is not 0 (off) or a centre below 243 kHz");
    }
    request.lowpassHz = *lowpass;
    request.bandpassHz = *bandpass;
    return RunMeasure(options, request);
  };
}

}  // namespace kvtool

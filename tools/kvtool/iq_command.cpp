// `kvtool iq` and `kvtool measure`: one capture at a centre frequency.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/capture_commands.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sigmf.h"
#include "tools/kvtool/measure_settings.h"

namespace kvtool {
namespace {

// Captures run in the measuring setting: the I/Q calibration and the
// measurement receiver's figures are made for its 486111.111 Hz sample clock.
// The divided LO band serves captures whose LO stays below this.
constexpr double kDividedLoTopHz = 250e6;
// Pairs of the capture that gives the measurement its calibrated level.
constexpr int kLevelPairs = 16384;

// Configures for a capture at `frequencyHz`: the mixer band whose LO reaches
// it. `capture` runs the capture; on KVAPI_ERR_FREQUENCY the other band is tried.
template <typename Capture>
int InBandFor(double frequencyHz, const FrontEnd& frontEnd, Capture capture) {
  const int preferred = frequencyHz + kIfHz < kDividedLoTopHz ? 0 : 1;
  int result = KVAPI_ERR_FREQUENCY;
  for (int band : {preferred, 1 - preferred}) {
    result = KVAPI_Configure(frontEnd.attenuationDb, band, frontEnd.sensitivity, kDecimation,
                             kIfPath, kClockFamily);
    if (result != KVAPI_OK) return result;
    if (frontEnd.preamp) {
      if (!KVAPI_IsPreampAvailable()) return KVAPI_ERR_ILLEGAL_MODE;
      KVAPI_SetPreamp(1);
    }
    result = capture();
    if (result != KVAPI_ERR_FREQUENCY) return result;
  }
  return result;
}

double OscillatorRatioOf(int record) {
  CalTable table;
  KVAPI_CopyCalTable(table.data(), record);
  return kv::protocol::CalTableView(table.data()).OscillatorRatio();
}

std::string CaptureError(int result) {
  if (result == 5) return "the capture did not arrive whole";
  if (result == 6) return "the capture did not begin with its header";
  return ResultText(result);
}

}  // namespace

int RunIq(const GlobalOptions& options, const IqRequest& request) {
  if (const int checked = CheckRecordingName(request.output); checked != kExitOk) return checked;
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  std::vector<int> i(static_cast<std::size_t>(request.count)), q(i.size());
  double centre = request.frequencyHz;
  std::string datetime;
  const int result = InBandFor(request.frequencyHz, request.frontEnd, [&] {
    centre = request.frequencyHz;
    datetime = UtcNow();
    return KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, request.count);
  });
  if (result != KVAPI_OK) {
    std::fprintf(stderr, "kvtool: no capture at %s: %s\n",
                 FormatFrequency(request.frequencyHz).c_str(), CaptureError(result).c_str());
    return kExitFailed;
  }
  // The level correction for the settings of the capture, at its centre: a
  // channel power of one full-scale sample is the correction alone.
  int unitI = static_cast<int>(kFullScale), unitQ = 0;
  SigmfDescription description;
  description.sampleRateHz = kSampleClockHz / kDecimation / OscillatorRatioOf(session.record());
  description.hardware = "receiver " + session.serial();
  description.description = "kvtool iq";
  description.levelCorrectionDb = KVAPI_GetChannelPower(centre, &unitI, &unitQ, 1);
  description.settings = FrontEndText(request.frontEnd) + ", IF path 0, clock family 0";
  // The centre the samples truly have: the one reported, less the part of the
  // IF that the reference's error moves.
  const double reached = centre + KvHost_CentreCorrection(session.record(), kClockFamily, kIfPath);
  session.Close();
  centre = reached;
  // The LO reaches a grid a few kHz apart: the samples are moved onto the
  // centre asked for, which the recording then names.
  if (request.fineTune) {
    if (KvHostFineTune* tune =
            KvHost_FineTuneNew(request.frequencyHz - reached, description.sampleRateHz)) {
      KvHost_FineTuneInt(tune, i.data(), q.data(), i.size(), 0);
      KvHost_FineTuneFree(tune);
      centre = request.frequencyHz;
    }
  }
  SigmfWriter writer;
  std::string error;
  if (!writer.Open(request.output, description, &error) ||
      !writer.BeginCapture(centre, datetime, &error) ||
      !writer.Append(i.data(), q.data(), request.count, &error) || !writer.Close(&error)) {
    std::fprintf(stderr, "kvtool: %s\n", error.c_str());
    return kExitFile;
  }
  if (!Quiet()) {
    std::fprintf(stderr, "kvtool: %d pairs centred on %.6f MHz (the LO reached %.6f MHz%s) in %s\n",
                 request.count, centre / 1e6, reached / 1e6,
                 centre != reached ? "; shifted onto the centre asked for" : "",
                 writer.dataPath().c_str());
  }
  return kExitOk;
}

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

}  // namespace kvtool

// `kvtool measure`: the modulation figures of a carrier at a centre frequency.
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"

namespace kvtool {
namespace {


// Builds the command that measures a carrier's FM and AM modulation and its channel power at one
// frequency. Setup binds the options to text fields and returns a callback; nothing is parsed into
// numbers or measured until that callback runs. The callback turns the text into a request,
// stopping at the first bad value, and passes the request on to the measuring function. That
// function opens a session, takes one measurement and prints it as text or JSON, and its exit code
// becomes the command's.
struct MeasureRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  double lowpassHz = 15e3;  // 0: off
  double bandpassHz = 0;    // 0: off
  bool json = false;
};

// Expects filter values already checked against the sample rate. Returns at the first step that
// fails, so figures are printed only after a successful measurement.
int RunMeasure(const GlobalOptions& options, const MeasureRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  // Opening the session can take time, so an interrupt that arrived meanwhile ends the run before
  // the measurement starts.
  if (Interrupted()) return kExitInterrupted;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  KvHostMeasurement data{};
  // Zero-filled so that the error line below prints an empty string, not stray bytes, if the call
  // leaves no text.
  char message[kHostMessageSize] = {};
  const int result = KvHost_Measure(session.record(), request.frequencyHz, &frontEnd,
                                    request.lowpassHz, request.bandpassHz, &data, message,
                                    sizeof message);
  if (result != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: no measurement at %s: %s\n",
                 FormatFrequency(request.frequencyHz).c_str(), message);
    // A rejected argument counts as a usage error; other failures get the general failure code.
    return result == KVHOST_ARGUMENT ? kExitUsage : kExitFailed;
  }
  // Taken from the result, not the request, so the output describes the filters the measurement
  // reports.
  const bool lowpass = data.lowpass_hz > 0, bandpass = data.bandpass_hz > 0;
  const char* unfiltered =
      "without the low-pass the figures take in everything the receiver passes within about "
      "200 kHz of the centre (other carriers, noise), not only this carrier's modulation";
  if (request.json) {
    nlohmann::json json = {
        {"center_hz", request.frequencyHz}, {"carrier_hz", data.carrier_hz},
        {"fm_peak_pos_hz", data.fm_peak_pos_hz}, {"fm_peak_neg_hz", data.fm_peak_neg_hz},
        {"fm_rms_hz", data.fm_rms_hz},          {"fm_audio_hz", data.fm_audio_hz},
        {"am_peak_pos_percent", data.am_peak_pos_percent},
        {"am_peak_neg_percent", data.am_peak_neg_percent},
        {"am_rms_percent", data.am_rms_percent}, {"am_audio_hz", data.am_audio_hz},
        {"channel_power_dbm", data.channel_power_dbm},
        {"power_db_uncalibrated", data.power_db_uncalibrated},
        {"lowpass_hz", data.lowpass_hz},
        {"bandpass_hz", data.bandpass_hz}};
    // The key is present only with the low-pass off, so a reader of the JSON must treat it as
    // optional.
    if (!lowpass) json["note"] = unfiltered;
    std::printf("%s\n", json.dump(2).c_str());
    return kExitOk;
  }
  std::string filters = lowpass ? "low-pass " + FormatFrequency(data.lowpass_hz) : "no low-pass";
  if (bandpass) filters += ", band-pass at " + FormatFrequency(data.bandpass_hz);
  std::printf("measurement at %.6f MHz (%s)\n", request.frequencyHz / 1e6, filters.c_str());
  if (!lowpass) std::printf("  (%s)\n", unfiltered);
  std::printf("  carrier frequency    %15.3f Hz\n", data.carrier_hz);
  std::printf("  FM deviation         %+10.1f Hz peak  %+10.1f Hz peak    %8.1f Hz rms\n",
              data.fm_peak_pos_hz, data.fm_peak_neg_hz, data.fm_rms_hz);
  std::printf("  FM modulating freq   %10.1f Hz\n", data.fm_audio_hz);
  std::printf("  AM depth             %10.1f %% up     %10.1f %% down     %8.1f %% rms\n",
              data.am_peak_pos_percent, data.am_peak_neg_percent, data.am_rms_percent);
  std::printf("  AM modulating freq   %10.1f Hz\n", data.am_audio_hz);
  // Half the sample rate, in kHz: a rate of 486111 Hz prints as +-243 kHz.
  std::printf("  channel power        %10.2f dBm (all the receiver passes, +-%.0f kHz)\n",
              data.channel_power_dbm, CapturePlan(request.frequencyHz).sample_rate_hz / 2e3);
  return kExitOk;
}

// Frequencies stay as text until the callback runs, so the messages about bad filter values can
// quote what was typed.
struct MeasureArgs {
  std::string freq, lowpass = "15k", bandpass = "0";
  MeasureRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddMeasureCommand(CLI::App* command) {
  // The options keep references to these fields, so they must outlive parsing; the returned
  // callback shares ownership and keeps them alive.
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
    // The frequency comes first because the filter limit below is computed from it.
    if (!ReadFrequency("FREQ", args->freq, &request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    // The audio filters stay below half the measurement's sample rate.
    const double limitHz = CapturePlan(request.frequencyHz).sample_rate_hz / 2;
    char below[40];
    // Rounded down so the message never names a bound above the real one: 243900 Hz reads "below
    // 243 kHz", where plain rounding would give 244.
    std::snprintf(below, sizeof below, "below %.0f kHz", std::floor(limitHz / 1e3));
    const std::optional<double> lowpass = ParseFrequency(args->lowpass);
    // The empty case is tested before the value is dereferenced. Zero passes, as off; the limit
    // itself is refused.
    if (!lowpass || *lowpass < 0 || *lowpass >= limitHz) {
      return Mistake("--lowpass: '" + args->lowpass + "' is not 0 (off) or a cut-off " + below);
    }
    const std::optional<double> bandpass = ParseFrequency(args->bandpass);
    if (!bandpass || *bandpass < 0 || *bandpass >= limitHz) {
      return Mistake("--bandpass: '" + args->bandpass + "' is not 0 (off) or a centre " + below);
    }
    request.lowpassHz = *lowpass;
    request.bandpassHz = *bandpass;
    return RunMeasure(options, request);
  };
}

}  // namespace kvtool

// `kvtool iq`: one capture at a centre frequency into a SigMF recording.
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

struct IqRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  int count = 65536;  // pairs, a multiple of 512 from 512 to 130560
  std::string output;
  bool fineTune = true;  // shift the samples from the LO's centre onto frequencyHz
};

int RunIq(const GlobalOptions& options, const IqRequest& request) {
  // The name is checked before the session opens, so a bad one is refused without starting a
  // receiver.
  if (const int checked = CheckRecordingName(request.output); checked != kExitOk) return checked;
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  // A Ctrl-C while the receiver was starting has only raised the flag; this is the one place the
  // function looks at it.
  if (Interrupted()) return kExitInterrupted;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  // Pair k is i[k] and q[k], so both arrays need room for count values.
  std::vector<int> i(static_cast<std::size_t>(request.count)), q(i.size());
  char message[kHostMessageSize] = {};
  KvHostCapture capture{};
  // Taken before the capture, because the recording gives it as the time its samples begin.
  const std::string datetime = UtcNow();
  // The LO reaches a grid a few kHz apart: unless told otherwise the host
  // layer moves the samples onto the centre asked for, which the recording names.
  const int result = KvHost_CaptureInt(session.record(), request.frequencyHz, &frontEnd,
                                       request.fineTune ? 0 : KVHOST_LO_CENTRE, i.data(), q.data(),
                                       request.count, &capture, message, sizeof message);
  // The receiver is not needed for writing the files. The serial number is still read below, so
  // Close has to leave it in place.
  session.Close();
  // Returning here, before the writer opens, means a failed capture creates no recording.
  if (result != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: no capture at %s: %s\n",
                 FormatFrequency(request.frequencyHz).c_str(), message);
    return kExitFailed;
  }
  SigmfDescription description;
  description.sampleRateHz = capture.sample_rate_hz;
  description.hardware = "receiver " + session.serial();
  description.description = "kvtool iq";
  description.levelCorrectionDb = capture.level_correction_db;
  // The setting comes from a plan made anew for the frequency asked for, not from the capture's
  // own report.
  description.settings = FrontEndText(request.frontEnd) + ", " + SettingText(CapturePlan(request.frequencyHz));
  SigmfWriter writer;
  std::string error;
  // The chain stops at the first step that fails, with its reason in error. Close belongs in it,
  // since the recording counts as written only once closing has succeeded too.
  if (!writer.Open(request.output, description, &error) ||
      !writer.BeginCapture(capture.centre_hz, datetime, &error) ||
      !writer.Append(i.data(), q.data(), request.count, &error) || !writer.Close(&error)) {
    std::fprintf(stderr, "kvtool: %s\n", error.c_str());
    return kExitFile;
  }
  if (!Quiet()) {
    std::fprintf(stderr, "kvtool: %d pairs centred on %.6f MHz (the LO reached %.6f MHz%s) in %s\n",
                 request.count, capture.centre_hz / 1e6, capture.reached_hz / 1e6,
                 capture.centre_hz != capture.reached_hz ? "; shifted onto the centre asked for" : "",
                 writer.dataPath().c_str());
  }
  return kExitOk;
}

// The frequency and front end wait here as typed until the run reads them into request; the parser
// writes the count, output name and fine-tune flag into request itself.
struct IqArgs {
  std::string freq;
  IqRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddIqCommand(CLI::App* command) {
  // The parser's options refer to these fields after this function has returned, so the returned
  // run shares ownership and keeps them alive.
  auto args = std::make_shared<IqArgs>();
  command->add_option("freq", args->freq, "Centre frequency (e.g. 100.3M)")->required();
  command->add_option("-o,--output", args->request.output,
                      "Recording name (NAME.sigmf-data, NAME.sigmf-meta)")
      ->required();
  // The leading ! makes this a negative flag: giving --no-fine-tune sets fineTune to false.
  command->add_flag("!--no-fine-tune", args->request.fineTune, kNoFineTuneHelp);
  command->add_option("--count", args->request.count, "Pairs, a multiple of 512 from 512 to 130560")
      ->capture_default_str();
  AddFrontEnd(command, &args->front);
  return [args](const GlobalOptions& options) {
    IqRequest& request = args->request;
    std::string problem;
    if (!ReadFrequency("FREQ", args->freq, &request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    // RunIq sizes its arrays from count, so zero and negative values must end here. 1000 leaves
    // 488 over 512 and is refused; 1024 passes, as does the top value, 255 x 512 = 130560.
    if (request.count < 512 || request.count > 130560 || request.count % 512 != 0) {
      return Mistake("--count: " + std::to_string(request.count) +
                     " is not a multiple of 512 from 512 to 130560");
    }
    return RunIq(options, request);
  };
}

}  // namespace kvtool

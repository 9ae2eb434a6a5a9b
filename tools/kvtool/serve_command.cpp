// `kvtool serve`'s command line: the server, or (with the hidden option the
// server starts it with) its measurement process.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/serve.h"

namespace kvtool {
namespace {

// Holds the sweep options as typed; they are parsed only when the command runs, so a bad one is
// answered through Mistake. The port, the address and the two flags go straight into the request.
struct ServeArgs {
  std::string range = "88M:108M", rbw = "10k", mode = "auto", image = "on";
  int fft = 0;
  ServeRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddServeCommand(CLI::App* command) {
  // CLI11 writes parsed values into these fields by reference, after this function has returned.
  // The returned closure shares ownership, which keeps them alive until the command has run.
  auto args = std::make_shared<ServeArgs>();
  ServeRequest& wanted = args->request;
  command->add_option("range", args->range, "START:STOP to begin with")->capture_default_str();
  command->add_option("--port", wanted.port, "TCP port; 0 takes a free one (printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command->add_option("--listen", wanted.listen,
                      "Address to listen on (other than 127.0.0.1 lets other machines in)")
      ->capture_default_str();
  command->add_flag("--open", wanted.open, "Open the page in a browser ($BROWSER, or else xdg-open)");
  // How the server starts its measurement process; not for people.
  command->add_flag(kMeasurementOption, wanted.measurement)->group("");
  // There is no range check here: ChangeSettings refuses a bad size with the same words the page
  // gets.
  auto* fftOption = command->add_option("--fft", args->fft, "FFT points per step (instead of --rbw)");
  command->add_option("--rbw", args->rbw, "Point spacing wanted, Hz")->excludes(fftOption)
      ->capture_default_str();
  command->add_option("--mode", args->mode, "fast, slow or auto (fast for wide spans)")
      ->check(CLI::IsMember({"fast", "slow", "auto"}))
      ->capture_default_str();
  command->add_option("--image", args->image, "Image rejection: on or off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  AddFrontEnd(command, &args->front);
  command->footer(std::string(kServeHelp) + "\n" + kGlobalOptionsHelp + "\n" + kExitCodeHelp);
  return [args, command](const GlobalOptions& options) {
    ServeRequest& request = args->request;
    // This comes before any parsing: the measurement process gets its settings over the socket, so
    // its own range and sweep options are not read.
    if (request.measurement) return RunServeMeasurement(options);
    // The command line's settings go through the same checks as the page's.
    const std::optional<FrequencyRange> range = ParseRange(args->range);
    if (!range) return Mistake("RANGE: '" + args->range + "' is not START:STOP (for example 88M:108M)");
    std::string problem;
    // The front end is not part of the JSON below. It is put into the settings first, and
    // ChangeSettings then keeps it because no key there names it.
    if (!ReadFrontEnd(args->front, &request.settings.frontEnd, &problem)) return Mistake(problem);
    nlohmann::json settings = {{"start_hz", range->startHz}, {"stop_hz", range->stopHz},
                               {"mode", args->mode}, {"image", args->image}};
    // Asks whether the option was given, not what it holds, so an explicit --fft 0 is sent on as
    // an FFT size rather than replaced by the default --rbw. Only one of the two keys may be sent.
    if (command->count("--fft") > 0) {
      settings["fft"] = args->fft;
    } else {
      const std::optional<double> rbw = ParseFrequency(args->rbw);
      if (!rbw) return Mistake("--rbw: '" + args->rbw + "' is not a frequency");
      settings["rbw_hz"] = *rbw;
    }
    // Needed only for the check; RunServe is handed the settings, not this resolved sweep.
    SweepRequest resolved;
    if (problem = ChangeSettings(settings.dump(), request.settings, &request.settings, &resolved);
        !problem.empty()) {
      return Mistake(problem);
    }
    return RunServe(options, request);
  };
}

}  // namespace kvtool

// `kvtool tg-sweep`: a network's response with the tracking generator.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/plot.h"

namespace kvtool {
namespace {

// A through file's points must lie this close to the sweep's.
constexpr double kSamePointHz = 1.0;

struct TgSweepRequest {
  FrequencyRange range;
  FrontEnd frontEnd;
  int points = 201;
  int generatorAttenuation = 0;  // the generator's code
  std::string output;            // csv; empty: standard output
  std::string plot;
  std::string through;           // csv of a through measurement to normalise to
};

// Reads "frequency_hz,db" lines (a header line is skipped).
bool ReadThrough(const std::string& path, std::vector<double>* hz, std::vector<double>* db) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    double f = 0, v = 0;
    // Only a line that starts with two numbers counts: "70000000,-3.25" gives 2, the header gives
    // 0 and is passed over, as is an empty line. A file without such lines still reads as a
    // success with no points, which RunTgSweep then refuses by its size.
    if (std::sscanf(line.c_str(), "%lf,%lf", &f, &v) == 2) {
      hz->push_back(f);
      db->push_back(v);
    }
  }
  return true;
}

// Plans the axis, matches the through file to it and checks the outputs, all before the receiver
// is opened, so that mistakes in the arguments are reported without measuring. Then it sweeps,
// takes the through measurement off, and writes the CSV and the plot.
int RunTgSweep(const GlobalOptions& options, const TgSweepRequest& request) {
  const int n = request.points;
  const TgSweepAxis axis = PlanTgAxis(request.range, n);
  if (!axis.problem.empty()) {
    std::fprintf(stderr, "kvtool: %s\n", axis.problem.c_str());
    return kExitUsage;
  }
  const double step = axis.stepHz;
  std::vector<double> hz(static_cast<std::size_t>(n)), throughHz, throughDb;
  // The planned frequencies. The through file is compared with these; the sweep later replaces
  // them with the ones the generator was set to.
  for (int k = 0; k < n; ++k) hz[k] = axis.startHz + k * step;
  if (!request.through.empty()) {
    if (const std::string problem = CheckReadable(request.through); !problem.empty()) {
      std::fprintf(stderr, "kvtool: --through: %s\n", problem.c_str());
      return kExitFile;
    }
    if (!ReadThrough(request.through, &throughHz, &throughDb)) {
      std::fprintf(stderr, "kvtool: --through: cannot read %s\n", request.through.c_str());
      return kExitFile;
    }
    // The through levels are later subtracted by index, so both the number and the place of the
    // points must agree. The `same` in the loop's condition stops it at the first difference and
    // keeps it from indexing a list of another length. Frequencies are written in whole Hz, which
    // shifts them by 0.5 Hz at most, within kSamePointHz.
    bool same = throughHz.size() == hz.size();
    for (std::size_t k = 0; same && k < hz.size(); ++k) same = std::fabs(throughHz[k] - hz[k]) < kSamePointHz;
    if (!same) {
      std::fprintf(stderr, "kvtool: --through: %s holds other points than this sweep (measure the "
                   "through with the same range and --points)\n", request.through.c_str());
      return kExitUsage;
    }
  }
  if (const int checked = CheckOutputs({request.output, request.plot}); checked != kExitOk) {
    return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (!session.hasGenerator()) {
    // The receiver was found: it cannot do what was asked.
    std::fprintf(stderr, "kvtool: no tracking generator is attached to receiver %s\n",
                 session.serial().c_str());
    return kExitFailed;
  }
  // A Ctrl-C that came while the receiver was being opened ends the command before the generator
  // is used.
  if (Interrupted()) return kExitInterrupted;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  // Sized for n points, as `hz` is, because the host layer writes one entry into each for every
  // point.
  std::vector<double> levels(hz.size());
  char message[kHostMessageSize] = {};
  // The generator visits the frequencies it can be set to: they label the points.
  const int result = KvHost_TgSweep(session.record(), axis.startHz, step, n,
                                    request.generatorAttenuation, &frontEnd, levels.data(),
                                    hz.data(), message, sizeof message);
  // The receiver is released before the result is looked at, so both a failed sweep and a later
  // file error leave it closed.
  session.Close();
  if (result != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: the tracking-generator sweep failed: %s\n", message);
    return kExitFailed;
  }
  // Subtracting dB divides the two responses, which removes what cables and receiver add to both:
  // a level of -12.5 dB against -2.0 dB in the through gives -10.5 dB. Without --through the list
  // is empty and the levels stay as measured.
  if (!throughDb.empty()) {
    for (std::size_t k = 0; k < levels.size(); ++k) levels[k] -= throughDb[k];
  }
  // Opened only after the sweep has succeeded, since "w" empties an existing file.
  std::FILE* out = request.output.empty() ? stdout : std::fopen(request.output.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", request.output.c_str());
    return kExitFile;
  }
  std::fprintf(out, "frequency_hz,db\n");
  for (std::size_t k = 0; k < levels.size(); ++k) std::fprintf(out, "%.0f,%.2f\n", hz[k], levels[k]);
  // The close writes out what is still buffered, so its failure means an incomplete file. Standard
  // output is not closed here.
  if (out != stdout && std::fclose(out) != 0) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", request.output.c_str());
    return kExitFile;
  }
  if (!request.plot.empty()) {
    std::string error;
    const std::string title = "Response " + FormatFrequency(request.range.startHz) + " to " +
                              FormatFrequency(request.range.stopHz);
    // The plot says what its dB refer to, because the same curve means something different with
    // and without a through measurement.
    const std::string settings = std::to_string(n) + " points, generator attenuation " +
                                 std::to_string(request.generatorAttenuation) + " dB, " +
                                 (throughDb.empty() ? "dB relative to a raw amplitude of 1 (uncalibrated, with the "
                                                      "IF ripple of each point's offset; --through "
                                                      "takes it out)"
                                                    : "dB relative to the through measurement");
    // No carriers are marked on a response, hence the empty list, and the axis gets its own label
    // because these levels are relative and not in dBm.
    if (!PlotSpectrum(request.plot, hz, levels, title, settings, {}, &error, "Level (dB)")) {
      std::fprintf(stderr, "kvtool: %s\n", error.c_str());
      return kExitFile;
    }
  }
  return kExitOk;
}

// `range` stays text until the command runs, when it can be refused with a message of its own.
struct TgSweepArgs {
  std::string range;
  TgSweepRequest request;
  FrontEndArgs front;
};

}  // namespace

// As the options refer into `args` and are filled after this function returns, the returned
// function shares its ownership.
RunCommand AddTgSweepCommand(CLI::App* command) {
  auto args = std::make_shared<TgSweepArgs>();
  TgSweepRequest& wanted = args->request;
  command->add_option("range", args->range, "START:STOP, e.g. 60M:80M")->required();
  // The lower limit of 2 gives PlanTgAxis at least one step between the ends to divide the range
  // by.
  command->add_option("--points", wanted.points, "Points, 2 to 65535")
      ->check(CLI::Range(2, 65535))
      ->capture_default_str();
  command->add_option("--tg-atten", wanted.generatorAttenuation, "The generator's output attenuation, dB (its code: one step per dB), 0 to 255")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--through", wanted.through,
                      "CSV of a through measurement (same range and points): results relative to it");
  command->add_option("-o,--output", wanted.output, "CSV file (default: standard output)");
  command->add_option("--plot", wanted.plot, "Plot to FILE.png or FILE.svg");
  AddFrontEnd(command, &args->front);
  return [args](const GlobalOptions& options) {
    TgSweepRequest& request = args->request;
    const std::optional<FrequencyRange> range = ParseRange(args->range);
    if (!range) return Mistake("RANGE: '" + args->range + "' is not START:STOP (for example 60M:80M)");
    std::string problem = CheckRange("RANGE", *range);
    if (!problem.empty()) return Mistake(problem);
    // An ending the plot cannot be written in is refused here, before the sweep, and not after it
    // when the measurement would have been made without its plot.
    if (!request.plot.empty() && !IsPlotFile(request.plot)) {
      return Mistake("--plot: '" + request.plot + "' must end in .png or .svg");
    }
    request.range = *range;
    if (!ReadFrontEnd(args->front, &request.frontEnd, &problem)) return Mistake(problem);
    return RunTgSweep(options, request);
  };
}

}  // namespace kvtool

// The measuring half of `kvtool sweep`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "kv_api.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sweep.h"
#include "tools/kvtool/measure_settings.h"

namespace kvtool {
namespace {

// The divided LO band reaches up to about 264 MHz; hops whose high-side LO
// stays below this use it, the rest the direct band.
constexpr double kDividedLoTopHz = 250e6;
// A hop is about ten LO steps: long enough to cost little, short enough for
// Ctrl-C and the progress bar to follow.
constexpr double kHopWidthHz = 2e6;
constexpr double kFastHopWidthHz = 20e6;
// Carriers are reported this far above the local noise floor; lesser maxima
// this near a carrier count as its own unless the spectrum parts them.
constexpr double kCarrierAboveFloorDb = 20.0;
constexpr double kCarrierSpacingHz = 150e3;
constexpr auto kIntervalPoll = std::chrono::milliseconds(50);
// A waterfall keeps no more than a plot can show: its image's columns, and
// rows up to about the image's height before neighbouring sweeps are merged.
constexpr std::size_t kWaterfallColumns = kWaterfallPixelColumns;
constexpr std::size_t kWaterfallRows = 1024;
// The fewest pairs a slow sweep captures in a step (captures come in 512s).
constexpr int kSlowCapturePairs = 512;

struct Attempt {
  int band;
  int ifPath;
};

// Measures one hop of the slow sweep. The mixer band follows the hop; when
// the library refuses a hop's LOs in that band (for instance the low-side LO
// of 20 to 28 MHz in the direct band) the other band, then the other IF path,
// is tried.
int SlowHop(const SweepRequest& request, const HopPlan& hop, double binHz,
            std::vector<double>* levels) {
  const double highHz = hop.lowHz + hop.points * binHz;
  const int band = highHz + kIfHz < kDividedLoTopHz ? 0 : 1;
  const Attempt attempts[] = {{band, kIfPath}, {1 - band, kIfPath}, {band, 1}, {1 - band, 1}};
  int result = KVAPI_ERR_FREQUENCY;
  for (const Attempt& a : attempts) {
    result = KVAPI_ConfigureFast(request.frontEnd.attenuationDb, a.band,
                                 request.frontEnd.sensitivity, kDecimation, a.ifPath, kClockFamily);
    if (result != KVAPI_OK) return result;
    const int count = KVAPI_GetSlowSweepCount(hop.lowHz, highHz, request.fftSize);
    if (count < hop.points) return KVAPI_ERR_ILLEGAL_MODE;
    std::vector<double> all(static_cast<std::size_t>(count));
    int written = 0;
    result = KVAPI_GetSlowSweep(all.data(), hop.lowHz, highHz, &written, request.fftSize,
                                request.blocks, request.imageRejection ? 0 : 1);
    if (result == KVAPI_ERR_FREQUENCY) continue;
    if (result != KVAPI_OK) return result;
    if (written < hop.points) return KVAPI_ERR_NO_DATA;
    levels->assign(all.begin(), all.begin() + hop.points);
    return KVAPI_OK;
  }
  return result;
}

int FastHop(const SweepRequest& request, const HopPlan& hop, double binHz,
            std::vector<double>* levels) {
  const double highHz = hop.lowHz + hop.points * binHz;
  int result = KVAPI_ConfigureFast(request.frontEnd.attenuationDb, 0, request.frontEnd.sensitivity,
                                   kDecimation, kIfPath, kClockFamily);
  if (result != KVAPI_OK) return result;
  const int count = KVAPI_GetFastSweepCount(hop.lowHz, highHz, request.fftSize);
  if (count < hop.points) return count < 0 ? count : KVAPI_ERR_ILLEGAL_MODE;
  std::vector<double> all(static_cast<std::size_t>(count));
  int written = 0;
  result = KVAPI_GetFastSweep(all.data(), hop.lowHz, highHz, &written, request.fftSize,
                              request.imageRejection ? 0 : 1);
  if (result != KVAPI_OK) return result;
  if (written < hop.points) return KVAPI_ERR_NO_DATA;
  levels->assign(all.begin(), all.begin() + hop.points);
  return KVAPI_OK;
}

std::string SettingsText(const SweepRequest& request, double binHz) {
  char text[256];
  if (request.fast) {
    std::snprintf(text, sizeof text, "fast sweep, %.0f Hz points, image rejection %s, %s", binHz,
                  request.imageRejection ? "on" : "off", FrontEndText(request.frontEnd).c_str());
  } else {
    std::snprintf(text, sizeof text, "slow sweep, FFT %d (%.1f Hz bins), %d block%s, image rejection %s, %s",
                  request.fftSize, binHz, request.blocks, request.blocks == 1 ? "" : "s",
                  request.imageRejection ? "on" : "off", FrontEndText(request.frontEnd).c_str());
  }
  return text;
}

bool WaitUntil(std::chrono::steady_clock::time_point when) {
  while (std::chrono::steady_clock::now() < when) {
    if (Interrupted()) return false;
    std::this_thread::sleep_for(kIntervalPoll);
  }
  return !Interrupted();
}

}  // namespace

int MeasureHop(const SweepRequest& request, const HopPlan& hop, double binHz,
               std::vector<double>* levels) {
  return request.fast ? FastHop(request, hop, binHz, levels) : SlowHop(request, hop, binHz, levels);
}

std::vector<HopPlan> PlanSweep(const SweepRequest& request) {
  const double binHz = SweepBinHz(request);
  const double hopWidth = request.fast ? kFastHopWidthHz : kHopWidthHz;
  const int pointsPerHop = std::max(1, static_cast<int>(std::lround(hopWidth / binHz)));
  return PlanHops(request.range.startHz, request.range.stopHz, binHz, pointsPerHop);
}

std::string SweepSettingsText(const SweepRequest& request) {
  return SettingsText(request, SweepBinHz(request));
}

int RunSweep(const GlobalOptions& options, const SweepRequest& request) {
  if (const int checked = CheckOutputs({request.output, request.plot}); checked != kExitOk) {
    return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  if (request.frontEnd.preamp) {
    if (KVAPI_ConfigureFast(request.frontEnd.attenuationDb, 0, request.frontEnd.sensitivity,
                            kDecimation, kIfPath, kClockFamily) != KVAPI_OK ||
        !KVAPI_IsPreampAvailable()) {
      std::fprintf(stderr, "kvtool: the preamplifier cannot be switched on\n");
      return kExitFailed;
    }
    KVAPI_SetPreamp(1);
  }

  const double binHz = SweepBinHz(request);
  const std::vector<HopPlan> hops = PlanSweep(request);

  std::FILE* out = stdout;
  if (!request.output.empty()) out = std::fopen(request.output.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", request.output.c_str());
    return kExitFile;
  }
  SweepInfo info;
  info.startHz = request.range.startHz;
  info.stopHz = request.range.stopHz;
  info.samplesPerPoint = request.fast ? 256 : request.fftSize * request.blocks;
  info.settings = SettingsText(request, binHz);
  const bool repeated = request.repeat != 1;
  std::unique_ptr<SweepSink> sink = MakeSink(request.format, out, info, repeated);

  // Only what the outputs need is kept: the last whole sweep for --peaks and a
  // spectrum plot, and the bounded waterfall for a plot of repeated sweeps.
  const bool keepLast = request.peaks > 0 || !request.plot.empty();
  const bool keepWaterfall = !request.plot.empty() && repeated;
  std::vector<double> frequencies;
  if (keepLast) {
    for (const HopPlan& hop : hops) {
      for (int k = 0; k < hop.points; ++k) frequencies.push_back(hop.lowHz + k * binHz);
    }
  }
  const long pointsPerSweep = SweepPoints(request);
  WaterfallRows waterfall(keepWaterfall ? frequencies : std::vector<double>{}, kWaterfallColumns,
                          kWaterfallRows);
  std::vector<double> last;
  int sweepsDone = 0;
  int result = KVAPI_OK;
  bool interrupted = false;
  const auto begin = std::chrono::steady_clock::now();
  const long hopsPerSweep = static_cast<long>(hops.size());
  Progress progress("sweeping", request.repeat > 0 ? hopsPerSweep * request.repeat : hopsPerSweep);
  for (int sweep = 0; request.repeat == 0 || sweep < request.repeat; ++sweep) {
    if (request.intervalSeconds > 0 &&
        !WaitUntil(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(sweep * request.intervalSeconds)))) {
      interrupted = true;
      break;
    }
    const double startSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    sink->BeginSweep(sweep, std::time(nullptr));
    std::vector<double> row;
    if (keepLast) row.reserve(frequencies.size());
    long measuredPoints = 0;
    for (std::size_t h = 0; h < hops.size() && sink->ok(); ++h) {
      if (Interrupted()) {
        interrupted = true;
        break;
      }
      SweepHop measured{hops[h].lowHz, binHz, {}};
      result = MeasureHop(request, hops[h], binHz, &measured.dbm);
      if (result != KVAPI_OK) break;
      sink->Hop(measured);
      // A reader that has gone (a closed pipe) ends the run at the first failed write.
      if (!sink->ok() || (out == stdout && std::fflush(out) != 0)) break;
      measuredPoints += static_cast<long>(measured.dbm.size());
      if (keepLast) row.insert(row.end(), measured.dbm.begin(), measured.dbm.end());
      const long done = static_cast<long>(sweep) * hopsPerSweep + static_cast<long>(h) + 1;
      progress.Update(request.repeat > 0 ? done : done % hopsPerSweep);
    }
    const bool whole = measuredPoints == pointsPerSweep;
    if (whole) {
      ++sweepsDone;
      if (keepWaterfall) waterfall.Add(row, startSeconds);
      if (keepLast) last = std::move(row);
    }
    if (result != KVAPI_OK || interrupted || !whole) break;
  }
  progress.Finish();
  sink->Finish();
  const bool written =
      sink->ok() && (out == stdout ? std::fflush(out) == 0 && std::ferror(out) == 0
                                   : std::fclose(out) == 0);
  session.Close();
  if (!written) {
    std::fprintf(stderr, "kvtool: cannot write %s\n",
                 request.output.empty() ? "standard output" : request.output.c_str());
    return kExitFile;
  }
  if (result != KVAPI_OK) {
    std::fprintf(stderr, "kvtool: the sweep failed: %s\n", RunResultText(result, session.serial()).c_str());
    return kExitFailed;
  }

  const CarrierSearch search =
      last.empty() ? CarrierSearch{}
                   : FindCarriers(frequencies, last, std::max(request.peaks, 5),
                                  kCarrierAboveFloorDb, kCarrierSpacingHz);
  const std::vector<PlotMarker>& carriers = search.carriers;
  if (request.peaks > 0 && !last.empty()) {
    std::FILE* list = request.output.empty() ? stderr : stdout;
    std::fprintf(list,
                 "strongest carriers (level of the strongest bin, %.1f Hz wide; at least %.0f dB "
                 "above the local noise floor):\n",
                 binHz, kCarrierAboveFloorDb);
    for (int k = 0; k < std::min<int>(request.peaks, static_cast<int>(carriers.size())); ++k) {
      std::fprintf(list, "  %12.4f MHz  %7.1f dBm", carriers[k].frequencyHz / 1e6, carriers[k].dbm);
      const int merged = search.merged[static_cast<std::size_t>(k)];
      if (merged > 0) {
        std::fprintf(list, "  (and %d lesser peak%s of the same signal within %.0f kHz)", merged,
                     merged == 1 ? "" : "s", kCarrierSpacingHz / 1e3);
      }
      std::fprintf(list, "\n");
    }
    if (carriers.empty()) std::fprintf(list, "  none above the noise\n");
  }
  if (!request.plot.empty() && last.empty()) {
    std::fprintf(stderr, "kvtool: %s before a whole sweep: no plot written (%s holds the hops "
                 "measured)\n", interrupted ? "interrupted" : "stopped",
                 request.output.empty() ? "standard output" : request.output.c_str());
  }
  if (!request.plot.empty() && !last.empty()) {
    const std::string title = FormatFrequency(request.range.startHz) + " to " +
                              FormatFrequency(request.range.stopHz);
    std::string error;
    const bool plotted =
        sweepsDone > 1
            ? PlotWaterfall(request.plot, waterfall.frequencyHz(), waterfall.rows(),
                            waterfall.rowSeconds(), "Waterfall " + title, info.settings, &error)
            : PlotSpectrum(request.plot, frequencies, last, "Spectrum " + title,
                           info.settings, carriers, &error);
    if (!plotted) {
      std::fprintf(stderr, "kvtool: %s\n", error.c_str());
      return kExitFile;
    }
  }
  return interrupted ? kExitInterrupted : kExitOk;
}

namespace {

struct SweepArgs {
  std::string range, image = "on", format = "csv", rbw;
  SweepRequest request;
  FrontEndArgs front;
};

// --rbw: the FFT size whose point spacing comes nearest `rbwHz`, or the
// mistake when the spacing lies beyond the sizes the sweep has.
std::string ChooseFft(double rbwHz, SweepRequest* request) {
  const int limit = request->fast ? 256 : 65536;
  const int least = request->fast ? 8 : 2;
  SweepRequest finest = *request, coarsest = *request;
  finest.fftSize = limit;
  coarsest.fftSize = least;
  // The spacing falls as the FFT grows: size x spacing is the same for all.
  const double points = SweepBinHz(finest) * limit / rbwHz;
  const double nearest = std::exp2(std::round(std::log2(points)));
  request->fftSize = static_cast<int>(std::clamp(nearest, static_cast<double>(least),
                                                  static_cast<double>(limit)));
  // A spacing beyond the sizes the sweep has is refused, not quietly replaced.
  if (nearest == request->fftSize) return {};
  char text[200];
  std::snprintf(text, sizeof text,
                "--rbw: %g Hz is outside the %s sweep's point spacings, %.1f Hz (--fft %d) "
                "to %.0f Hz (--fft %d)",
                rbwHz, request->fast ? "fast" : "slow", SweepBinHz(finest), limit,
                SweepBinHz(coarsest), least);
  return text;
}

}  // namespace

RunCommand AddSweepCommand(CLI::App* command) {
  auto args = std::make_shared<SweepArgs>();
  SweepRequest& wanted = args->request;
  command->add_option("range", args->range, "START:STOP, e.g. 88M:108M")->required();
  command->add_flag("--fast", wanted.fast, "Fast sweep: the receiver steps its own LO (coarser)");
  auto* fftOption = command->add_option("--fft", wanted.fftSize,
                                        "FFT points per step, a power of two (default 1024; fast: 8 to 256, default 64)");
  command->add_option("--rbw", args->rbw, "Point spacing wanted, Hz (chooses --fft)")->excludes(fftOption);
  command->add_option("--blocks", wanted.blocks,
                      "FFT blocks averaged per step (default 1; an FFT under 512 points averages "
                      "512/FFT, one capture)");
  command->add_option("--image", args->image, "Image rejection: on (two captures per step) or off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  AddFrontEnd(command, &args->front);
  command->add_option("--repeat", wanted.repeat, "Sweeps to run; 0 runs until Ctrl-C")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  command->add_option("--interval", wanted.intervalSeconds,
                      "Seconds from one sweep's start to the next")
      ->check(CLI::Range(0.0, 86400.0));
  command->add_option("--format", args->format,
                      "csv (frequency_hz,dbm; sweep,frequency_hz,dbm when repeated), rtl_power or json")
      ->check(CLI::IsMember({"csv", "rtl_power", "json"}))
      ->capture_default_str();
  command->add_option("-o,--output", wanted.output, "Output file (default: standard output)");
  command->add_option("--plot", wanted.plot,
                      "Plot to FILE.png or FILE.svg: a spectrum, or a waterfall when repeated");
  command->add_option("--peaks", wanted.peaks, "Print the N strongest carriers")
      ->check(CLI::Range(0, 100));
  return [args, command](const GlobalOptions& options) {
    SweepRequest& request = args->request;
    const std::optional<FrequencyRange> range = ParseRange(args->range);
    if (!range) {
      return Mistake("RANGE: '" + args->range + "' is not START:STOP (for example 88M:108M)");
    }
    std::string problem = CheckRange("RANGE", *range);
    if (!problem.empty()) return Mistake(problem);
    request.range = *range;
    if (!ReadFrontEnd(args->front, &request.frontEnd, &problem)) return Mistake(problem);
    if (command->count("--fft") == 0 && request.fast) request.fftSize = 64;
    if (!args->rbw.empty()) {
      const std::optional<double> rbw = ParseFrequency(args->rbw);
      if (!rbw || !(*rbw >= 1.0)) {
        return Mistake("--rbw: '" + args->rbw + "' is not a frequency of 1 Hz or more");
      }
      if (problem = ChooseFft(*rbw, &request); !problem.empty()) return Mistake(problem);
    }
    // A slow sweep captures at least 512 pairs a step: an FFT smaller than that
    // averages the blocks the capture holds unless --blocks says otherwise.
    if (command->count("--blocks") == 0 && !request.fast && request.fftSize > 0 &&
        request.fftSize < kSlowCapturePairs) {
      request.blocks = kSlowCapturePairs / request.fftSize;
    }
    if (command->count("--repeat") == 0 && request.intervalSeconds > 0) {
      request.repeat = 0;
      if (!options.quiet) {
        std::fprintf(stderr, "kvtool: --interval without --repeat: sweeping until Ctrl-C\n");
      }
    }
    request.imageRejection = args->image == "on";
    ParseFormat(args->format, &request.format);
    if (problem = CheckSweepRequest(request); !problem.empty()) return Mistake(problem);
    return RunSweep(options, request);
  };
}

}  // namespace kvtool

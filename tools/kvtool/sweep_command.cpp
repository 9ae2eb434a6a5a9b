// The measuring half of `kvtool sweep`.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "kv_api.h"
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
// A hundred steps of the fast sweep's 200 kHz raster. At FFT 256, with 128 points per step, that
// is 12800 points per hop.
constexpr double kFastHopWidthHz = 20e6;
// Carriers are reported this far above the local noise floor; lesser maxima
// this near a carrier count as its own unless the spectrum parts them.
constexpr double kCarrierAboveFloorDb = 20.0;
// FindCarriers compares with "less than", so a maximum exactly 150 kHz from a carrier is never
// merged into it.
constexpr double kCarrierSpacingHz = 150e3;
// Ctrl-C during a wait is noticed after about this long, and a sweep may start late by as much.
constexpr auto kIntervalPoll = std::chrono::milliseconds(50);
// A waterfall keeps no more than a plot can show: its image's columns, and
// rows up to about the image's height before neighbouring sweeps are merged.
constexpr std::size_t kWaterfallColumns = kWaterfallPixelColumns;
constexpr std::size_t kWaterfallRows = 1024;

// One receiver configuration for SlowHop to try.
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
  // The hop's end is exclusive: its last point lies one bin below this.
  const double highHz = hop.lowHz + hop.points * binHz;
  // Band 0 is the divided LO band, 1 the direct one. The hop's upper edge decides, as its
  // high-side LO is the highest the hop needs.
  const int band = highHz + kIfHz < kDividedLoTopHz ? 0 : 1;
  const Attempt attempts[] = {{band, kIfPath}, {1 - band, kIfPath}, {band, 1}, {1 - band, 1}};
  int result = KVAPI_ERR_FREQUENCY;
  for (const Attempt& a : attempts) {
    result = KVAPI_ConfigureFast(request.frontEnd.attenuationDb, a.band,
                                 request.frontEnd.sensitivity, kDecimation, a.ifPath, kClockFamily);
    if (result != KVAPI_OK) return result;
    const int count = KVAPI_GetSlowSweepCount(hop.lowHz, highHz, request.fftSize);
    // The count may also be a negative error code. This check rejects it before the cast below
    // could turn it into a huge size, since a planned hop has at least one point.
    if (count < hop.points) return KVAPI_ERR_ILLEGAL_MODE;
    std::vector<double> all(static_cast<std::size_t>(count));
    int written = 0;
    // The last argument is inverted: 0 keeps image rejection on, 1 turns it off.
    result = KVAPI_GetSlowSweep(all.data(), hop.lowHz, highHz, &written, request.fftSize,
                                request.blocks, request.imageRejection ? 0 : 1);
    // Only this refusal moves on to the next attempt; any other error ends the hop at once.
    if (result == KVAPI_ERR_FREQUENCY) continue;
    if (result != KVAPI_OK) return result;
    if (written < hop.points) return KVAPI_ERR_NO_DATA;
    // The library may return more points than planned. The surplus is cut, so that neighbouring
    // hops meet without overlapping.
    levels->assign(all.begin(), all.begin() + hop.points);
    return KVAPI_OK;
  }
  // Reached only when all four attempts were refused for their frequency.
  return result;
}

// Unlike SlowHop, this uses one fixed configuration and has no second attempt, so a frequency
// error goes straight to the caller.
int FastHop(const SweepRequest& request, const HopPlan& hop, double binHz,
            std::vector<double>* levels) {
  const double highHz = hop.lowHz + hop.points * binHz;
  int result = KVAPI_ConfigureFast(request.frontEnd.attenuationDb, 0, request.frontEnd.sensitivity,
                                   kDecimation, kIfPath, kClockFamily);
  if (result != KVAPI_OK) return result;
  const int count = KVAPI_GetFastSweepCount(hop.lowHz, highHz, request.fftSize);
  // A negative count is the library's own error code and is passed on; one that is merely too
  // small becomes KVAPI_ERR_ILLEGAL_MODE.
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

// Sleeps in short steps so that Ctrl-C can end the wait. Returns false when interrupted, even if
// the time had already come.
bool WaitUntil(std::chrono::steady_clock::time_point when) {
  while (std::chrono::steady_clock::now() < when) {
    if (Interrupted()) return false;
    std::this_thread::sleep_for(kIntervalPoll);
  }
  return !Interrupted();
}

}  // namespace

// On failure `levels` is left untouched: both branches assign it only just before they return
// KVAPI_OK.
int MeasureHop(const SweepRequest& request, const HopPlan& hop, double binHz,
               std::vector<double>* levels) {
  return request.fast ? FastHop(request, hop, binHz, levels) : SlowHop(request, hop, binHz, levels);
}

std::vector<HopPlan> PlanSweep(const SweepRequest& request) {
  const double binHz = SweepBinHz(request);
  const double hopWidth = request.fast ? kFastHopWidthHz : kHopWidthHz;
  // At least one point, because PlanHops returns no hops for zero. A fast sweep at FFT 64 has 6250
  // Hz points, so 3200 per hop; 88 to 130 MHz is 6720 points, cut into 3200, 3200 and 320.
  const int pointsPerHop = std::max(1, static_cast<int>(std::lround(hopWidth / binHz)));
  return PlanHops(request.range.startHz, request.range.stopHz, binHz, pointsPerHop);
}

std::string SweepSettingsText(const SweepRequest& request) {
  return SettingsText(request, SweepBinHz(request));
}

// Checks and opens everything first, then measures hop by hop while the sink writes, and derives
// peaks and plot from the last whole sweep at the end. Ctrl-C stops the measuring but not that
// evaluation.
int RunSweep(const GlobalOptions& options, const SweepRequest& request) {
  if (const int checked = CheckOutputs({request.output, request.plot}); checked != kExitOk) {
    return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  if (request.frontEnd.preamp) {
    // The receiver is configured with the requested attenuation and sensitivity before it is asked
    // whether the preamplifier is available.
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
  // Opening with "w" empties an existing file. A failure to open the receiver or switch on the
  // preamplifier has returned before this point.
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
  // A repeat of 0, which runs until Ctrl-C, counts as repeated too.
  const bool repeated = request.repeat != 1;
  std::unique_ptr<SweepSink> sink = MakeSink(request.format, out, info, repeated);

  // Only what the outputs need is kept: the last whole sweep for --peaks and a
  // spectrum plot, and the bounded waterfall for a plot of repeated sweeps.
  const bool keepLast = request.peaks > 0 || !request.plot.empty();
  const bool keepWaterfall = !request.plot.empty() && repeated;
  std::vector<double> frequencies;
  if (keepLast) {
    // Built in hop order with the same arithmetic as the measurement, so index k means the same
    // point here, in `row` and in `last`.
    for (const HopPlan& hop : hops) {
      for (int k = 0; k < hop.points; ++k) frequencies.push_back(hop.lowHz + k * binHz);
    }
  }
  // SweepPoints and PlanHops round with the same tolerance, so the hops add up to exactly this
  // number. If they drifted apart, no sweep would count as whole.
  const long pointsPerSweep = SweepPoints(request);
  WaterfallRows waterfall(keepWaterfall ? frequencies : std::vector<double>{}, kWaterfallColumns,
                          kWaterfallRows);
  std::vector<double> last;
  int sweepsDone = 0;
  int result = KVAPI_OK;
  bool interrupted = false;
  const auto begin = std::chrono::steady_clock::now();
  const long hopsPerSweep = static_cast<long>(hops.size());
  // An endless run has no total, so the bar covers one sweep and starts again with each.
  Progress progress("sweeping", request.repeat > 0 ? hopsPerSweep * request.repeat : hopsPerSweep);
  for (int sweep = 0; request.repeat == 0 || sweep < request.repeat; ++sweep) {
    // Due times count from the start of the run, so delays do not add up: at 10 s, sweep 3 is due
    // at 30 s. A sweep that overruns is followed by the next at once.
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
      // Counted only after the hop was written, so a failed write leaves the sweep incomplete even
      // at its last hop.
      measuredPoints += static_cast<long>(measured.dbm.size());
      if (keepLast) row.insert(row.end(), measured.dbm.begin(), measured.dbm.end());
      const long done = static_cast<long>(sweep) * hopsPerSweep + static_cast<long>(h) + 1;
      progress.Update(request.repeat > 0 ? done : done % hopsPerSweep);
    }
    const bool whole = measuredPoints == pointsPerSweep;
    if (whole) {
      ++sweepsDone;
      // The waterfall must read `row` before the next line moves it into `last`.
      if (keepWaterfall) waterfall.Add(row, startSeconds);
      if (keepLast) last = std::move(row);
    }
    // A write failure sets neither `result` nor `interrupted`; it ends the run through `whole`.
    if (result != KVAPI_OK || interrupted || !whole) break;
  }
  progress.Finish();
  sink->Finish();
  const bool written =
      sink->ok() && (out == stdout ? std::fflush(out) == 0 && std::ferror(out) == 0
                                   : std::fclose(out) == 0);
  session.Close();
  // Tested before the measurement's result, so a failed write decides the exit code when both went
  // wrong.
  if (!written) {
    std::fprintf(stderr, "kvtool: cannot write %s\n",
                 request.output.empty() ? "standard output" : request.output.c_str());
    return kExitFile;
  }
  if (result != KVAPI_OK) {
    std::fprintf(stderr, "kvtool: the sweep failed: %s\n", RunResultText(result, session.serial()).c_str());
    return kExitFailed;
  }

  // At least five carriers are sought even without --peaks, because the spectrum plot marks them.
  // They come strongest first, so --peaks 2 prints the first two of these.
  const CarrierSearch search =
      last.empty() ? CarrierSearch{}
                   : FindCarriers(frequencies, last, std::max(request.peaks, 5),
                                  kCarrierAboveFloorDb, kCarrierSpacingHz);
  const std::vector<PlotMarker>& carriers = search.carriers;
  if (request.peaks > 0 && !last.empty()) {
    // When the sweep itself goes to standard output, the list goes to standard error, so that it
    // does not mix with the data.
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
    // More than one whole sweep implies a repeated run, so the waterfall was filled. A repeated
    // run stopped after its first whole sweep gets a spectrum instead.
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

}  // namespace kvtool

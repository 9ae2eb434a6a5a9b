// The measuring half of `kvtool sweep`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/sweep.h"

namespace kvtool {
namespace {

// Carriers are reported this far above the local noise floor; lesser maxima
// this near a carrier count as its own unless the spectrum parts them.
constexpr double kCarrierAboveFloorDb = 20.0;
constexpr double kCarrierSpacingHz = 150e3;
// Ctrl-C during a wait between sweeps is noticed within about this time; a longer poll would make
// the stop feel late.
constexpr auto kIntervalPoll = std::chrono::milliseconds(50);
// A waterfall keeps no more than a plot can show: its image's columns, and
// rows up to about the image's height before neighbouring sweeps are merged.
constexpr std::size_t kWaterfallColumns = kWaterfallPixelColumns;
// At this many rows WaterfallRows merges neighbours, so an endless run keeps a bounded amount of
// memory.
constexpr std::size_t kWaterfallRows = 1024;
// The fewest pairs a slow sweep captures in a step (captures come in 512s).
constexpr int kSlowCapturePairs = KVHOST_CAPTURE_UNIT_PAIRS;

// The one wording used both for the outputs' record and the plot's subtitle. A fast sweep gets no
// FFT or block figures, only its point spacing. snprintf cuts a text that would pass 256 bytes,
// and the strings behind the c_str() calls live until the full call has ended.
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

// Takes each hop the host layer measures: written out at once, kept for the
// plot and --peaks when they need it, and the stop asked for when Ctrl-C
// came or the output's reader has gone.
struct HopWriter {
  // The three pointers are borrowed: RunSweep owns what they point to and must keep it alive until
  // the last KvHost_Sweep has returned.
  SweepSink* sink = nullptr;
  std::FILE* out = nullptr;
  Progress* progress = nullptr;
  bool counted = false;  // the progress counts every sweep's hops (a set number of sweeps)
  // Divides in Take, so it must not be 0.
  long hopsPerSweep = 1;
  bool keepRow = false;
  int sweep = 0;
  // Points of the current sweep that reached the output. RunSweep compares it with the planned
  // number to tell a whole sweep from a part.
  long measuredPoints = 0;
  std::vector<double> row;
  // Stays set once Ctrl-C was seen: BeginSweep does not clear it, and RunSweep takes its exit code
  // from it.
  bool interrupted = false;

  // Must run before each KvHost_Sweep, or the counts and levels of two sweeps would run together.
  // RunSweep may have moved the row away after the last sweep, so clear() gives it a known state
  // and reserve() its room again.
  void BeginSweep(int index, std::size_t points) {
    sweep = index;
    measuredPoints = 0;
    row.clear();
    if (keepRow) row.reserve(points);
  }

  // The callback for KvHost_Sweep, static because the host layer takes a plain function; `context`
  // brings the writer back. Returning 1 asks the host layer to stop and 0 to go on. The hop is
  // written before Ctrl-C is looked at, so a hop that was measured is not lost to the
  // interruption.
  static int Take(void* context, int hop, int, double lowHz, double binHz, const double* dbm,
                  int points) {
    HopWriter& w = *static_cast<HopWriter*>(context);
    const SweepHop measured{lowHz, binHz, std::vector<double>(dbm, dbm + points)};
    w.sink->Hop(measured);
    // A reader that has gone (a closed pipe) ends the run at the first failed write.
    if (!w.sink->ok() || (w.out == stdout && std::fflush(w.out) != 0)) return 1;
    w.measuredPoints += points;
    if (w.keepRow) w.row.insert(w.row.end(), dbm, dbm + points);
    // Hops done since the run began: with 10 hops a sweep, hop 3 of sweep 2 gives 2 * 10 + 3 + 1 =
    // 24. An endless run has no total to count towards, so it shows the place within the sweep
    // instead, 24 % 10 = 4.
    const long done = static_cast<long>(w.sweep) * w.hopsPerSweep + hop + 1;
    w.progress->Update(w.counted ? done : done % w.hopsPerSweep);
    if (Interrupted()) {
      w.interrupted = true;
      return 1;
    }
    return 0;
  }
};

// Sleeps in short steps until `when`, and returns false as soon as Ctrl-C is seen. A time already
// past returns at once, so a sweep that overran its interval is followed by the next without a
// pause.
bool WaitUntil(std::chrono::steady_clock::time_point when) {
  while (std::chrono::steady_clock::now() < when) {
    if (Interrupted()) return false;
    std::this_thread::sleep_for(kIntervalPoll);
  }
  return !Interrupted();
}

}  // namespace

std::string SweepSettingsText(const SweepRequest& request) {
  return SettingsText(request, SweepBinHz(request));
}

int RunSweep(const GlobalOptions& options, const SweepRequest& request) {
  // Unusable output paths are refused before the receiver is opened and time is spent on
  // measuring.
  if (const int checked = CheckOutputs({request.output, request.plot}); checked != kExitOk) {
    return checked;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  if (Interrupted()) return kExitInterrupted;
  const double binHz = SweepBinHz(request);
  const std::vector<HopPlan> hops = PlanSweep(request);

  std::FILE* out = stdout;
  // Opened only now because "w" empties an existing file: if the receiver cannot be opened, the
  // return above comes before this and leaves the old file's contents alone.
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
  // True for 0 (until Ctrl-C) as well as for 2 and more. It decides both the sink's layout and
  // whether a waterfall is kept.
  const bool repeated = request.repeat != 1;
  std::unique_ptr<SweepSink> sink = MakeSink(request.format, out, info, repeated);

  // Only what the outputs need is kept: the last whole sweep for --peaks and a
  // spectrum plot, and the bounded waterfall for a plot of repeated sweeps.
  const bool keepLast = request.peaks > 0 || !request.plot.empty();
  const bool keepWaterfall = !request.plot.empty() && repeated;
  std::vector<double> frequencies;
  // One frequency per point, in the order of the planned hops. The levels in writer.row are
  // matched to these by index alone, so both must follow the same hop order: a hop from 88 MHz at
  // 1000 Hz spacing gives 88.000, 88.001, 88.002 MHz and so on.
  if (keepLast) {
    for (const HopPlan& hop : hops) {
      for (int k = 0; k < hop.points; ++k) frequencies.push_back(hop.lowHz + k * binHz);
    }
  }
  const long pointsPerSweep = SweepPoints(request);
  // Without a waterfall to draw it is built on an empty axis, and Add is then not called.
  WaterfallRows waterfall(keepWaterfall ? frequencies : std::vector<double>{}, kWaterfallColumns,
                          kWaterfallRows);
  std::vector<double> last;
  int sweepsDone = 0;
  int result = KVHOST_OK;
  char message[kHostMessageSize] = {};
  const auto begin = std::chrono::steady_clock::now();
  const long hopsPerSweep = static_cast<long>(hops.size());
  // 10 hops and 3 sweeps make a total of 30. An endless run counts one sweep's hops, which matches
  // the remainder that HopWriter::Take reports.
  Progress progress("sweeping", request.repeat > 0 ? hopsPerSweep * request.repeat : hopsPerSweep);
  const HostSweep host(request);
  HopWriter writer;
  writer.sink = sink.get();
  writer.out = out;
  writer.progress = &progress;
  writer.counted = request.repeat > 0;
  writer.hopsPerSweep = hopsPerSweep;
  writer.keepRow = keepLast;
  // Each start is reckoned from `begin` and not from the previous sweep, so delays do not add up:
  // at an interval of 10 s, sweep 3 is due 30 s after the beginning however long the others took.
  // If sweep 0 takes 12 s, sweep 1 starts at 12 s and sweep 2 is still due at 20 s.
  for (int sweep = 0; request.repeat == 0 || sweep < request.repeat; ++sweep) {
    if (Interrupted() ||
        (request.intervalSeconds > 0 &&
         !WaitUntil(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(sweep * request.intervalSeconds))))) {
      writer.interrupted = true;
      break;
    }
    // The time measured after the wait, not the one planned, so a late sweep stands in the
    // waterfall at the moment it really began.
    const double startSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    sink->BeginSweep(sweep, std::time(nullptr));
    writer.BeginSweep(sweep, keepLast ? frequencies.size() : 0);
    result = KvHost_Sweep(session.record(), &host.settings(), nullptr, 0, HopWriter::Take, &writer,
                          nullptr, message, sizeof message);
    // Both conditions count: a sweep that was stopped or came short of points would not fit the
    // frequency axis, so it goes into neither the waterfall nor `last`.
    const bool whole = result == KVHOST_OK && writer.measuredPoints == pointsPerSweep;
    if (whole) {
      ++sweepsDone;
      // The waterfall must take the row first, since the next line moves it away.
      if (keepWaterfall) waterfall.Add(writer.row, startSeconds);
      if (keepLast) last = std::move(writer.row);
    }
    // A stop asked for here (Ctrl-C, a reader gone) is no failure of the sweep.
    if (result == KVHOST_CANCELLED) result = KVHOST_OK;
    // The last condition also ends the run when the output's reader has gone, which leaves
    // `interrupted` false and `result` at KVHOST_OK.
    if (result != KVHOST_OK || writer.interrupted || !whole) break;
  }
  const bool interrupted = writer.interrupted;
  progress.Finish();
  sink->Finish();
  // Buffered data may fail to reach the disk only at the flush or the close, so their results
  // count as part of the writing. Standard output is flushed but left open.
  const bool written =
      sink->ok() && (out == stdout ? std::fflush(out) == 0 && std::ferror(out) == 0
                                   : std::fclose(out) == 0);
  session.Close();
  // Looked at before the sweep's own result: when both went wrong, the failed write is the one
  // reported.
  if (!written) {
    std::fprintf(stderr, "kvtool: cannot write %s\n",
                 request.output.empty() ? "standard output" : request.output.c_str());
    return kExitFile;
  }
  if (result != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: the sweep failed: %s\n", message);
    return kExitFailed;
  }

  // At least five carriers are sought, because the spectrum plot marks them even when --peaks was
  // not given. With --peaks 3 five are sought and three printed; with --peaks 20 the plot gets up
  // to 20.
  const CarrierSearch search =
      last.empty() ? CarrierSearch{}
                   : FindCarriers(frequencies, last, std::max(request.peaks, 5),
                                  kCarrierAboveFloorDb, kCarrierSpacingHz);
  const std::vector<PlotMarker>& carriers = search.carriers;
  if (request.peaks > 0 && !last.empty()) {
    // When the sweep's data goes to standard output the list goes to standard error, so that a
    // program reading the data does not meet it.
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
  // Not an error exit: the hops already written stand, and the exit code depends only on whether
  // the run was interrupted.
  if (!request.plot.empty() && last.empty()) {
    std::fprintf(stderr, "kvtool: %s before a whole sweep: no plot written (%s holds the hops "
                 "measured)\n", interrupted ? "interrupted" : "stopped",
                 request.output.empty() ? "standard output" : request.output.c_str());
  }
  if (!request.plot.empty() && !last.empty()) {
    const std::string title = FormatFrequency(request.range.startHz) + " to " +
                              FormatFrequency(request.range.stopHz);
    std::string error;
    // A repeated run stopped after one whole sweep has a single row, so it is drawn as a spectrum.
    // More than one whole sweep implies `repeated`, so the waterfall was filled whenever it is
    // used here.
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
  // An interrupted run gets here too, after its list and plot were made from the last whole sweep;
  // the exit code still tells it apart from a complete one.
  return interrupted ? kExitInterrupted : kExitOk;
}

namespace {

// The strings hold options that are parsed only when the command runs; the other options are
// written by the command line straight into `request`.
struct SweepArgs {
  std::string range, image = "on", format = "csv", rbw;
  SweepRequest request;
  FrontEndArgs front;
};

// --rbw: the FFT size whose point spacing comes nearest `rbwHz`, or the
// mistake when the spacing lies beyond the sizes the sweep has.
std::string ChooseFft(double rbwHz, SweepRequest* request) {
  const int limit = request->fast ? kMaxFastFft : kMaxSlowFft;
  const int least = request->fast ? kMinFastFft : kMinSlowFft;
  const int nearest = NearestFftSize(rbwHz, request->fast);
  // If 131072 comes nearest in a slow sweep, this gives 65536, and the two differing is the sign
  // that the wish was out of reach.
  request->fftSize = std::clamp(nearest, least, limit);
  // A spacing beyond the sizes the sweep has is refused, not quietly replaced.
  if (nearest == request->fftSize) return {};
  char text[200];
  std::snprintf(text, sizeof text,
                "--rbw: %g Hz is outside the %s sweep's point spacings, %.1f Hz (--fft %d) "
                "to %.0f Hz (--fft %d)",
                rbwHz, request->fast ? "fast" : "slow", SweepBinHzAt(request->fast, limit), limit,
                SweepBinHzAt(request->fast, least), least);
  return text;
}

}  // namespace

// The options keep references into `args`, which are filled after this function has returned. The
// returned function holds a share of it and so keeps it alive until the command has run.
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
    // count() tells an --fft that was left out from one given with the default's value, so only
    // the former is changed for the fast sweep.
    if (command->count("--fft") == 0 && request.fast) request.fftSize = KVHOST_FAST_SWEEP_FFT_SIZE;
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
      // With --fft 64 the 512 pairs hold 512 / 64 = 8 blocks. The test for a size above 0 keeps a
      // wrong --fft from dividing by zero here; CheckSweepRequest has its say below.
      request.blocks = kSlowCapturePairs / request.fftSize;
    }
    if (command->count("--repeat") == 0 && request.intervalSeconds > 0) {
      request.repeat = 0;
      if (!options.quiet) {
        std::fprintf(stderr, "kvtool: --interval without --repeat: sweeping until Ctrl-C\n");
      }
    }
    request.imageRejection = args->image == "on";
    // The result is not looked at because the option accepts only the three names listed with it.
    ParseFormat(args->format, &request.format);
    // Comes last, so that it judges the FFT size, blocks and repeat count as filled in above and
    // not as typed.
    if (problem = CheckSweepRequest(request); !problem.empty()) return Mistake(problem);
    return RunSweep(options, request);
  };
}

}  // namespace kvtool

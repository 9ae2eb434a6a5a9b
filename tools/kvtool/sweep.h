// `kvtool sweep`: spectra over any range, in hops that are written as they
// are measured. The part that needs no receiver (the request, its plan from
// the host layer, the search for carriers) is here; the measuring part in
// sweep_command.cpp.
#pragma once

#include <string>
#include <vector>

#include "kv_host.h"
#include "tools/kvtool/front_end.h"
#include "tools/kvtool/formats.h"
#include "tools/kvtool/plot.h"
#include "tools/kvtool/receiver.h"
#include "tools/kvtool/values.h"

namespace kvtool {

// A hop of a sweep: `points` points from lowHz at the sweep's bin spacing.
struct HopPlan {
  double lowHz;
  int points;
};

// The strongest carriers of a spectrum, strongest first: local maxima at least
// `aboveFloorDb` above the local noise floor (the median level around them, so
// that a floor that rises across a wide sweep is not taken for carriers). A
// weaker maximum within `spacingHz` of a listed carrier counts as that
// carrier's (its slope, its modulation) unless the spectrum between them falls
// back to near the floor: then it is a carrier of its own.
struct CarrierSearch {
  std::vector<PlotMarker> carriers;  // at most `count`
  std::vector<int> merged;           // per carrier: lesser maxima counted as its
};
CarrierSearch FindCarriers(const std::vector<double>& frequencyHz, const std::vector<double>& dbm,
                           int count, double aboveFloorDb, double spacingHz);

struct SweepRequest {
  FrequencyRange range;
  FrontEnd frontEnd;
  bool fast = false;
  int fftSize = KVHOST_SWEEP_FFT_SIZE;
  int blocks = 1;
  bool imageRejection = true;
  int repeat = 1;          // sweeps; 0 = until Ctrl-C
  double intervalSeconds = 0;  // from the start of one sweep to the next
  Format format = Format::Csv;
  std::string output;      // empty: standard output
  std::string plot;        // .png or .svg; empty: none
  int peaks = 0;           // strongest carriers to print
};

// The most points one sweep may have: its hops are written as they come, but
// the last sweep is kept whole for --peaks and the plot (8 bytes a point, so
// about 134 MB). --fft 1024 covers the receiver's whole range within it.
constexpr long kMaxSweepPoints = 1L << 24;

// The FFT sizes each sweep takes (powers of two), as --help gives them.
constexpr int kMinSlowFft = 2;
constexpr int kMaxSlowFft = 65536;
constexpr int kMinFastFft = 8;
constexpr int kMaxFastFft = 256;

// A request as the host layer takes it (KvHost_PlanSweep, KvHost_Sweep).
class HostSweep {
 public:
  explicit HostSweep(const SweepRequest& request);
  HostSweep(const HostSweep&) = delete;
  HostSweep& operator=(const HostSweep&) = delete;

  const KvHostSweepSettings& settings() const { return settings_; }
  // The host layer's plan: empty, or why it refuses the request.
  std::string Plan(KvHostSweepPlan* plan) const;

 private:
  KvHostFrontEnd frontEnd_;
  KvHostSweepSettings settings_{};
};

// The spacing of a sweep's points, Hz, from the host layer's plan (0 for a
// request it refuses).
double SweepBinHz(const SweepRequest& request);

// Points of one sweep of the request's range (0 for a request refused).
long SweepPoints(const SweepRequest& request);

// The point spacing of the slow or fast sweep at `fftSize` (any range).
double SweepBinHzAt(bool fast, int fftSize);

// The power of two whose point spacing comes nearest `rbwHz` in the slow or
// fast sweep; it may lie outside the sizes that sweep takes.
int NearestFftSize(double rbwHz, bool fast);

// Checks what can be checked before the start (FFT size, blocks, points,
// formats): empty, or the mistake naming the argument.
std::string CheckSweepRequest(const SweepRequest& request);

// The waterfall of repeated sweeps, kept within a bounded size however long
// the run: each sweep thinned to at most `columns` columns, each holding the
// highest level of its points (as a spectrum display does, so no carrier is
// lost); at `maxRows` rows (rounded up to even), neighbouring rows are merged
// by the same rule and each row takes twice the sweeps from then on.
class WaterfallRows {
 public:
  WaterfallRows(const std::vector<double>& frequencyHz, std::size_t columns, std::size_t maxRows);

  // Adds one whole sweep (as many levels as the frequencies given), measured
  // `seconds` after the first.
  void Add(const std::vector<double>& dbm, double seconds);

  // The frequency of each column: the first point that falls in it.
  const std::vector<double>& frequencyHz() const { return columnHz_; }
  const std::vector<std::vector<double>>& rows() const { return rows_; }
  const std::vector<double>& rowSeconds() const { return seconds_; }

 private:
  std::size_t points_;
  std::size_t maxRows_;
  std::vector<double> columnHz_;
  std::vector<std::vector<double>> rows_;
  std::vector<double> seconds_;
  // Sweeps merged into each row (1, 2, 4, ... as the run grows), and into the last.
  std::size_t perRow_ = 1;
  std::size_t inLastRow_ = 0;
};

// The hops of one sweep of the request, as the host layer measures them;
// empty for a request it refuses.
std::vector<HopPlan> PlanSweep(const SweepRequest& request);

// The settings in words, as the outputs record them ("slow sweep, FFT 1024 ...").
std::string SweepSettingsText(const SweepRequest& request);

int RunSweep(const GlobalOptions& options, const SweepRequest& request);

}  // namespace kvtool

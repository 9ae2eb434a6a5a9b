// `kvtool sweep`: spectra over any range, in hops that are written as they
// are measured. The library-independent part (the hop plan and the search for
// carriers) is here; the measuring part in sweep_command.cpp.
#pragma once

#include <string>
#include <vector>

#include "tools/kvtool/commands.h"
#include "tools/kvtool/formats.h"
#include "tools/kvtool/plot.h"
#include "tools/kvtool/values.h"

namespace kvtool {

// A hop of a sweep: `points` points from lowHz at the sweep's bin spacing.
struct HopPlan {
  double lowHz;
  int points;
};

// Cuts start..stop into hops of at most `pointsPerHop` points on the grid
// start + k x binHz, the last one ending at the first point at or past stop.
// Hop i + 1 begins where hop i ends, exactly on the grid.
std::vector<HopPlan> PlanHops(double startHz, double stopHz, double binHz, int pointsPerHop);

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
  int fftSize = 1024;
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

// The spacing of a sweep's points, Hz: an FFT bin of the slow sweep, or the
// fast sweep's 200 kHz raster divided among its points.
double SweepBinHz(const SweepRequest& request);

// Points of one sweep of the request's range.
long SweepPoints(const SweepRequest& request);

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

// The hops of one sweep of the request: about 2 MHz each (20 MHz fast).
std::vector<HopPlan> PlanSweep(const SweepRequest& request);

// Measures one hop of the request's sweep on the started receiver: its levels
// in calibrated dBm, `hop.points` of them, into `levels`. A library result code.
int MeasureHop(const SweepRequest& request, const HopPlan& hop, double binHz,
               std::vector<double>* levels);

// The settings in words, as the outputs record them ("slow sweep, FFT 1024 ...").
std::string SweepSettingsText(const SweepRequest& request);

int RunSweep(const GlobalOptions& options, const SweepRequest& request);

}  // namespace kvtool

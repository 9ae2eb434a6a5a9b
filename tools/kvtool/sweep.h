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

// The strongest carriers of a spectrum: local maxima at least `aboveFloorDb`
// above the median level, at least `spacingHz` apart, strongest first.
std::vector<PlotMarker> StrongestCarriers(const std::vector<double>& frequencyHz,
                                          const std::vector<double>& dbm, int count,
                                          double aboveFloorDb, double spacingHz);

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

// Checks what can be checked before the start (FFT size, blocks, formats).
std::string CheckSweepRequest(const SweepRequest& request);

int RunSweep(const GlobalOptions& options, const SweepRequest& request);

}  // namespace kvtool

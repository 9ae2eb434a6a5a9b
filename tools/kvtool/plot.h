// Plots of sweeps with PLplot's cairo drivers: PNG or SVG chosen by the file
// name. Independent of the library.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

struct PlotMarker {
  double frequencyHz;
  double dbm;
};

// True when `path` ends in .png or .svg (either case).
bool IsPlotFile(const std::string& path);

// A spectrum: level (dBm) over frequency (MHz), with the title and a second
// line of settings above the plot; markers are labelled with frequency and level.
bool PlotSpectrum(const std::string& path, const std::vector<double>& frequencyHz,
                  const std::vector<double>& dbm, const std::string& title,
                  const std::string& settings, const std::vector<PlotMarker>& markers,
                  std::string* error, const std::string& levelLabel = "Level (dBm)");

// A waterfall: one row per sweep (seconds since the first on the vertical
// axis, frequency in MHz across), colour in dBm with a colour bar.
bool PlotWaterfall(const std::string& path, const std::vector<double>& frequencyHz,
                   const std::vector<std::vector<double>>& rows,
                   const std::vector<double>& rowSeconds, const std::string& title,
                   const std::string& settings, std::string* error);

}  // namespace kvtool

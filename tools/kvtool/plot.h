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

// Pixels across a waterfall's frame: wider sweeps are thinned to this many
// columns, each holding the highest level of its points.
constexpr std::size_t kWaterfallPixelColumns = 912;

// A frequency axis's ticks: the unit and the digits follow from the span, so
// that neighbouring ticks never read alike (a 20 kHz-wide plot at 100.3 MHz
// is labelled in kHz, 88 to 108 MHz in whole MHz).
struct FrequencyAxis {
  double hzPerUnit;  // 1, 1e3, 1e6 or 1e9
  std::string unit;  // "Hz", "kHz", "MHz" or "GHz"
  double step;       // between major ticks, in the unit: 1, 2 or 5 x 10^n
  int digits;        // after the decimal point

  // A value in the unit as its tick reads.
  std::string Label(double value) const;
};

FrequencyAxis ChooseFrequencyAxis(double lowHz, double highHz);

// The labels of the major ticks from lowHz to highHz.
std::vector<std::string> FrequencyTickLabels(double lowHz, double highHz);

// A marker's label on the plot, in millimetres from the frame's lower left.
struct LabelBox {
  double left, bottom, width, height;
  bool shown;  // false: no free place in the frame (the carrier list has it)
};

// Places marker labels (widths[i] x height mm) strongest first, each centred
// above its marker at anchors[i] (mm), set inward at the frame's edges, moved
// up past labels already placed, or below its marker when above there is no
// room: no two shown labels overlap and each lies within the frame.
std::vector<LabelBox> PlaceLabels(const std::vector<std::pair<double, double>>& anchors,
                                  const std::vector<double>& widths, double height,
                                  double frameWidth, double frameHeight);

// True when `path` ends in .png or .svg (either case).
bool IsPlotFile(const std::string& path);

// A spectrum: level (dBm) over frequency (MHz), with the title and a second
// line of settings above the plot; markers are labelled with frequency and level.
bool PlotSpectrum(const std::string& path, const std::vector<double>& frequencyHz,
                  const std::vector<double>& dbm, const std::string& title,
                  const std::string& settings, const std::vector<PlotMarker>& markers,
                  std::string* error, const std::string& levelLabel = "Level (dBm)");

// A waterfall: one row per sweep, from its time (seconds since the first) to
// the next sweep's, frequency in MHz across, colour in dBm with a colour bar
// that spans the levels drawn. Above kWaterfallPixelColumns points each pixel
// column shows the highest level of its points.
bool PlotWaterfall(const std::string& path, const std::vector<double>& frequencyHz,
                   const std::vector<std::vector<double>>& rows,
                   const std::vector<double>& rowSeconds, const std::string& title,
                   const std::string& settings, std::string* error);

}  // namespace kvtool

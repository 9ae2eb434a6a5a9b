#include "tools/kvtool/plot.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/kvtool/output_files.h"

namespace kvtool {
namespace {

constexpr char kPageSize[] = "1200x700";
// The waterfall's frame on the page, as fractions of its width and height.
constexpr double kWaterfallLeft = 0.10, kWaterfallRight = 0.86;
constexpr double kPageWidthPixels = 1200;
static_assert(kWaterfallPixelColumns ==
              static_cast<std::size_t>(kPageWidthPixels * (kWaterfallRight - kWaterfallLeft) + 0.5));
constexpr double kLevelMarginDb = 5.0;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// PLplot reports an unwritable file only on stderr; try the file first.
bool PlotWritable(const std::string& path, std::string* error) {
  *error = CheckWritable(path);
  return error->empty();
}

// Starts a page on its own PLplot stream with white background and black ink.
void BeginPage(const std::string& path) {
  PLINT stream = 0;
  plmkstrm(&stream);
  plsdev(EndsWith(Lower(path), ".svg") ? "svgcairo" : "pngcairo");
  plsfnam(path.c_str());
  plsetopt("geometry", kPageSize);
  plscol0(0, 255, 255, 255);
  plscol0(1, 0, 0, 0);
  plscol0(2, 30, 90, 200);
  plscol0(3, 200, 30, 30);
  plscol0(4, 180, 180, 180);
  plinit();
  pladv(0);
}

void EndPage() { plend1(); }

std::pair<double, double> FiniteSpan(const std::vector<double>& values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!std::isfinite(lo)) return {-120.0, 0.0};
  if (hi - lo < 1.0) hi = lo + 1.0;
  return {lo, hi};
}

void Titles(const std::string& title, const std::string& settings) {
  plcol0(1);
  plschr(0, 1.1);
  plmtex("t", 3.0, 0.5, 0.5, title.c_str());
  plschr(0, 0.7);
  plmtex("t", 1.2, 0.5, 0.5, settings.c_str());
  plschr(0, 1.0);
}

// Space between a marker and its label, and between labels.
constexpr double kLabelGapMm = 1.0;
// A label's width per character, as a share of the character height: wider
// than the font's average, so that estimated boxes err on the side of room.
constexpr double kCharWidthShare = 0.85;
constexpr double kMarkerLabelScale = 0.75;

// About this many major ticks across a frequency axis.
constexpr double kWantedTicks = 6.0;

// PLplot's custom labels: the world value is in the axis's unit.
void LabelFrequency(PLINT axis, PLFLT value, char* label, PLINT length, PLPointer data) {
  if (axis != PL_X_AXIS) return;  // only the frequency axis asks (option "o")
  const auto* frequency = static_cast<const FrequencyAxis*>(data);
  std::snprintf(label, static_cast<std::size_t>(length), "%s", frequency->Label(value).c_str());
}

// The frequency axis along the bottom, labelled in its unit; the level axis
// with PLplot's own labels.
void FrequencyBox(const FrequencyAxis& axis, const char* yOptions) {
  plslabelfunc(LabelFrequency, const_cast<FrequencyAxis*>(&axis));
  plbox("bcnsto", axis.step, 0, yOptions, 0, 0);
  plslabelfunc(nullptr, nullptr);
}

}  // namespace

std::string FrequencyAxis::Label(double value) const {
  char text[64];
  // A value that rounds to zero reads "0", not "-0".
  const double shown = std::fabs(value) < 0.5 * std::pow(10.0, -digits) ? 0.0 : value;
  std::snprintf(text, sizeof text, "%.*f", digits, shown);
  return text;
}

FrequencyAxis ChooseFrequencyAxis(double lowHz, double highHz) {
  const double span = std::fabs(highHz - lowHz) > 0 ? std::fabs(highHz - lowHz) : 1.0;
  FrequencyAxis axis{1.0, "Hz", 1.0, 0};
  if (span >= 1e9) {
    axis.hzPerUnit = 1e9;
    axis.unit = "GHz";
  } else if (span >= 1e6) {
    axis.hzPerUnit = 1e6;
    axis.unit = "MHz";
  } else if (span >= 1e3) {
    axis.hzPerUnit = 1e3;
    axis.unit = "kHz";
  }
  // The step: 1, 2 or 5 x 10^n units, the one nearest above span / kWantedTicks.
  const double rough = span / axis.hzPerUnit / kWantedTicks;
  const double decade = std::pow(10.0, std::floor(std::log10(rough)));
  const double mantissa = rough / decade;
  axis.step = (mantissa <= 1.0 ? 1.0 : mantissa <= 2.0 ? 2.0 : mantissa <= 5.0 ? 5.0 : 10.0) * decade;
  axis.digits = std::max(0, static_cast<int>(std::ceil(-std::log10(axis.step) - 1e-9)));
  return axis;
}

std::vector<std::string> FrequencyTickLabels(double lowHz, double highHz) {
  const FrequencyAxis axis = ChooseFrequencyAxis(lowHz, highHz);
  const double low = std::min(lowHz, highHz) / axis.hzPerUnit;
  const double high = std::max(lowHz, highHz) / axis.hzPerUnit;
  std::vector<std::string> labels;
  for (double k = std::ceil(low / axis.step - 1e-9); k * axis.step <= high + 1e-9 * axis.step; ++k) {
    labels.push_back(axis.Label(k * axis.step));
  }
  return labels;
}

std::vector<LabelBox> PlaceLabels(const std::vector<std::pair<double, double>>& anchors,
                                  const std::vector<double>& widths, double height,
                                  double frameWidth, double frameHeight) {
  std::vector<LabelBox> boxes;
  const auto overlaps = [&](const LabelBox& a) -> const LabelBox* {
    for (const LabelBox& b : boxes) {
      if (b.shown && a.left < b.left + b.width && b.left < a.left + a.width &&
          a.bottom < b.bottom + b.height && b.bottom < a.bottom + a.height) {
        return &b;
      }
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < anchors.size() && i < widths.size(); ++i) {
    const auto [x, y] = anchors[i];
    LabelBox box{std::clamp(x - widths[i] / 2, 0.0, std::max(0.0, frameWidth - widths[i])),
                 y + kLabelGapMm, widths[i], height, false};
    // Upward from just above the marker, past each label in the way.
    while (box.bottom + height <= frameHeight) {
      const LabelBox* in = overlaps(box);
      if (in == nullptr) {
        box.shown = true;
        break;
      }
      box.bottom = in->bottom + in->height + kLabelGapMm;
    }
    // Else downward from just below it.
    if (!box.shown) box.bottom = std::min(y, frameHeight) - kLabelGapMm - height;
    while (!box.shown && box.bottom >= 0) {
      const LabelBox* in = overlaps(box);
      if (in == nullptr) {
        box.shown = true;
        break;
      }
      box.bottom = in->bottom - kLabelGapMm - height;
    }
    boxes.push_back(box);
  }
  return boxes;
}

bool IsPlotFile(const std::string& path) {
  const std::string lower = Lower(path);
  return EndsWith(lower, ".png") || EndsWith(lower, ".svg");
}

bool PlotSpectrum(const std::string& path, const std::vector<double>& frequencyHz,
                  const std::vector<double>& dbm, const std::string& title,
                  const std::string& settings, const std::vector<PlotMarker>& markers,
                  std::string* error, const std::string& levelLabel) {
  if (frequencyHz.size() != dbm.size() || frequencyHz.size() < 2) {
    *error = "nothing to plot";
    return false;
  }
  if (!PlotWritable(path, error)) return false;
  const auto [lo, hi] = FiniteSpan(dbm);
  const FrequencyAxis axis = ChooseFrequencyAxis(frequencyHz.front(), frequencyHz.back());
  std::vector<double> x(frequencyHz.size()), y(dbm.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    x[k] = frequencyHz[k] / axis.hzPerUnit;
    y[k] = std::isfinite(dbm[k]) ? dbm[k] : lo - kLevelMarginDb;
  }
  const double bottom = std::floor((lo - kLevelMarginDb) / 10.0) * 10.0;
  const double top = std::ceil((hi + 2 * kLevelMarginDb) / 10.0) * 10.0;

  BeginPage(path);
  plvpor(0.10, 0.97, 0.14, 0.86);
  plwind(x.front(), x.back(), bottom, top);
  plcol0(4);
  plbox("g", axis.step, 0, "g", 0, 0);
  plcol0(1);
  FrequencyBox(axis, "bcnstv");
  pllab(("Frequency (" + axis.unit + ")").c_str(), levelLabel.c_str(), "");
  Titles(title, settings);
  plcol0(2);
  plwidth(1.2);
  // Points without power (minus infinity) leave a gap rather than a false floor.
  for (std::size_t first = 0; first < x.size();) {
    if (!std::isfinite(dbm[first])) {
      ++first;
      continue;
    }
    std::size_t end = first;
    while (end < x.size() && std::isfinite(dbm[end])) ++end;
    if (end - first == 1) {
      plpoin(1, &x[first], &y[first], 1);
    } else {
      plline(static_cast<PLINT>(end - first), &x[first], &y[first]);
    }
    first = end;
  }
  plcol0(3);
  plschr(0, kMarkerLabelScale);
  // The frame in millimetres, for labels that must not overlap.
  PLFLT pageLeft, pageRight, pageBottom, pageTop, vpLeft, vpRight, vpBottom, vpTop;
  plgspa(&pageLeft, &pageRight, &pageBottom, &pageTop);
  plgvpd(&vpLeft, &vpRight, &vpBottom, &vpTop);
  PLFLT defaultHeight, charHeight;
  plgchr(&defaultHeight, &charHeight);
  const double frameWidth = (pageRight - pageLeft) * (vpRight - vpLeft);
  const double frameHeight = (pageTop - pageBottom) * (vpTop - vpBottom);
  const double xSpan = x.back() - x.front(), ySpan = top - bottom;
  std::vector<std::string> labels;
  std::vector<std::pair<double, double>> anchors;
  std::vector<double> widths;
  const FrequencyAxis finer{axis.hzPerUnit, axis.unit, axis.step, axis.digits + 2};
  for (const PlotMarker& m : markers) {
    char label[96];
    std::snprintf(label, sizeof label, "%s %s, %.1f dBm",
                  finer.Label(m.frequencyHz / axis.hzPerUnit).c_str(), axis.unit.c_str(), m.dbm);
    labels.emplace_back(label);
    anchors.emplace_back((m.frequencyHz / axis.hzPerUnit - x.front()) / xSpan * frameWidth,
                         (m.dbm - bottom) / ySpan * frameHeight);
    widths.push_back(static_cast<double>(labels.back().size()) * kCharWidthShare * charHeight);
  }
  const std::vector<LabelBox> boxes =
      PlaceLabels(anchors, widths, 1.5 * charHeight, frameWidth, frameHeight);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (!boxes[i].shown) continue;
    const double labelX = x.front() + (boxes[i].left + boxes[i].width / 2) / frameWidth * xSpan;
    const double labelY = bottom + (boxes[i].bottom + boxes[i].height / 2) / frameHeight * ySpan;
    plptex(labelX, labelY, 1.0, 0.0, 0.5, labels[i].c_str());
    // A label moved off its marker is joined to it.
    const double markerX = markers[i].frequencyHz / axis.hzPerUnit;
    const double nearY = boxes[i].bottom > anchors[i].second ? boxes[i].bottom : boxes[i].bottom + boxes[i].height;
    if (std::fabs(nearY - anchors[i].second) > 2 * kLabelGapMm) {
      PLFLT lineX[] = {markerX, x.front() + (boxes[i].left + boxes[i].width / 2) / frameWidth * xSpan};
      PLFLT lineY[] = {markers[i].dbm, bottom + nearY / frameHeight * ySpan};
      plline(2, lineX, lineY);
    }
  }
  EndPage();
  return true;
}

bool PlotWaterfall(const std::string& path, const std::vector<double>& frequencyHz,
                   const std::vector<std::vector<double>>& rows,
                   const std::vector<double>& rowSeconds, const std::string& title,
                   const std::string& settings, std::string* error) {
  if (rows.empty() || frequencyHz.size() < 2 || rowSeconds.size() != rows.size()) {
    *error = "nothing to plot";
    return false;
  }
  for (const auto& row : rows) {
    if (row.size() != frequencyHz.size()) {
      *error = "sweeps of different lengths";
      return false;
    }
  }
  if (!PlotWritable(path, error)) return false;
  const std::size_t points = frequencyHz.size();
  // One image column per pixel of the frame, each holding the highest level of
  // its points: an image wider than its pixels would be resampled on drawing,
  // and a carrier one point wide would lose its colour.
  const std::size_t columns = std::min(points, kWaterfallPixelColumns);
  // image[column][row]; the colour bar spans the levels that are drawn.
  std::vector<std::vector<double>> image(columns, std::vector<double>(rows.size(), -1e300));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < points; ++k) {
      const double v = rows[r][k];
      const std::size_t c = k * columns / points;
      if (std::isfinite(v)) image[c][r] = std::max(image[c][r], v);
    }
  }
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& column : image) {
    for (double v : column) {
      if (v <= -1e300) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (!std::isfinite(lo)) {
    lo = -120;
    hi = 0;
  }
  if (hi - lo < 1.0) hi = lo + 1.0;
  for (auto& column : image) {
    for (double& v : column) v = std::max(v, lo);
  }
  std::vector<const double*> pointers(columns);
  for (std::size_t c = 0; c < columns; ++c) pointers[c] = image[c].data();

  // The cells' edges: column c from its first point's frequency to the next
  // column's (the last one point spacing past the last point), row r from its
  // sweep's time to the next sweep's (the last as long as the one before).
  const FrequencyAxis axis = ChooseFrequencyAxis(frequencyHz.front(), frequencyHz.back());
  std::vector<double> xEdges(columns + 1), yEdges(rows.size() + 1);
  for (std::size_t c = 0; c < columns; ++c) {
    xEdges[c] = frequencyHz[(c * points + columns - 1) / columns] / axis.hzPerUnit;
  }
  xEdges[columns] = (frequencyHz.back() + (frequencyHz[1] - frequencyHz[0])) / axis.hzPerUnit;
  const double lastSpan =
      rows.size() > 1 ? rowSeconds.back() - rowSeconds[rows.size() - 2] : 1.0;
  for (std::size_t r = 0; r < rows.size(); ++r) yEdges[r] = rowSeconds[r];
  yEdges[rows.size()] = rowSeconds.back() + (lastSpan > 0 ? lastSpan : 1.0);
  for (std::size_t r = 1; r <= rows.size(); ++r) {
    // Times that do not rise (a clock step) still give each row some height.
    if (!(yEdges[r] > yEdges[r - 1])) yEdges[r] = yEdges[r - 1] + 1e-3;
  }
  const double x0 = xEdges.front(), x1 = xEdges.back();
  const double t0 = yEdges.front(), t1 = yEdges.back();
  PLcGrid grid{};
  grid.xg = xEdges.data();
  grid.yg = yEdges.data();
  grid.nx = static_cast<PLINT>(xEdges.size());
  grid.ny = static_cast<PLINT>(yEdges.size());

  BeginPage(path);
  plvpor(kWaterfallLeft, kWaterfallRight, 0.14, 0.86);
  plwind(x0, x1, t0, t1);
  // Dark blue for the noise floor through cyan and yellow to red for the strongest.
  const PLFLT at[] = {0.0, 0.35, 0.7, 1.0};
  const PLFLT red[] = {0.0, 0.0, 1.0, 0.9};
  const PLFLT green[] = {0.0, 0.7, 0.9, 0.1};
  const PLFLT blue[] = {0.3, 0.9, 0.1, 0.1};
  plscmap1l(1, 4, at, red, green, blue, nullptr);
  // plimage would take the levels as the corners of cells and draw one row and
  // one column fewer than given; with the edges given, each level is a cell.
  plimagefr(const_cast<PLFLT_MATRIX>(pointers.data()), static_cast<PLINT>(columns),
            static_cast<PLINT>(rows.size()), x0, x1, t0, t1, lo, hi, lo, hi, pltr1, &grid);
  plcol0(1);
  FrequencyBox(axis, "bcnstv");
  pllab(("Frequency (" + axis.unit + ")").c_str(), "Time (s)", "");
  Titles(title, settings);

  PLFLT barWidth = 0, barHeight = 0;
  const PLINT labelOptions[] = {PL_COLORBAR_LABEL_RIGHT};
  const char* labels[] = {"Level (dBm)"};
  const char* axisOptions[] = {"bcvtm"};
  const PLFLT ticks[] = {0.0};
  const PLINT subTicks[] = {0};
  const PLINT valueCounts[] = {2};
  const PLFLT range[] = {lo, hi};
  const PLFLT* values[] = {range};
  plcolorbar(&barWidth, &barHeight, PL_COLORBAR_IMAGE, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE |
                                                           PL_POSITION_VIEWPORT,
             0.02, 0.0, 0.03, 0.76, 0, 1, 1, 0.0, 0.0, 0, 0.0, 1, labelOptions, labels, 1,
             axisOptions, ticks, subTicks, valueCounts, values);
  EndPage();
  return true;
}

}  // namespace kvtool

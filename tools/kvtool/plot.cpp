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
// Columns of a waterfall image; wider sweeps keep the highest level per column.
constexpr std::size_t kMaxImageColumns = 1600;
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

}  // namespace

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
  std::vector<double> x(frequencyHz.size()), y(dbm.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    x[k] = frequencyHz[k] / 1e6;
    y[k] = std::isfinite(dbm[k]) ? dbm[k] : lo - kLevelMarginDb;
  }
  const double bottom = std::floor((lo - kLevelMarginDb) / 10.0) * 10.0;
  const double top = std::ceil((hi + 2 * kLevelMarginDb) / 10.0) * 10.0;

  BeginPage(path);
  plvpor(0.10, 0.97, 0.14, 0.86);
  plwind(x.front(), x.back(), bottom, top);
  plcol0(4);
  plbox("g", 0, 0, "g", 0, 0);
  plcol0(1);
  plbox("bcnst", 0, 0, "bcnstv", 0, 0);
  pllab("Frequency (MHz)", levelLabel.c_str(), "");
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
  plschr(0, 0.75);
  for (const PlotMarker& m : markers) {
    char label[64];
    std::snprintf(label, sizeof label, "%.3f MHz, %.1f dBm", m.frequencyHz / 1e6, m.dbm);
    const double mx = m.frequencyHz / 1e6;
    // Labels near an edge are set inward so that they stay on the page.
    const double where = (mx - x.front()) / (x.back() - x.front());
    const double just = where < 0.15 ? 0.0 : where > 0.85 ? 1.0 : 0.5;
    plptex(mx, m.dbm + 2.0, 1.0, 0.0, just, label);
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
  const std::size_t columns = std::min(points, kMaxImageColumns);
  // image[column][row], the highest level of the points that fall in a column.
  std::vector<std::vector<double>> image(columns, std::vector<double>(rows.size(), -1e300));
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < points; ++k) {
      const double v = rows[r][k];
      if (!std::isfinite(v)) continue;
      const std::size_t c = k * columns / points;
      image[c][r] = std::max(image[c][r], v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (!std::isfinite(lo)) {
    lo = -120;
    hi = 0;
  }
  for (auto& column : image) {
    for (double& v : column) v = std::max(v, lo);
  }
  std::vector<const double*> pointers(columns);
  for (std::size_t c = 0; c < columns; ++c) pointers[c] = image[c].data();

  const double x0 = frequencyHz.front() / 1e6, x1 = frequencyHz.back() / 1e6;
  // Each row spans from its time to the next (the last as long as the one before).
  const double t0 = rowSeconds.front();
  double t1 = rowSeconds.back() + (rows.size() > 1 ? rowSeconds.back() - rowSeconds[rows.size() - 2] : 1.0);
  if (!(t1 > t0)) t1 = t0 + 1.0;

  BeginPage(path);
  plvpor(0.10, 0.86, 0.14, 0.86);
  plwind(x0, x1, t0, t1);
  // Dark blue for the noise floor through cyan and yellow to red for the strongest.
  const PLFLT at[] = {0.0, 0.35, 0.7, 1.0};
  const PLFLT red[] = {0.0, 0.0, 1.0, 0.9};
  const PLFLT green[] = {0.0, 0.7, 0.9, 0.1};
  const PLFLT blue[] = {0.3, 0.9, 0.1, 0.1};
  plscmap1l(1, 4, at, red, green, blue, nullptr);
  plimage(const_cast<PLFLT_MATRIX>(pointers.data()), static_cast<PLINT>(columns),
          static_cast<PLINT>(rows.size()), x0, x1, t0, t1, lo, hi, x0, x1, t0, t1);
  plcol0(1);
  plbox("bcnst", 0, 0, "bcnstv", 0, 0);
  pllab("Frequency (MHz)", "Time (s)", "");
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

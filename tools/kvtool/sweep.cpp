#include "tools/kvtool/sweep.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/kvtool/measure_settings.h"

namespace kvtool {
namespace {

// The fast sweep's grid: m = FFT / 2 points per 200 kHz LO index; the
// receiver's fast sweep takes 8 to 256 points.
constexpr double kFastRasterHz = 200e3;
constexpr int kMinFastFft = 8;
constexpr int kMaxFastFft = 256;

}  // namespace

std::vector<HopPlan> PlanHops(double startHz, double stopHz, double binHz, int pointsPerHop) {
  std::vector<HopPlan> hops;
  if (!(binHz > 0) || !(stopHz > startHz) || pointsPerHop < 1) return hops;
  const long total = static_cast<long>(std::ceil((stopHz - startHz) / binHz - 1e-9));
  for (long first = 0; first < total; first += pointsPerHop) {
    const long points = std::min<long>(pointsPerHop, total - first);
    hops.push_back({startHz + static_cast<double>(first) * binHz, static_cast<int>(points)});
  }
  return hops;
}

std::vector<PlotMarker> StrongestCarriers(const std::vector<double>& frequencyHz,
                                          const std::vector<double>& dbm, int count,
                                          double aboveFloorDb, double spacingHz) {
  std::vector<PlotMarker> found;
  std::vector<double> finite;
  for (double v : dbm) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty() || count < 1) return found;
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  const double floor = finite[finite.size() / 2];
  std::vector<PlotMarker> maxima;
  for (std::size_t k = 0; k < dbm.size(); ++k) {
    const double v = dbm[k];
    if (!std::isfinite(v) || v < floor + aboveFloorDb) continue;
    const bool left = k == 0 || !(dbm[k - 1] > v);
    const bool right = k + 1 == dbm.size() || !(dbm[k + 1] >= v);
    if (left && right) maxima.push_back({frequencyHz[k], v});
  }
  std::sort(maxima.begin(), maxima.end(),
            [](const PlotMarker& a, const PlotMarker& b) { return a.dbm > b.dbm; });
  for (const PlotMarker& m : maxima) {
    const bool near = std::any_of(found.begin(), found.end(), [&](const PlotMarker& f) {
      return std::fabs(f.frequencyHz - m.frequencyHz) < spacingHz;
    });
    if (!near) found.push_back(m);
    if (static_cast<int>(found.size()) == count) break;
  }
  return found;
}

double SweepBinHz(const SweepRequest& request) {
  if (request.fast) {
    const int m = request.fftSize > 4 ? request.fftSize / 2 : 1;
    return kFastRasterHz / m;
  }
  return kSampleClockHz / request.fftSize / kDecimation;
}

long SweepPoints(const SweepRequest& request) {
  const double points =
      std::ceil((request.range.stopHz - request.range.startHz) / SweepBinHz(request) - 1e-9);
  return points > 0 ? static_cast<long>(std::min(points, 1e15)) : 0;
}

std::string CheckSweepRequest(const SweepRequest& request) {
  const int n = request.fftSize;
  if (request.fast) {
    if (n < kMinFastFft || n > kMaxFastFft || (n & (n - 1)) != 0) {
      return "--fft: " + std::to_string(n) + " is not a fast-sweep size (a power of two from " +
             std::to_string(kMinFastFft) + " to " + std::to_string(kMaxFastFft) + ")";
    }
  } else {
    if (n < 2 || n > 65536 || (n & (n - 1)) != 0) {
      return "--fft: " + std::to_string(n) + " is not a power of two from 2 to 65536";
    }
    const long pairs = static_cast<long>(n) * request.blocks;
    if (request.blocks < 1 || pairs % 512 != 0 || pairs > 130560) {
      return "--blocks: --fft " + std::to_string(n) + " x --blocks " +
             std::to_string(request.blocks) + " = " + std::to_string(pairs) +
             " pairs per capture; it must be a multiple of 512 from 512 to 130560";
    }
  }
  if (const long points = SweepPoints(request); points > kMaxSweepPoints) {
    return "--fft: " + std::to_string(n) + " over RANGE gives " + std::to_string(points) +
           " points per sweep; at most " + std::to_string(kMaxSweepPoints) +
           " (choose a smaller --fft or a narrower range)";
  }
  if (!request.plot.empty() && !IsPlotFile(request.plot)) {
    return "--plot: '" + request.plot + "' must end in .png or .svg";
  }
  if (!request.plot.empty() && SweepPoints(request) < 2) {
    return "--plot: RANGE holds a single point at this --fft; a plot needs two or more (widen "
           "the range or choose a larger --fft)";
  }
  return {};
}

WaterfallRows::WaterfallRows(const std::vector<double>& frequencyHz, std::size_t columns,
                             std::size_t maxRows)
    : points_(frequencyHz.size()), maxRows_(std::max<std::size_t>(maxRows + maxRows % 2, 2)) {
  const std::size_t kept = std::min(points_, std::max<std::size_t>(columns, 1));
  for (std::size_t c = 0; c < kept; ++c) {
    // The first point k with k * kept / points == c.
    columnHz_.push_back(frequencyHz[(c * points_ + kept - 1) / kept]);
  }
}

void WaterfallRows::Add(const std::vector<double>& dbm, double seconds) {
  const std::size_t columns = columnHz_.size();
  if (dbm.size() != points_ || columns == 0) return;
  std::vector<double> row(columns, -std::numeric_limits<double>::infinity());
  for (std::size_t k = 0; k < points_; ++k) {
    const std::size_t c = k * columns / points_;
    if (std::isfinite(dbm[k])) row[c] = std::max(row[c], dbm[k]);
  }
  if (inLastRow_ > 0 && inLastRow_ < perRow_) {
    // The last row still takes sweeps: merge this one into it.
    for (std::size_t c = 0; c < columns; ++c) rows_.back()[c] = std::max(rows_.back()[c], row[c]);
    ++inLastRow_;
  } else {
    rows_.push_back(std::move(row));
    seconds_.push_back(seconds);
    inLastRow_ = 1;
  }
  if (rows_.size() < maxRows_ || inLastRow_ < perRow_) return;
  // Full with every row complete: every two rows become one (maxRows_ is even),
  // and from now on each row takes twice the sweeps.
  for (std::size_t r = 0; r < rows_.size() / 2; ++r) {
    std::vector<double> merged = std::move(rows_[2 * r]);
    for (std::size_t c = 0; c < columns; ++c) merged[c] = std::max(merged[c], rows_[2 * r + 1][c]);
    rows_[r] = std::move(merged);
    seconds_[r] = seconds_[2 * r];
  }
  rows_.resize(rows_.size() / 2);
  seconds_.resize(rows_.size());
  perRow_ *= 2;

}

}  // namespace kvtool

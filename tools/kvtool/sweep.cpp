#include "tools/kvtool/sweep.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "tools/kvtool/measure_settings.h"

namespace kvtool {
namespace {

// The fast sweep's grid: m = FFT / 2 points per 200 kHz LO index; the
// receiver's fast sweep takes 8 to 256 points.
constexpr double kFastRasterHz = 200e3;
constexpr int kMinFastFft = 8;
constexpr int kMaxFastFft = 256;
// The carrier search's noise floor: block medians over at least this many
// points (or a 1/kFloorBlocks share of the sweep), the lowest within
// kFloorReach blocks either side.
constexpr std::size_t kFloorBlockPoints = 64;
constexpr std::size_t kFloorBlocks = 512;
constexpr std::size_t kFloorReach = 2;
// Two maxima are apart when the spectrum between them falls to within this
// many dB of the floor.
constexpr double kApartValleyAboveFloorDb = 10.0;
// The spectrum between two maxima is looked at through a window this wide (its
// highest point): a frequency-modulated carrier is a comb of lines a
// modulating frequency apart that falls to the floor between them at fine
// bins, and would otherwise read as many carriers.
constexpr double kValleyWindowHz = 5e3;

// The highest value within `reach` points of each point, in one pass.
std::vector<double> RunningMaximum(const std::vector<double>& values, std::size_t points,
                                   std::size_t reach) {
  const auto value = [&](std::size_t k) { return std::isfinite(values[k]) ? values[k] : -1e300; };
  std::vector<double> highest(points);
  std::deque<std::size_t> window;  // indexes of falling values, the highest in front
  for (std::size_t k = 0; k < points + reach; ++k) {
    if (k < points) {
      while (!window.empty() && value(window.back()) <= value(k)) window.pop_back();
      window.push_back(k);
    }
    if (k < reach) continue;
    const std::size_t centre = k - reach;
    while (window.front() + reach < centre) window.pop_front();
    highest[centre] = value(window.front());
  }
  return highest;
}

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

CarrierSearch FindCarriers(const std::vector<double>& frequencyHz, const std::vector<double>& dbm,
                           int count, double aboveFloorDb, double spacingHz) {
  CarrierSearch found;
  const std::size_t points = std::min(frequencyHz.size(), dbm.size());
  if (points == 0 || count < 1) return found;
  // The floor: the median of each block, and at each point the lowest of the
  // medians of its block and the kFloorReach blocks either side, so that a
  // carrier wider than a block does not raise the floor under itself.
  const std::size_t block = std::max(kFloorBlockPoints, points / kFloorBlocks);
  const std::size_t blocks = (points + block - 1) / block;
  std::vector<double> median(blocks, -std::numeric_limits<double>::infinity());
  std::vector<double> values;
  for (std::size_t b = 0; b < blocks; ++b) {
    values.clear();
    for (std::size_t k = b * block; k < std::min(points, (b + 1) * block); ++k) {
      if (std::isfinite(dbm[k])) values.push_back(dbm[k]);
    }
    if (values.empty()) continue;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                     values.end());
    median[b] = values[values.size() / 2];
  }
  std::vector<double> floorDb(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t n = b > kFloorReach ? b - kFloorReach : 0;
         n < std::min(blocks, b + kFloorReach + 1); ++n) {
      if (std::isfinite(median[n])) lowest = std::min(lowest, median[n]);
    }
    floorDb[b] = lowest;
  }
  const auto floorAt = [&](std::size_t k) { return floorDb[k / block]; };

  std::vector<std::size_t> maxima;
  for (std::size_t k = 0; k < points; ++k) {
    const double v = dbm[k];
    if (!std::isfinite(v) || !std::isfinite(floorAt(k)) || v < floorAt(k) + aboveFloorDb) continue;
    const bool left = k == 0 || !(dbm[k - 1] > v);
    const bool right = k + 1 == points || !(dbm[k + 1] >= v);
    if (left && right) maxima.push_back(k);
  }
  std::stable_sort(maxima.begin(), maxima.end(),
                   [&](std::size_t a, std::size_t b) { return dbm[a] > dbm[b]; });
  const double binHz = points > 1 ? std::fabs(frequencyHz[1] - frequencyHz[0]) : 0;
  const std::size_t reach =
      binHz > 0 ? static_cast<std::size_t>(std::min(kValleyWindowHz / 2 / binHz, 1e6)) : 0;
  const std::vector<double> envelope = RunningMaximum(dbm, points, reach);
  std::vector<std::size_t> listed;
  for (const std::size_t m : maxima) {
    // The first listed carrier near enough that the spectrum between stays
    // well above the floor takes this maximum as its own.
    int owner = -1;
    for (std::size_t c = 0; c < listed.size() && owner < 0; ++c) {
      const std::size_t f = listed[c];
      if (std::fabs(frequencyHz[f] - frequencyHz[m]) >= spacingHz) continue;
      double valley = std::numeric_limits<double>::infinity();
      for (std::size_t k = std::min(f, m); k <= std::max(f, m); ++k) {
        valley = std::min(valley, envelope[k]);
      }
      if (valley > floorAt(m) + kApartValleyAboveFloorDb) owner = static_cast<int>(c);
    }
    if (owner >= 0) {
      ++found.merged[static_cast<std::size_t>(owner)];
    } else if (static_cast<int>(listed.size()) < count) {
      listed.push_back(m);
      found.carriers.push_back({frequencyHz[m], dbm[m]});
      found.merged.push_back(0);
    }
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

#include "tools/kvtool/sweep.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>


namespace kvtool {
namespace {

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
// A range to plan a sweep's spacing with, whatever its own.
constexpr double kAnyRangeHz = 1e6;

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

HostSweep::HostSweep(const SweepRequest& request)
    : frontEnd_(HostFrontEnd(request.frontEnd)) {
  settings_.start_hz = request.range.startHz;
  settings_.stop_hz = request.range.stopHz;
  settings_.fast = request.fast ? 1 : 0;
  settings_.fft_size = request.fftSize;
  settings_.blocks = request.blocks;
  settings_.image_rejection = request.imageRejection ? 1 : 0;
  settings_.front_end = &frontEnd_;
}

std::string HostSweep::Plan(KvHostSweepPlan* plan) const {
  char message[kHostMessageSize] = {};
  if (KvHost_PlanSweep(&settings_, plan, message, sizeof message) == KVHOST_OK) return {};
  return message[0] != '\0' ? message : "the sweep cannot be planned";
}

double SweepBinHz(const SweepRequest& request) {
  KvHostSweepPlan plan{};
  return HostSweep(request).Plan(&plan).empty() ? plan.bin_hz : 0;
}

long SweepPoints(const SweepRequest& request) {
  KvHostSweepPlan plan{};
  return HostSweep(request).Plan(&plan).empty() ? static_cast<long>(plan.points) : 0;
}

std::vector<HopPlan> PlanSweep(const SweepRequest& request) {
  const HostSweep sweep(request);
  KvHostSweepPlan plan{};
  std::vector<HopPlan> hops;
  if (!sweep.Plan(&plan).empty()) return hops;
  for (int h = 0; h < plan.hops; ++h) {
    HopPlan hop{0, 0};
    if (KvHost_SweepHop(&sweep.settings(), h, &hop.lowHz, &hop.points) != KVHOST_OK) return {};
    hops.push_back(hop);
  }
  return hops;
}

double SweepBinHzAt(bool fast, int fftSize) {
  SweepRequest request;
  request.fast = fast;
  request.fftSize = fftSize;
  request.blocks = fast ? 1 : std::max(1, KVHOST_CAPTURE_UNIT_PAIRS / std::max(fftSize, 1));
  // The spacing is the same for any range: one the host layer plans.
  request.range = {KVHOST_MIN_FREQUENCY_HZ, KVHOST_MIN_FREQUENCY_HZ + kAnyRangeHz};
  return SweepBinHz(request);
}

int NearestFftSize(double rbwHz, bool fast) {
  // The spacing falls as the FFT grows: size x spacing is the same for all.
  const int finest = fast ? kMaxFastFft : kMaxSlowFft;
  const double points = SweepBinHzAt(fast, finest) * finest / rbwHz;
  return static_cast<int>(std::exp2(std::round(std::log2(points))));
}

std::string CheckSweepRequest(const SweepRequest& request) {
  const int n = request.fftSize;
  if (request.fast) {
    if (n < kMinFastFft || n > kMaxFastFft || (n & (n - 1)) != 0) {
      return "--fft: " + std::to_string(n) + " is not a fast-sweep size (a power of two from " +
             std::to_string(kMinFastFft) + " to " + std::to_string(kMaxFastFft) + ")";
    }
  } else {
    if (n < kMinSlowFft || n > kMaxSlowFft || (n & (n - 1)) != 0) {
      return "--fft: " + std::to_string(n) + " is not a power of two from " +
             std::to_string(kMinSlowFft) + " to " + std::to_string(kMaxSlowFft);
    }
    const long pairs = static_cast<long>(n) * request.blocks;
    if (request.blocks < 1 || pairs % KVHOST_CAPTURE_UNIT_PAIRS != 0 ||
        pairs > KVHOST_MAX_CAPTURE_PAIRS) {
      return "--blocks: --fft " + std::to_string(n) + " x --blocks " +
             std::to_string(request.blocks) + " = " + std::to_string(pairs) +
             " pairs per capture; it must be a multiple of " +
             std::to_string(KVHOST_CAPTURE_UNIT_PAIRS) + " from " +
             std::to_string(KVHOST_CAPTURE_UNIT_PAIRS) + " to " +
             std::to_string(KVHOST_MAX_CAPTURE_PAIRS);
    }
  }
  KvHostSweepPlan plan{};
  if (const std::string refused = HostSweep(request).Plan(&plan); !refused.empty()) {
    return refused;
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

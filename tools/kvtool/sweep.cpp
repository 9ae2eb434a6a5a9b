#include "tools/kvtool/sweep.h"

#include <algorithm>
#include <cmath>

namespace kvtool {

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

std::string CheckSweepRequest(const SweepRequest& request) {
  const int n = request.fftSize;
  if (request.fast) {
    if (n < 1 || n > 256 || (n & (n - 1)) != 0) {
      return "--fft: " + std::to_string(n) + " is not a fast-sweep size (1, 2, 4, 8 ... 256)";
    }
    if (!request.plot.empty() && !IsPlotFile(request.plot)) {
      return "--plot: '" + request.plot + "' must end in .png or .svg";
    }
    return {};
  }
  if (n < 2 || n > 65536 || (n & (n - 1)) != 0) {
    return "--fft: " + std::to_string(n) + " is not a power of two from 2 to 65536";
  }
  const long pairs = static_cast<long>(n) * request.blocks;
  if (request.blocks < 1 || pairs % 512 != 0 || pairs > 130560) {
    return "--blocks: --fft " + std::to_string(n) + " x --blocks " + std::to_string(request.blocks) +
           " = " + std::to_string(pairs) +
           " pairs per capture; it must be a multiple of 512 from 512 to 130560";
  }
  if (!request.plot.empty() && !IsPlotFile(request.plot)) {
    return "--plot: '" + request.plot + "' must end in .png or .svg";
  }
  return {};
}

}  // namespace kvtool

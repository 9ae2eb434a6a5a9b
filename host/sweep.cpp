/*
 * Splits a frequency range into hops of whole bins, measures them one after another and joins
 * their levels into one gapless row. PlanSweep does the arithmetic and the refusals without
 * touching the receiver; Sweep runs it first, then hands each hop to MeasureHop, which plans,
 * configures and reads the receiver afresh. The generator sweep stands apart: it is one library
 * call over its whole range, with no hops and no progress. Only Sweep takes the receivers' lock
 * here; MeasureHop and TgSweep take none themselves.
 */
#include "host/sweep.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/presence.h"
#include "host/receiver_lock.h"
#include "host/result_text.h"
#include "host/tune_plan.h"
#include "kv_api.h"

namespace kv::host {
namespace {

// The receiver's fast sweep takes FFT sizes of 8 to 256; the slow sweep's
// FFT and capture sizes are the library's.
constexpr int kMinFastFft = 8;
constexpr int kMaxFastFft = 256;
constexpr int kMinSlowFft = 2;
constexpr int kMaxSlowFft = 65536;
constexpr int kMaxGeneratorPoints = 65535;
constexpr int kMaxGeneratorAttenuation = 255;
constexpr double kMinGeneratorStepHz = 10.0;

// A power of two has a single bit set, and subtracting 1 clears it: 8 & 7 is 0, while 12 & 11 is
// 8. The first test keeps out 0 and negative sizes.
bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The fast sweep gets half as many bins as its FFT size from one raster step, so size 256 divides
// the raster by 128; the slow sweep divides the sample clock by the full size. Call it only with a
// checked size, since 0 would make the divisor zero.
double BinHz(const KvHostSweepSettings& s) {
  return s.fast != 0 ? KVHOST_FAST_RASTER_HZ / (s.fft_size / 2)
                     : KVHOST_SAMPLE_CLOCK_FAMILY0_HZ / s.fft_size;
}

}  // namespace

// Either output may be null when the caller wants only the check or only one of the two. On a
// refusal neither is written, because both are filled after the last check.
Outcome PlanSweep(const KvHostSweepSettings& s, KvHostSweepPlan* plan, std::vector<SweepHop>* hops) {
  char range[256] = {};
  if (KvHost_CheckRange(s.start_hz, s.stop_hz, range, sizeof range) != KVHOST_OK) {
    return Refused(range);
  }
  // Written as a negated "greater than" so that equal ends and a NaN are refused too.
  if (!(s.stop_hz > s.start_hz)) return Refused("a sweep needs its stop above its start");
  if (s.fast != 0 && s.fast != 1) return Refused("fast is 0 (the slow sweep) or 1");
  if (s.image_rejection != 0 && s.image_rejection != 1) {
    return Refused("image_rejection is 0 (off) or 1 (on)");
  }
  const int n = s.fft_size;
  if (s.fast != 0) {
    if (!PowerOfTwo(n) || n < kMinFastFft || n > kMaxFastFft) {
      return Refused("FFT size " + std::to_string(n) +
                     " is not a fast-sweep size (a power of two from 8 to 256)");
    }
  } else {
    if (!PowerOfTwo(n) || n < kMinSlowFft || n > kMaxSlowFft) {
      return Refused("FFT size " + std::to_string(n) + " is not a power of two from 2 to 65536");
    }
    // Widened before multiplying, so a large block count cannot overflow an int. Size 1024 with 4
    // blocks gives 4096 pairs, 8 units of 512, and passes; size 65536 with 2 blocks gives 131072,
    // over the limit, and is refused.
    const long long pairs = static_cast<long long>(n) * s.blocks;
    if (s.blocks < 1 || pairs % KVHOST_CAPTURE_UNIT_PAIRS != 0 || pairs > KVHOST_MAX_CAPTURE_PAIRS) {
      return Refused("FFT size " + std::to_string(n) + " x " + std::to_string(s.blocks) +
                     " blocks = " + std::to_string(pairs) +
                     " pairs per capture; it must be a multiple of 512 from 512 to 130560");
    }
  }
  // A trial plan at the start frequency alone, thrown away afterwards: it brings out a refusal of
  // the front-end settings before any hop is measured. Later hops are planned in MeasureHop and
  // can still be refused there.
  KvHostTunePlan check{};
  if (const Outcome planned = PlanTune(KVHOST_USE_CAPTURE, s.start_hz, s.start_hz, 0,
                                       FrontEndOrDefault(s.front_end), &check);
      planned.result != KVHOST_OK) {
    return planned;
  }
  const double bin = BinHz(s);
  const double hopWidth = s.fast != 0 ? KVHOST_FAST_HOP_HZ : KVHOST_SLOW_HOP_HZ;
  // At least one point per hop: a bin more than twice as wide as the hop would round to 0, and the
  // hop count below would then divide by zero.
  const int perHop = std::max(1, static_cast<int>(std::lround(hopWidth / bin)));
  // A part bin at the end counts as a whole one: 950 Hz in 100 Hz bins is 10 points, ending 50 Hz
  // above the stop. The 1e-9 keeps rounding noise from adding a point, so a quotient of
  // 10.0000000001 still gives 10.
  const long long total = static_cast<long long>(std::ceil((s.stop_hz - s.start_hz) / bin - 1e-9));
  KvHostSweepPlan p{};
  p.bin_hz = bin;
  p.points = total;
  p.points_per_hop = perHop;
  // Division rounded up, to agree with the loop below: 10 points at 4 per hop make 3 hops, of 4, 4
  // and 2 points.
  p.hops = static_cast<int>((total + perHop - 1) / perHop);
  if (hops != nullptr) {
    hops->clear();
    for (long long first = 0; first < total; first += perHop) {
      // Each hop's start is worked out from the sweep's start, not from the hop before, so
      // rounding errors do not add up along a long sweep.
      hops->push_back({s.start_hz + static_cast<double>(first) * bin,
                       static_cast<int>(std::min<long long>(perHop, total - first))});
    }
  }
  if (plan != nullptr) *plan = p;
  return {};
}

Outcome MeasureHop(int record, const KvHostSweepSettings& s, double binHz, const SweepHop& hop,
                   std::vector<double>* dbm) {
  // The upper edge of the hop's last bin, which is also where the next hop begins.
  const double highHz = hop.lowHz + hop.points * binHz;
  KvHostTunePlan plan{};
  const int use = s.fast != 0 ? KVHOST_USE_FAST_SWEEP : KVHOST_USE_SLOW_SWEEP;
  if (const Outcome planned = PlanTune(use, hop.lowHz, highHz, 0, FrontEndOrDefault(s.front_end), &plan);
      planned.result != KVHOST_OK) {
    return planned;
  }
  if (const Outcome configured = ConfigureFor(record, &plan); configured.result != KVHOST_OK) {
    return configured;
  }
  // The library's argument runs the other way round: image_rejection 1 is passed as 0, and 0 as 1.
  const int imageMode = s.image_rejection != 0 ? 0 : 1;
  const int count = s.fast != 0 ? KVAPI_GetFastSweepCount(hop.lowHz, highHz, s.fft_size)
                                : KVAPI_GetSlowSweepCount(hop.lowHz, highHz, s.fft_size);
  if (count < 0) return FromLibrary(count, "the sweep's plan");
  if (count < hop.points) {
    return {KVHOST_FAILED, "the library plans " + std::to_string(count) + " points for a hop of " +
                               std::to_string(hop.points)};
  }
  // Sized by the library's own count, which may be larger than the hop; the points beyond
  // hop.points are dropped at the end.
  std::vector<double> all(static_cast<std::size_t>(count));
  int written = 0;
  const int result =
      s.fast != 0
          ? KVAPI_GetFastSweep(all.data(), hop.lowHz, highHz, &written, s.fft_size, imageMode)
          : KVAPI_GetSlowSweep(all.data(), hop.lowHz, highHz, &written, s.fft_size, s.blocks,
                               imageMode);
  if (result != KVAPI_OK) return NotingDeparture(record, FromLibrary(result, "the sweep"));
  if (written < hop.points) return {KVHOST_NO_DATA, "the sweep's hop came back short"};
  dbm->assign(all.begin(), all.begin() + hop.points);
  return {};
}

Outcome Sweep(int record, const KvHostSweepSettings& settings, double* dbm, long long capacity,
              KvHostSweepProgress progress, void* context, long long* written) {
  KvHostSweepPlan plan{};
  std::vector<SweepHop> hops;
  if (const Outcome planned = PlanSweep(settings, &plan, &hops); planned.result != KVHOST_OK) {
    return planned;
  }
  // Checked before the first hop, so a buffer that is too small costs no measuring time. Without a
  // buffer the capacity is ignored and the levels reach the caller through progress alone.
  if (dbm != nullptr && capacity < plan.points) {
    return Refused("room for " + std::to_string(capacity) + " levels; the sweep has " +
                   std::to_string(plan.points));
  }
  std::vector<double> levels;
  long long done = 0;
  for (std::size_t h = 0; h < hops.size(); ++h) {
    {
      // The lock ends with this block, before progress runs. Another thread may therefore
      // reconfigure the receiver between hops, which is why MeasureHop configures it again each
      // time.
      const auto lock = LockReceivers();
      if (const Outcome measured = MeasureHop(record, settings, plan.bin_hz, hops[h], &levels);
          measured.result != KVHOST_OK) {
        return measured;
      }
    }
    if (dbm != nullptr) std::copy(levels.begin(), levels.end(), dbm + done);
    done += static_cast<long long>(levels.size());
    // Updated before progress is asked, so after a cancel or a later failure it still tells how
    // many levels in dbm are good. Until the first hop is done it keeps the caller's value.
    if (written != nullptr) *written = done;
    if (progress != nullptr &&
        progress(context, static_cast<int>(h), plan.hops, hops[h].lowHz, plan.bin_hz,
                 levels.data(), static_cast<int>(levels.size())) != 0) {
      return {KVHOST_CANCELLED, "the sweep was stopped after " + std::to_string(h + 1) + " of " +
                                    std::to_string(plan.hops) + " hops"};
    }
  }
  return {};
}

Outcome TgSweep(int record, double startHz, double stepHz, int points, int generatorAttenuation,
                const KvHostFrontEnd& frontEnd, double* levelsDb, double* frequenciesHz) {
  if (levelsDb == nullptr) return Refused("no place for the levels");
  if (points < 1 || points > kMaxGeneratorPoints) {
    return Refused(std::to_string(points) + " points: a generator sweep takes 1 to 65535");
  }
  // A NaN would slip past the comparison alone, hence the test for a finite step.
  if (!std::isfinite(stepHz) || stepHz < kMinGeneratorStepHz) {
    return Refused("the generator's step must be at least 10 Hz");
  }
  if (generatorAttenuation < 0 || generatorAttenuation > kMaxGeneratorAttenuation) {
    return Refused("the generator's attenuation code is 0 to 255");
  }
  // The last point lies points - 1 steps above the start: 101 points at 10 Hz end 1000 Hz higher.
  const double lastHz = startHz + (points - 1) * stepHz;
  KvHostTunePlan plan{};
  if (const Outcome planned = PlanTune(KVHOST_USE_TG_SWEEP, startHz, lastHz, 0, frontEnd, &plan);
      planned.result != KVHOST_OK) {
    return planned;
  }
  if (const Outcome configured = ConfigureFor(record, &plan); configured.result != KVHOST_OK) {
    return configured;
  }
  // The levels land here first, so a failed sweep leaves the caller's array untouched.
  std::vector<double> levels(static_cast<std::size_t>(points));
  const int result =
      KVAPI_ProcTGSweep(levels.data(), startHz, stepHz, points, generatorAttenuation);
  // Step sync is left on by the sweep; the receiver is free again only without it.
  KVAPI_TGSyncOff();
  if (result != KVAPI_OK) return NotingDeparture(record, FromLibrary(result, "the generator sweep"));
  std::copy(levels.begin(), levels.end(), levelsDb);
  if (frequenciesHz != nullptr) {
    // The generator takes its start and step in whole units, truncated: these
    // are the frequencies it visited.
    const double start = std::trunc(startHz / KVHOST_GENERATOR_UNIT_HZ) * KVHOST_GENERATOR_UNIT_HZ;
    // With a step of 2.7 units the generator moves by 2, so point 100 lies 200 units above the
    // start, not 270.
    const double step = std::trunc(stepHz / KVHOST_GENERATOR_UNIT_HZ) * KVHOST_GENERATOR_UNIT_HZ;
    for (int k = 0; k < points; ++k) frequenciesHz[k] = start + k * step;
  }
  return {};
}

}  // namespace kv::host

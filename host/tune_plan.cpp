#include "host/tune_plan.h"

#include <array>
#include <cmath>
#include <string>

#include "host/result_text.h"
#include "host/stream.h"
#include "kv_api.h"
#include "protocol/cal_table.h"

namespace kv::host {
namespace {

// The setting every measurement runs in: the library's I/Q calibration and
// the measurement receiver's figures are made for its sample clock.
constexpr int kMeasuringClockFamily = 0;
constexpr int kMeasuringDecimation = 1;
// One IF path for everything: the 10.69 MHz IF that the calibration's IF
// response describes cell by cell (IF path 1 has only one cell).
constexpr int kIfPath = 0;
constexpr int kSensitivities = 3;
// The attenuator rounds to its steps, halves upward, from -2.5 dB to below 17.5 dB.
constexpr double kLowestAttenuationDb = -KVHOST_ATTENUATION_STEP_DB / 2;
constexpr double kHighestAttenuationDb = KVHOST_MAX_ATTENUATION_DB + KVHOST_ATTENUATION_STEP_DB / 2;

// Guarded by the receivers' lock.
std::array<unsigned long, KVAPI_MAX_DEVICES>& ConfigurationCounts() {
  static std::array<unsigned long, KVAPI_MAX_DEVICES> counts{};
  return counts;
}

bool IsUse(int use) { return use >= KVHOST_USE_CAPTURE && use <= KVHOST_USE_TG_SWEEP; }
bool HasOneCentre(int use) { return use == KVHOST_USE_CAPTURE || use == KVHOST_USE_STREAM; }

double SampleClockHz(int clockFamily) {
  return clockFamily == 0 ? KVHOST_SAMPLE_CLOCK_FAMILY0_HZ : KVHOST_SAMPLE_CLOCK_FAMILY1_HZ;
}

std::string Number(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.12g", value);
  return text;
}

}  // namespace

KvHostFrontEnd FrontEndOrDefault(const KvHostFrontEnd* frontEnd) {
  if (frontEnd != nullptr) return *frontEnd;
  return KvHostFrontEnd{KVHOST_DEFAULT_ATTENUATION_DB, 0, 1};
}

int MixerBandFor(double highestLoHz) { return highestLoHz < KVHOST_DIRECT_BAND_FROM_LO_HZ ? 0 : 1; }

bool SpectrumInverted(int clockFamily, int ifPath) {
  // The digitizer inverts the IF in every setting but this one, and the
  // high-side LO inverts it once more.
  return clockFamily == 1 && ifPath == 0;
}

double IfHz(int clockFamily, int ifPath) {
  if (ifPath != 0) return 6.0 * SampleClockHz(clockFamily);
  return clockFamily == 0 ? KVHOST_IF_PATH0_FAMILY0_HZ : KVHOST_IF_PATH0_FAMILY1_HZ;
}

Outcome PlanTune(int use, double lowHz, double highHz, double rateHz,
                 const KvHostFrontEnd& frontEnd, KvHostTunePlan* plan) {
  if (plan == nullptr) return Refused("no plan to write to");
  if (!IsUse(use)) return Refused("use " + std::to_string(use) + " is not one of KVHOST_USE_");
  char range[256] = {};
  if (KvHost_CheckRange(lowHz, highHz, range, sizeof range) != KVHOST_OK) return Refused(range);
  if (HasOneCentre(use) && highHz != lowHz) {
    return Refused("a capture or a stream has one centre: high_hz must equal low_hz");
  }
  if ((use == KVHOST_USE_SLOW_SWEEP || use == KVHOST_USE_FAST_SWEEP) && !(highHz > lowHz)) {
    return Refused("a sweep hop needs high_hz above low_hz");
  }
  if (!std::isfinite(frontEnd.attenuation_db) || frontEnd.attenuation_db < kLowestAttenuationDb ||
      !(frontEnd.attenuation_db < kHighestAttenuationDb)) {
    return Refused("attenuation " + Number(frontEnd.attenuation_db) +
                   " dB is outside 0 to 15 dB (steps of 5 dB)");
  }
  if (frontEnd.preamp != 0 && frontEnd.preamp != 1) {
    return Refused("preamp " + std::to_string(frontEnd.preamp) + " is neither 0 (off) nor 1 (on)");
  }
  if (frontEnd.sensitivity < 0 || frontEnd.sensitivity >= kSensitivities) {
    return Refused("sensitivity " + std::to_string(frontEnd.sensitivity) +
                   " is not 0 (reduced), 1 (nominal) or 2 (raised)");
  }
  int clockFamily = kMeasuringClockFamily;
  int decimation = kMeasuringDecimation;
  if (use == KVHOST_USE_STREAM) {
    const double asked = rateHz == 0 ? KVHOST_DEFAULT_STREAM_RATE_HZ : rateHz;
    double exact = 0;
    if (KvHost_FindStreamRate(asked, KVHOST_RATE_TOLERANCE, &clockFamily, &decimation, &exact) !=
        KVHOST_OK) {
      return Refused("a stream rate of " + Number(asked) +
                     " samples per second is not one of the receiver's (" +
                     Number(KVHOST_SAMPLE_CLOCK_FAMILY0_HZ) + " or " +
                     Number(KVHOST_SAMPLE_CLOCK_FAMILY1_HZ) + " divided by 1 to 16)");
    }
  } else if (rateHz != 0) {
    return Refused("only a stream takes a rate; measurements run at " +
                   Number(KVHOST_SAMPLE_CLOCK_FAMILY0_HZ) + " samples per second");
  }

  KvHostTunePlan p{};
  p.use = use;
  p.low_hz = lowHz;
  p.high_hz = highHz;
  p.if_path = kIfPath;
  p.clock_family = clockFamily;
  p.decimation = decimation;
  p.if_hz = IfHz(clockFamily, kIfPath);
  p.sample_rate_hz = SampleClockHz(clockFamily) / decimation;
  p.highest_lo_hz = highHz + p.if_hz;
  p.lowest_lo_hz = lowHz < KVHOST_LOW_SIDE_FROM_HZ ? lowHz + p.if_hz : lowHz - p.if_hz;
  p.mixer_band = MixerBandFor(p.highest_lo_hz);
  p.inverted = SpectrumInverted(clockFamily, kIfPath) ? 1 : 0;
  p.attenuation_db =
      std::floor(frontEnd.attenuation_db / KVHOST_ATTENUATION_STEP_DB + 0.5) * KVHOST_ATTENUATION_STEP_DB;
  p.preamp = frontEnd.preamp;
  p.sensitivity = frontEnd.sensitivity;
  *plan = p;
  return {};
}

double OscillatorRatio(int record) {
  std::array<unsigned char, protocol::kCalTableSize> table{};
  if (KVAPI_CopyCalTable(table.data(), record) != KVAPI_OK) return 1.0;
  const double ratio = protocol::CalTableView(table.data()).OscillatorRatio();
  return std::isfinite(ratio) && ratio > 0 ? ratio : 1.0;
}

double LevelCorrectionDb(double rfHz) {
  int i = static_cast<int>(KVHOST_FULL_SCALE), q = 0;
  return KVAPI_GetChannelPower(rfHz, &i, &q, 1);
}

Outcome ConfigureFor(int record, KvHostTunePlan* plan) {
  if (plan == nullptr) return Refused("no plan");
  if (record < 0 || record >= KVAPI_MAX_DEVICES) {
    return Refused("record " + std::to_string(record) + " is outside 0 to 7");
  }
  // Only a plan as KvHost_PlanTune makes it is applied: the same request must
  // give the same setting.
  KvHostTunePlan check{};
  const double rate = plan->use == KVHOST_USE_STREAM
                          ? KvHost_StreamRate(plan->clock_family, plan->decimation)
                          : 0.0;
  const KvHostFrontEnd frontEnd{plan->attenuation_db, plan->preamp, plan->sensitivity};
  if (const Outcome planned = PlanTune(plan->use, plan->low_hz, plan->high_hz, rate, frontEnd, &check);
      planned.result != KVHOST_OK) {
    return planned;
  }
  if (check.mixer_band != plan->mixer_band || check.if_path != plan->if_path ||
      check.clock_family != plan->clock_family || check.decimation != plan->decimation) {
    return Refused("the plan's setting is not the one KvHost_PlanTune gives for its request");
  }
  // Between a stream's start and stop nothing else may be sent to its record.
  if (RecordStreams(record)) {
    return Refused("record " + std::to_string(record) + " is streaming: stop its stream first");
  }
  ++ConfigurationCounts()[static_cast<std::size_t>(record)];
  if (const int selected = KVAPI_SelectDevice(record); selected != KVAPI_OK) {
    return FromLibrary(selected, "record " + std::to_string(record));
  }
  const int configured = KVAPI_Configure(plan->attenuation_db, plan->mixer_band, plan->sensitivity,
                                         plan->decimation, plan->if_path, plan->clock_family);
  if (configured != KVAPI_OK) return FromLibrary(configured, "the receiver's configuration");
  if (plan->preamp != 0 && KVAPI_IsPreampAvailable() == 0) {
    return {KVHOST_FAILED, "the preamplifier cannot be switched on before the start has finished"};
  }
  // Switched off as well as on: the record may have it on from before.
  KVAPI_SetPreamp(plan->preamp);
  plan->sample_rate_hz = KvHost_StreamRate(plan->clock_family, plan->decimation) /
                         OscillatorRatio(record);
  return {};
}

void CompleteCentre(int record, double libraryReachedHz, KvHostTunePlan* plan) {
  plan->centre_correction_hz = KvHost_CentreCorrection(record, plan->clock_family, plan->if_path);
  plan->reached_hz = libraryReachedHz + plan->centre_correction_hz;
  plan->shift_hz = plan->low_hz - plan->reached_hz;
  plan->level_correction_db = LevelCorrectionDb(plan->reached_hz);
}

unsigned long Configurations(int record) {
  return record >= 0 && record < KVAPI_MAX_DEVICES
             ? ConfigurationCounts()[static_cast<std::size_t>(record)]
             : 0;
}

namespace {

// The last capture or stream plan applied to each record, with the record's
// count of configurations just after it. Guarded by the receivers' lock.
struct AppliedPlan {
  bool valid = false;
  unsigned long configurations = 0;
  KvHostTunePlan plan{};
};

std::array<AppliedPlan, KVAPI_MAX_DEVICES>& AppliedPlans() {
  static std::array<AppliedPlan, KVAPI_MAX_DEVICES> plans{};
  return plans;
}

bool SameSetting(const KvHostTunePlan& a, const KvHostTunePlan& b) {
  return a.use == b.use && a.low_hz == b.low_hz && a.high_hz == b.high_hz &&
         a.mixer_band == b.mixer_band && a.if_path == b.if_path &&
         a.clock_family == b.clock_family && a.decimation == b.decimation &&
         a.attenuation_db == b.attenuation_db && a.preamp == b.preamp &&
         a.sensitivity == b.sensitivity;
}

}  // namespace

Outcome Tune(int record, KvHostTunePlan* plan) {
  // The receiver keeps what it was last sent: a plan this layer has just
  // applied to the record, with no configuration of it since, is not sent
  // again (a client that tunes and then starts its stream tunes once).
  if (plan != nullptr && record >= 0 && record < KVAPI_MAX_DEVICES && HasOneCentre(plan->use) &&
      !RecordStreams(record)) {
    const AppliedPlan& last = AppliedPlans()[static_cast<std::size_t>(record)];
    if (last.valid && last.configurations == Configurations(record) &&
        SameSetting(last.plan, *plan) && KVAPI_SelectDevice(record) == KVAPI_OK) {
      *plan = last.plan;
      return {};
    }
  }
  if (const Outcome configured = ConfigureFor(record, plan); configured.result != KVHOST_OK) {
    return configured;
  }
  if (!HasOneCentre(plan->use)) return {};
  double reached = plan->low_hz;
  if (const int tuned = KVAPI_SetupLO(&reached, 0, record); tuned != KVAPI_OK) {
    return FromLibrary(tuned, "tuning to " + Number(plan->low_hz) + " Hz");
  }
  CompleteCentre(record, reached, plan);
  AppliedPlans()[static_cast<std::size_t>(record)] = {true, Configurations(record), *plan};
  return {};
}

}  // namespace kv::host

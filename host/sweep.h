// The swept spectrum in hops, each hop in the tune plan for its own range,
// and the tracking-generator sweep.
#pragma once

#include <vector>

#include "host/receivers.h"
#include "kv_host.h"

namespace kv::host {

struct SweepHop {
  double lowHz;
  int points;
};

// The sweep's plan, and its hops in order.
Outcome PlanSweep(const KvHostSweepSettings& settings, KvHostSweepPlan* plan,
                  std::vector<SweepHop>* hops);

// Measures one hop on `record` into `dbm` (hop.points levels).
Outcome MeasureHop(int record, const KvHostSweepSettings& settings, double binHz,
                   const SweepHop& hop, std::vector<double>* dbm);

// KvHost_Sweep: the hops in turn, each taking the receivers' lock alone, so
// that other threads are served between hops; `progress` runs between them.
Outcome Sweep(int record, const KvHostSweepSettings& settings, double* dbm, long long capacity,
              KvHostSweepProgress progress, void* context, long long* written);

Outcome TgSweep(int record, double startHz, double stepHz, int points, int generatorAttenuation,
                const KvHostFrontEnd& frontEnd, double* levelsDb, double* frequenciesHz);

}  // namespace kv::host

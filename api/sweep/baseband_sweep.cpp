#include "api/sweep/baseband_sweep.h"
#include "api/sweep/fast_sweep.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "api/control/amplitude.h"
#include "api/control/front_end.h"
#include "api/dsp/constants.h"
#include "api/link/stepped_reply.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr int kBasebandIfPath = 1;
constexpr double kHzPerMHz = 1e6;
// Each packet's level is the mean power of its last 256 pairs (PacketTailPower).
constexpr int kTailOffsetPairs = 256;
constexpr double kRawScale = 1.0 / kRawFullScale;

// Step modes whose packets are not 1 MHz apart, and the codes they send.
constexpr int kTwoMHzMode = 2;
constexpr int kTwoMHzCode = 2;
constexpr int kFiveMHzMode = 5;
constexpr int kFiveMHzCode = 3;

// The sweep has one failure code for a refused argument and a missing packet.
constexpr int kPacketMissing = KVAPI_ERR_REJECTED;

}  // namespace

bool BasebandArgumentsFit(int startMHz, int stopMHz, int stepMode) {
  return stepMode >= 0 && stepMode <= kBasebandMaxStepCode && startMHz <= kBasebandMaxStartMHz &&
         stopMHz <= kBasebandMaxStopMHz;
}

bool PlanBasebandSweep(int startMHz, int stopMHz, int stepMode, BasebandPlan* plan) {
  if (!BasebandArgumentsFit(startMHz, stopMHz, stepMode) || startMHz < kBasebandMinStartMHz ||
      stopMHz < startMHz) {
    return false;
  }
  BasebandPlan p;
  if (stepMode == kTwoMHzMode) {
    p.stepCode = kTwoMHzCode;
    p.stepMHz = 2;
  } else if (stepMode == kFiveMHzMode) {
    p.stepCode = kFiveMHzCode;
    p.stepMHz = 5;
  } else {
    p.stepCode = stepMode;
    p.stepMHz = 1;
  }
  p.points = stopMHz / p.stepMHz - startMHz / p.stepMHz + 1;
  p.firstMHz = startMHz / p.stepMHz * p.stepMHz;
  p.command = protocol::BasebandSweep(startMHz, p.stepCode, stopMHz);
  *plan = p;
  return true;
}

int BasebandSweep(double* dbmOut, int startMHz, int stopMHz, int stepMode) {
  if (dbmOut == nullptr || !BasebandArgumentsFit(startMHz, stopMHz, stepMode)) {
    return KVAPI_ERR_REJECTED;
  }
  DeviceContext* record = library.currentDevice;
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;
  // The switch comes before the range test: a refused sweep, too, leaves the
  // receiver on IF path 1.
  SetIFPath(*record, kBasebandIfPath);
  BasebandPlan plan;
  if (!PlanBasebandSweep(startMHz, stopMHz, stepMode, &plan)) return KVAPI_ERR_REJECTED;

  const std::size_t replyBytes = protocol::kCaptureUnitBytes * static_cast<std::size_t>(plan.points);
  if (!SendRequest(*record, plan.command, protocol::Opcode::SendRead,
                   static_cast<std::uint32_t>(replyBytes))) {
    return KVAPI_ERR_LINK;
  }

  // Each packet is reduced as it arrives; dbmOut is written only when all came.
  std::vector<double> levels(static_cast<std::size_t>(plan.points));
  std::int32_t i[protocol::kCaptureUnitPairs];
  std::int32_t q[protocol::kCaptureUnitPairs];
  for (int j = 0; j < plan.points; ++j) {
    const std::size_t got = ReadSteppedPacket(*record, i, q);
    if (got != protocol::kCaptureUnitBytes) {
      DiscardRestOfReply(*record,
                         replyBytes - protocol::kCaptureUnitBytes * static_cast<std::size_t>(j) - got);
      return LinkUsable(*record) ? kPacketMissing : KVAPI_ERR_LINK;
    }
    // The level is corrected at the frequency the packet was taken at, which
    // in the 2 and 5 MHz modes is not startMHz + j.
    const double rfHz = (plan.firstMHz + static_cast<double>(j) * plan.stepMHz) * kHzPerMHz;
    levels[static_cast<std::size_t>(j)] =
        RawPowerToDbm(PacketTailPower(i + kTailOffsetPairs, q + kTailOffsetPairs, kRawScale), rfHz);
  }
  std::copy(levels.begin(), levels.end(), dbmOut);
  return KVAPI_OK;
}

}  // namespace kv

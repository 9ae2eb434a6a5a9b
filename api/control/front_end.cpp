/*
 * Turns front-end settings into short commands and keeps the record in step with what was sent.
 * Most setters send without waiting for a reply; only the reference query reads one byte back. The
 * stored values steer later work: mixerBand picks the synthesizer writer, and ifPath and clockMode
 * decide the IF.
 */
#include "api/control/front_end.h"

#include <cmath>

#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

// n = floor(dB x 0.2 + 0.5): nearest step, halves upward.
constexpr double kAttenuatorPerDb = 0.2;
constexpr double kAttenuatorRounding = 0.5;

void Send(DeviceContext& record, const protocol::Command& command) {
  SendRequest(record, command, protocol::Opcode::SendOnly, 0);
}

// The receiver's answer to 'C' 2; 0 when none arrives.
std::uint8_t QueryExternalReference(DeviceContext& record) {
  SendRequest(record, protocol::ReferenceQuery(), protocol::Opcode::SendReadCommand, 1);
  std::uint8_t answer = 0;
  if (ReadReply(record, &answer, 1) == 0) return 0;
  return answer;
}

}  // namespace

// Leaves step untouched on failure. 12 dB gives floor(2.9) = 2, 17 dB still gives 3, and 18 dB
// gives 4 and is refused.
bool AttenuatorStepOf(double db, int* step) {
  const double n = std::floor(db * kAttenuatorPerDb + kAttenuatorRounding);
  if (!(n >= 0.0 && n <= kMaxAttenuatorStep)) return false;  // also NaN
  *step = static_cast<int>(n);
  return true;
}

int SetAttenuatorDb(DeviceContext& record, double db) {
  int step = 0;
  if (!AttenuatorStepOf(db, &step)) return KVAPI_ERR_ILLEGAL_MODE;
  Send(record, protocol::Attenuator(static_cast<std::uint8_t>(step)));
  // Stores the rounded value, so a request for 12 dB is remembered as 10.
  record.attenuationDb = kAttenuatorStepDb * step;
  return KVAPI_OK;
}

void SetMixerBand(DeviceContext& record, std::int32_t band) {
  Send(record, protocol::DividerChain(band == 0 ? protocol::kMaxDividedChainCode
                                                : protocol::kDirectChainCode));
  // The tuning code reads this to choose the direct or divided writer; the synthesizer words
  // themselves are not rewritten here.
  record.mixerBand = band;
}

int SetIFPath(DeviceContext& record, std::int32_t path) {
  if (path != 0 && path != 1) return KVAPI_ERR_ILLEGAL_MODE;
  if (path == record.ifPath) return KVAPI_OK;
  Send(record, protocol::IfPath(static_cast<std::uint8_t>(path)));
  record.ifPath = path;
  return KVAPI_OK;
}

void SetPreamp(DeviceContext& record, int state) {
  if (record.initialized) SwitchPreamp(record, state);
}

void SwitchPreamp(DeviceContext& record, int state) {
  record.preamp = state;
  Send(record, protocol::Preamp(static_cast<std::uint8_t>(state & 0xFF)));
}

int IsPreampAvailable(const DeviceContext& record) { return record.initialized ? 1 : 0; }

int SelectExt10MHz(DeviceContext& record) {
  const std::uint8_t first = QueryExternalReference(record);
  if (first == 0) return KVAPI_ERR_NO_EXT_REF;
  // The receiver answers 1 once the reference is in use, which is clock family 1.
  if (first == record.clockMode) return KVAPI_OK;
  // Reached when the answer is nonzero but differs from the stored family; the select command goes
  // out only if a second query is nonzero too.
  const std::uint8_t second = QueryExternalReference(record);
  if (second == 0) return record.clockMode != 0 ? KVAPI_OK : KVAPI_ERR_NO_EXT_REF;
  Send(record, protocol::ReferenceSelect());
  platform::SleepMs(kExternalReferenceSettleMs);
  // Set after the pause, so later sample clocks and IFs are computed for family 1.
  record.clockMode = 1;
  return KVAPI_OK;
}

void SyncTriggerMode(DeviceContext& record, int mode) {
  Send(record, protocol::TriggerMode(static_cast<std::uint8_t>(mode & 0xFF)));
}

}  // namespace kv

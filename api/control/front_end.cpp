#include "api/control/front_end.h"

#include <cmath>

#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

constexpr std::uint8_t kAttenuatorLetter = 'A';
constexpr std::uint8_t kPreampLetter = 'M';
constexpr std::uint8_t kChainLetter = 'D';
constexpr std::uint8_t kDirectBandCode = 4;
constexpr std::uint8_t kDividedBandCode = 3;
constexpr std::uint8_t kIfPathLetter = 'F';
constexpr std::uint8_t kReferenceLetter = 'C';
constexpr std::uint8_t kReferenceQuery = 2;
constexpr std::uint8_t kReferenceSelect = 1;
constexpr std::uint8_t kTriggerLetter = 'O';
// n = floor(dB x 0.2 + 0.5): nearest step, halves upward.
constexpr double kAttenuatorPerDb = 0.2;
constexpr double kAttenuatorRounding = 0.5;

void SendTwo(DeviceContext& record, std::uint8_t letter, std::uint8_t value) {
  record.commandBytes[0] = letter;
  record.commandBytes[1] = value;
  SendRequest(record, 2, protocol::Opcode::SendOnly, 0);
}

// The receiver's answer to 'C' 2; 0 when none arrives.
std::uint8_t QueryExternalReference(DeviceContext& record) {
  record.commandBytes[0] = kReferenceLetter;
  record.commandBytes[1] = kReferenceQuery;
  SendRequest(record, 2, protocol::Opcode::SendReadCommand, 1);
  std::uint8_t answer = 0;
  if (ReadReply(record, &answer, 1) == 0) return 0;
  return answer;
}

}  // namespace

bool AttenuatorStepOf(double db, int* step) {
  const double n = std::floor(db * kAttenuatorPerDb + kAttenuatorRounding);
  if (!(n >= 0.0 && n <= kMaxAttenuatorStep)) return false;  // also NaN
  *step = static_cast<int>(n);
  return true;
}

int SetAttenuatorDb(DeviceContext& record, double db) {
  int step = 0;
  if (!AttenuatorStepOf(db, &step)) return KVAPI_ERR_ILLEGAL_MODE;
  SendTwo(record, kAttenuatorLetter, static_cast<std::uint8_t>(step));
  record.attenuationDb = kAttenuatorStepDb * step;
  return KVAPI_OK;
}

void SetMixerBand(DeviceContext& record, std::int32_t band) {
  SendTwo(record, kChainLetter, band == 0 ? kDividedBandCode : kDirectBandCode);
  record.mixerBand = band;
}

int SetIFPath(DeviceContext& record, std::int32_t path) {
  if (path != 0 && path != 1) return KVAPI_ERR_ILLEGAL_MODE;
  if (path == record.ifPath) return KVAPI_OK;
  SendTwo(record, kIfPathLetter, static_cast<std::uint8_t>(path));
  record.ifPath = path;
  return KVAPI_OK;
}

void SetPreamp(DeviceContext& record, int state) {
  if (record.initialized) SwitchPreamp(record, state);
}

void SwitchPreamp(DeviceContext& record, int state) {
  record.preamp = state;
  SendTwo(record, kPreampLetter, static_cast<std::uint8_t>(state & 0xFF));
}

int IsPreampAvailable(const DeviceContext& record) { return record.initialized ? 1 : 0; }

int SelectExt10MHz(DeviceContext& record) {
  const std::uint8_t first = QueryExternalReference(record);
  if (first == 0) return KVAPI_ERR_NO_EXT_REF;
  // The receiver answers 1 once the reference is in use, which is clock family 1.
  if (first == record.clockMode) return KVAPI_OK;
  const std::uint8_t second = QueryExternalReference(record);
  if (second == 0) return record.clockMode != 0 ? KVAPI_OK : KVAPI_ERR_NO_EXT_REF;
  SendTwo(record, kReferenceLetter, kReferenceSelect);
  platform::SleepMs(kExternalReferenceSettleMs);
  record.clockMode = 1;
  return KVAPI_OK;
}

void SyncTriggerMode(DeviceContext& record, int mode) {
  SendTwo(record, kTriggerLetter, static_cast<std::uint8_t>(mode & 0xFF));
}

}  // namespace kv

#include "api/control/configuration.h"

#include <cmath>

#include "api/control/front_end.h"
#include "api/link/startup.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

constexpr std::int32_t kRaisedSensitivity = 2;
// A stored setting that no call can ask for, so that the next one is sent.
constexpr std::int32_t kUnknownSetting = -1;

void Send(DeviceContext& record, const protocol::Command& command) {
  SendRequest(record, command, protocol::Opcode::SendOnly, 0);
}

// Arguments are tested before the link, so a bad one gives KVAPI_ERR_ILLEGAL_MODE even with a null
// record. The attenuator step is computed only for its range test and then dropped.
int Check(DeviceContext* record, const Configuration& c) {
  int step = 0;
  if (c.decimation < kMinDecimation || c.decimation > kMaxDecimation || c.clockMode < 0 ||
      c.clockMode > 1 || !AttenuatorStepOf(c.attenuation, &step) ||
      (c.ifPath != 0 && c.ifPath != 1)) {
    return KVAPI_ERR_ILLEGAL_MODE;
  }
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;
  return KVAPI_OK;
}

void SendClockFamily(DeviceContext& record, std::int32_t m) {
  record.clockMode = m;
  Send(record, protocol::ClockFamily(m));
}

}  // namespace

void SetSensitivityMode(DeviceContext& record, std::int32_t sensitivity) {
  Send(record, protocol::ReducedGain(sensitivity == 0));
  const bool raised = sensitivity != 0 && sensitivity != 1;
  Send(record, protocol::RaisedGain(raised));
  record.sensitivityMode = raised ? kRaisedSensitivity : sensitivity;
}

void SetDecimation(DeviceContext& record, std::int32_t d) {
  if (d == record.decimation) return;
  Send(record, protocol::Decimation(d));
  record.decimation = d;
}

bool SetClockMode(DeviceContext& record, std::int32_t m) {
  SendClockFamily(record, m);
  platform::SleepMs(kClockChangeSettleMs);
  return RunResetSequence(record);
}

bool ApplyStartConfiguration(DeviceContext& record) {
  const Configuration& c = kStartConfiguration;
  // The clock family first, and the front end's own switches while it
  // settles; the digitizer's registers after its reset sequence, which is the
  // start's only one.
  const std::uint64_t switched = platform::TickCountMs();
  SendClockFamily(record, c.clockMode);
  SetAttenuatorDb(record, c.attenuation);
  record.ifPath = kUnknownSetting;  // sent only on a change
  SetIFPath(record, c.ifPath);
  SetMixerBand(record, c.mixerBand);
  SwitchPreamp(record, 0);
  const std::uint64_t settled = switched + kClockChangeSettleMs;
  const std::uint64_t now = platform::TickCountMs();
  if (now < settled) platform::SleepMs(static_cast<int>(settled - now));
  if (!RunResetSequence(record)) return false;
  SetSensitivityMode(record, c.sensitivity);
  record.decimation = kUnknownSetting;  // sent only on a change
  SetDecimation(record, c.decimation);
  return true;
}

int Configure(DeviceContext* record, const Configuration& c) {
  if (const int status = Check(record, c); status != KVAPI_OK) return status;
  // The status results of this setter and the next can be ignored because Check has already
  // applied their range tests.
  SetAttenuatorDb(*record, c.attenuation);
  SetIFPath(*record, c.ifPath);
  SetMixerBand(*record, c.mixerBand);
  SetSensitivityMode(*record, c.sensitivity);
  SetDecimation(*record, c.decimation);
  if (c.clockMode != record->clockMode) SetClockMode(*record, c.clockMode);
  return KVAPI_OK;
}

int ConfigureFast(DeviceContext* record, const Configuration& c) {
  if (const int status = Check(record, c); status != KVAPI_OK) return status;
  // SetAttenuatorDb stores multiples of 5, so a request within 1 dB of such a value rounds to the
  // same step: 10.9 against 10 is skipped, while 12 against 10 is sent again although it is step 2
  // as well.
  if (std::fabs(record->attenuationDb - c.attenuation) > kAttenuationResendDb) {
    SetAttenuatorDb(*record, c.attenuation);
  }
  if (c.ifPath != record->ifPath) SetIFPath(*record, c.ifPath);
  if (c.mixerBand != record->mixerBand) SetMixerBand(*record, c.mixerBand);
  // Raw argument against the stored 0, 1 or 2: any raised value other than 2
  // is sent every time.
  if (c.sensitivity != record->sensitivityMode) SetSensitivityMode(*record, c.sensitivity);
  SetDecimation(*record, c.decimation);
  if (c.clockMode != record->clockMode) SetClockMode(*record, c.clockMode);
  return KVAPI_OK;
}

}  // namespace kv

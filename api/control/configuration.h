// One call that puts the whole signal path into a known state, and its
// cheaper form that sends only what differs from what was last sent.
#pragma once

#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

constexpr int kMinDecimation = 1;
constexpr int kMaxDecimation = 16;
// After 'C' 8 + m the digitizer needs this pause before its reset sequence.
constexpr int kClockChangeSettleMs = 250;
// KVAPI_ConfigureFast re-sends the attenuation only beyond this difference.
constexpr double kAttenuationResendDb = 1.0;

// The arguments of KVAPI_Configure and KVAPI_ConfigureFast.
struct Configuration {
  double attenuation;       // dB, rounds to 0..15
  std::int32_t mixerBand;   // 0: divided band, other: direct band
  std::int32_t sensitivity;  // 0 reduced, 1 nominal, other raised gain
  std::int32_t decimation;  // 1..16
  std::int32_t ifPath;      // 0 or 1
  std::int32_t clockMode;   // 0 or 1
};

// Sends the two digitizer writes of the sensitivity and stores 0, 1 or 2.
void SetSensitivityMode(DeviceContext& record, std::int32_t sensitivity);

// Sends the decimation register when `d` differs from the stored one.
void SetDecimation(DeviceContext& record, std::int32_t d);

// Stores the clock family, sends it and re-initialises the digitizer (about
// 1 s). False when a write of the reset sequence found the pump gone.
bool SetClockMode(DeviceContext& record, std::int32_t m);

// What a start leaves the receiver in, preamplifier off. Clock family 0, the
// 10.69 MHz IF path and full rate are what every front end of ours measures
// with by default, so that their first configuration needs no clock-family
// change; the direct LO band reaches the most of the receiver's range (all
// but the lowest few MHz); 10 dB and nominal gain are the receiver's own
// power-on settings.
constexpr Configuration kStartConfiguration = {10.0, 1, 1, 1, 0, 0};

// Sends kStartConfiguration whole, whatever the record holds (what an earlier
// program left in the receiver is not known), and the preamplifier off: the
// clock family with the digitizer's reset sequence, the start's only reset
// (about 1 s in all). Stores what it sent. False when a write of the reset
// sequence found the pump gone.
bool ApplyStartConfiguration(DeviceContext& record);

// KVAPI_OK; KVAPI_ERR_ILLEGAL_MODE for a decimation outside 1..16, a clock mode
// other than 0 and 1, an attenuation that does not round into 0..15 dB or an
// IF path other than 0 and 1 (tested before the link; nothing sent or stored);
// KVAPI_ERR_LINK when the record is null or its link is not open.
int Configure(DeviceContext* record, const Configuration& c);
int ConfigureFast(DeviceContext* record, const Configuration& c);

}  // namespace kv

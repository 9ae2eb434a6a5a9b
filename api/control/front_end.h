// The front end's settings: attenuator, preamplifier, LO band, IF path, the
// external 10 MHz reference and the sync/trigger mode. Each is one short
// command; the record remembers what was last sent.
#pragma once

#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// The attenuator has four 5 dB steps.
constexpr int kAttenuatorStepDb = 5;
constexpr int kMaxAttenuatorStep = 3;
// The reference needs this long to take over after 'C' 1.
constexpr int kExternalReferenceSettleMs = 250;

// Attenuator step of a request in dB, rounded to the nearest 5 dB (halves
// upward). False when it is not finite or rounds outside 0 to 15 dB.
bool AttenuatorStepOf(double db, int* step);

// Sends 'A' with the rounded step and stores it as dB. KVAPI_OK, or
// KVAPI_ERR_ILLEGAL_MODE (nothing sent, nothing stored) outside 0 to 15 dB.
int SetAttenuatorDb(DeviceContext& record, double db);

// Sends the divider-chain code of the band (0: divided band, other: direct
// band) and stores the band as passed. Always sends.
void SetMixerBand(DeviceContext& record, std::int32_t band);

// Sends 'F' and stores the path when it differs from ifPath. KVAPI_OK, or
// KVAPI_ERR_ILLEGAL_MODE (nothing sent) for a path other than 0 and 1.
int SetIFPath(DeviceContext& record, std::int32_t path);

// Stores the preamplifier state and sends its low byte; ignored until the
// record's start-up has finished.
void SetPreamp(DeviceContext& record, int state);

// SetPreamp without the wait for the start-up: the start's own configuration.
void SwitchPreamp(DeviceContext& record, int state);

// 1 once the record's start-up has finished, else 0.
int IsPreampAvailable(const DeviceContext& record);

// Switches to the external 10 MHz reference when the receiver reports one.
// KVAPI_OK when it is in use afterwards, KVAPI_ERR_NO_EXT_REF otherwise.
int SelectExt10MHz(DeviceContext& record);

// Sends the low byte of `mode` as the sync/trigger mode.
void SyncTriggerMode(DeviceContext& record, int mode);

}  // namespace kv

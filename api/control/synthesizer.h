// Planning and writing the first LO: a fractional-N synthesizer locked to
// 10 MHz (VCO = (N + F/M) x 10 MHz, 2.2 GHz and up) behind an output divider of
// 2^k, reached either directly (direct band) or through a divider chain
// (divided band).
#pragma once

#include <cstdint>

#include "api/link/device_table.h"
#include "protocol/receiver_commands.h"

namespace kv {

constexpr double kComparisonHz = 10000000.0;
constexpr double kVcoMinHz = 2200000000.0;
// Below this RF the alternate setting is high-side like the primary one.
constexpr double kAlternateHighSideBelowHz = 20000000.0;
constexpr int kMaxModulus = 900;
// The synthesizer's own output divider exponent has 3 bits.
constexpr int kMaxOutputDividerExp = 7;
// The divider chain adds 3 more doublings and up to 3 through its code.
constexpr int kChainFixedExp = 3;
constexpr int kMaxChainCode = protocol::kMaxDividedChainCode;
constexpr int kMinDividedExp = 1 + kChainFixedExp;  // output divider at least 2
constexpr int kMaxDividedExp = kMaxOutputDividerExp + kMaxChainCode + kChainFixedExp;
// N occupies bits 15 to 30 of the integer/fraction word.
constexpr int kMaxIntegerPart = 0xFFFF;
using protocol::kDirectChainCode;

// Both synthesizer settings of the last tuning (library-wide).
struct LoPlanRecord {
  std::int32_t primaryDividerExp = 0;
  std::int32_t primaryInt = 0;
  std::int32_t primaryFrac = 0;
  std::int32_t primaryMod = 0;
  double primaryWanted = 0.0;   // RF + IF
  double primaryActual = 0.0;   // (N + F/M) x 10 MHz / 2^k
  double primaryError = 0.0;    // wanted - actual
  std::int32_t alternateDividerExp = 0;
  std::int32_t alternateInt = 0;
  std::int32_t alternateFrac = 0;
  std::int32_t alternateMod = 0;
  double alternateWanted = 0.0;  // RF - IF, or RF + IF below 20 MHz
  double alternateActual = 0.0;
  double alternateError = 0.0;   // actual - wanted; wanted - actual below 20 MHz
  std::int32_t belowTwentyMHz = 0;
};

// Trial division; false below 2.
bool IsPrime(int n);

// Plans both settings for `rf` (Hz) with the final IF `ifHz`; `span` (Hz) is
// what one capture covers and widens the search tolerance. Pure: reads and
// writes nothing else. False, with `plan` untouched, when rf, span or the IF
// is not finite, or a wanted LO lies outside what some band can produce
// (at or below zero, needing more than kMaxDividedExp doublings, or an N
// beyond its register field).
bool PlanLO(double rf, double span, double ifHz, LoPlanRecord* plan);

// True when a device in `mixerBand` (0: divided band, other: direct band) can
// divide the VCO by 2^k.
bool MixerBandReaches(std::int32_t mixerBand, int k);

// Output divider exponent d and chain code q with d + q + 3 = k in the
// divided band (k from kMinDividedExp to kMaxDividedExp).
void DividedBandPair(int k, int* d, int* q);

// The synthesizer's register words; the address is in the low three bits.
std::uint32_t OutputDividerWord(int d);        // address 4, d in 0..7
std::uint32_t ModulusWord(int m);              // address 1, m in 1..4095
std::uint32_t IntegerFractionWord(int n, int f);  // address 0

// The four commands of a setting: output-divider word, chain code, modulus
// word, integer/fraction word. False, and nothing sent, when k cannot be
// produced in that band or a value does not fit its field.
bool WriteSynthDirect(DeviceContext& record, int n, int f, int m, int k);
bool WriteSynthDivided(DeviceContext& record, int n, int f, int m, int k);

// Plans both settings for `rf` with the IF of library.currentDevice and writes the
// primary one (the alternate one when useAlternate is nonzero) to record
// `deviceIndex` (device-index rule). KVAPI_OK; KVAPI_ERR_DEVICE_INDEX;
// KVAPI_ERR_LINK when the index is negative and no record is current;
// KVAPI_ERR_FREQUENCY when PlanLO refuses or the record's mixer band cannot
// produce the divider of the setting to be written. On any refusal library.loPlan is
// unchanged and nothing is sent. A record without an open link is planned for
// and sent nothing.
int TuneLO(double rf, double span, int useAlternate, int deviceIndex);

// Writes the alternate setting of library.loPlan to record `deviceIndex`. Results as
// TuneLO; KVAPI_ERR_FREQUENCY also before any plan exists.
int ApplyAlternateLO(int deviceIndex);

// KVAPI_SetupLO: tunes record `deviceIndex` to *frequency (Hz, in the
// convention of the sweeps: planned as frequency x oscillatorRatio) and
// overwrites it with the frequency reached. Results as TuneLO, and
// KVAPI_ERR_FREQUENCY for a null pointer; *frequency is unchanged on failure.
int SetupLO(double* frequency, int alternate, int deviceIndex);

}  // namespace kv

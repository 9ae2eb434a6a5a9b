// The baseband sweep: a coarse power sweep above 140 MHz in whole megahertz,
// stepped by the receiver itself on IF path 1 ('B'). One packet per step, each
// reduced to the mean power of its last 256 pairs, in dBm.
#pragma once

#include <cstdint>

#include "protocol/receiver_commands.h"

namespace kv {

constexpr int kBasebandMinStartMHz = 140;
// The 'B' command carries the start's high part in 5 bits and the stop in 16.
constexpr int kBasebandMaxStartMHz = 0x1FFF;
constexpr int kBasebandMaxStopMHz = 0xFFFF;
// The step code has 3 bits.
constexpr int kBasebandMaxStepCode = 7;

struct BasebandPlan {
  int points = 0;    // packets the receiver sends
  int stepCode = 0;  // bits 5 to 7 of the command's second byte
  int firstMHz = 0;  // the frequency packet 0 stands for
  int stepMHz = 1;   // and the spacing of the packets
  protocol::Command command;  // the 'B' command that asks for it
};

// True when the command can carry the arguments: stepMode 0..7, startMHz at
// most kBasebandMaxStartMHz, stopMHz at most kBasebandMaxStopMHz.
bool BasebandArgumentsFit(int startMHz, int stopMHz, int stepMode);

// Plans a sweep. The receiver steps 2 MHz in step mode 2 (every even MHz from
// 2 x floor(start / 2)), 5 MHz in step mode 5 (step code 3, every multiple of
// 5 MHz from 5 x floor(start / 5)) and 1 MHz otherwise (from start). False,
// with `plan` untouched, when the arguments do not fit the command, startMHz
// is below kBasebandMinStartMHz or stopMHz below startMHz.
bool PlanBasebandSweep(int startMHz, int stopMHz, int stepMode, BasebandPlan* plan);

// KVAPI_BBSPSweep on library.currentDevice.
int BasebandSweep(double* dbmOut, int startMHz, int stopMHz, int stepMode);

}  // namespace kv

// The receiver's identity, its calibration table and its temperature sensor.
#pragma once

#include "api/link/device_table.h"

namespace kv {

// Decimal value of a serial text: leading blanks skipped, optional sign, digits
// up to the first other character, 0 when there are none; clamped to int.
int ParseSerialNumber(const char* text);

// Serial of the first receiver data interface on the bus, without a pump: 100
// when fewer than two interfaces are listed, 0 when none is a receiver's.
int SerialFromEnumeration();

// Reads the whole table from the receiver's EEPROM (bytes that do not arrive
// keep 0x80) and applies it: 0. 105 at the first exchange that finds the pump
// gone (the table is then not applied).
int ReadCalibration(DeviceContext& record);

// Reads `count` 4-byte words of the table from the receiver's EEPROM, word k
// from `addresses[k]` (a multiple of 4 below the table's size) into
// words[4k..4k+3], the way ReadCalibration reads them; the record's own copy
// is left alone. 0; -102 for an address outside the table (nothing sent); 105
// when the link is not open or the pump has gone; 106 when a word's reply did
// not arrive whole.
int ReadTableWords(DeviceContext& record, const unsigned short* addresses, int count,
                   unsigned char* words);

// Derives the IF-response tables and the oscillator ratio from calTable.
void ApplyCalibration(DeviceContext& record);

// Writes `table` to the receiver's EEPROM; it takes effect at the next start.
void WriteCalibration(DeviceContext& record, const unsigned char* table);

// The receiver's temperature in degrees Celsius; 0.0 when no reply came.
float ReadTemperature(DeviceContext& record);

// Temperature of a 'K' reply: 13-bit two's complement in 1/16 degree.
float DecodeTemperature(std::uint8_t b0, std::uint8_t b1);

}  // namespace kv

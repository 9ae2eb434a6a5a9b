// The calibration-table cache that every host program of the machine shares:
// a start that reads the table from the receiver takes about 8 s (1024
// exchanges with their pauses), one that hands the library a known table about
// 1.3 s. Tables are kept per receiver serial in $XDG_CACHE_HOME/kvapi (else
// ~/.cache/kvapi), each file holding a tag, the serial, the 4096 bytes and a
// checksum, so that a damaged file is never used. A file can still be stale
// (another program rewrote the receiver's table): a start checks a spread of
// its words against the receiver (TableCheckAddresses).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cal_table.h"

namespace kv::host {

using CalTable = std::array<std::uint8_t, kv::protocol::kCalTableSize>;

// The cache folder from the environment (nothing is created); empty when
// neither XDG_CACHE_HOME nor HOME is set.
std::string CacheFolder();

// Empty when the table looks like a receiver's calibration, else what is wrong
// with it: a table of one repeated byte (nothing was read, or an erased
// EEPROM) or IF-response cells of path 0 outside 0.3 to 2.55 (0 means no
// signal would pass).
std::string TableProblem(const CalTable& table);

// The table of `serial` from the cache, or nothing when there is none or the
// file fails its checks (tag, serial, size, checksum, TableProblem).
std::optional<CalTable> LoadCachedTable(const std::string& folder, const std::string& serial);

// Stores the table of `serial`, replacing the file in one step. Returns false
// with a reason when the folder or file cannot be written.
bool StoreCachedTable(const std::string& folder, const std::string& serial,
                      const CalTable& table, std::string* error);

// Removes the cached table of `serial` (no error when there is none).
void ForgetCachedTable(const std::string& folder, const std::string& serial);

// The byte addresses of the table words a start reads back to check a cached
// table: the fields a measurement depends on most (IF path offsets, IF
// responses, sensitivity offsets, reference levels, oscillator trim) and
// words spread evenly over the rest. About 8 ms each.
const std::vector<unsigned short>& TableCheckAddresses();

// True when `words` (4 bytes per address of TableCheckAddresses, as read back
// from the receiver) are those of `cached`.
bool TableWordsMatch(const CalTable& cached, const std::vector<std::uint8_t>& words);

// The table as the receiver will hand it back after `written` has been written
// to its EEPROM: words that would read as EEPROM commands go out, and are
// stored, with their first byte replaced.
CalTable AsStoredByReceiver(const CalTable& written);

}  // namespace kv::host

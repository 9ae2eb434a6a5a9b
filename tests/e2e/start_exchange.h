// The commands every start sends its receiver before anything else, as the
// virtual receiver traces them.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// The wake-up; clock family 0, with the attenuator (10 dB), IF path 0, the
// direct band and the preamplifier off set while the clock settles; the
// digitizer's reset; nominal gain and decimation 1 in the digitizer.
inline const std::vector<std::string> kStartExchange = {
    "4C 00 00 4C 42", "43 08",    "41 02",    "46 00",    "44 04",    "4D 00",    "49 00 75",
    "49 38 03",       "49 00 74", "49 00 70", "49 38 00", "49 06 00", "49 0C 00", "49 0E 10"};

}  // namespace kv::test

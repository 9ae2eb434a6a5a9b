// Helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// This test process's own runtime folder (KV_RUNTIME_DIR points at it).
const std::string& RuntimeDir();

// A folder of the running test's own in the runtime folder, named after the
// test, made owner-only on the first call; empty when it cannot be made.
std::string TestFolder();

// The whole file, or an empty text when it cannot be read.
std::string ReadText(const std::string& path);

// `text` cut at every `by`; n separators give n + 1 parts.
std::vector<std::string> Split(const std::string& text, const std::string& by);

// The bus an end-to-end scenario runs on: the virtual receiver behind the USB
// layer's own backend (the default), or the same receivers on the emulated USB
// bus, reached through the real backend (KV_TEST_BUS=usb; the program then
// runs with umockdev's preload library).
enum class Bus { Sim, Usb };
Bus BusUnderTest();

// Points this process at the virtual receiver with the scene `json`, written
// to scene.json in the runtime folder, on the bus under test. The emulated bus
// is one for the whole program: the scene's receivers join it unless one of
// the same serial is there already, a receiver that left it comes back
// `replugAfterMs` later (never when negative), and KV_SIM_TRACE is taken as
// it is set at the first call. Returns the scene's path.
std::string UseScene(const std::string& json, double replugAfterMs = -1);


// Takes the emulated bus down (after the receivers on it have been ended).
void EndEmulatedBus();

}  // namespace kv::test

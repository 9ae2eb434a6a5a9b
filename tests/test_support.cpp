/*
 * Gives test programs per-test folders, small text helpers and a receiver scene to run against.
 * UseScene writes the scene under RuntimeDir and publishes its path through the environment, then
 * either selects the simulator or feeds the scene to one emulated USB bus held for the whole
 * process. EndEmulatedBus must run before the runtime folder is removed, as main does, because the
 * bus was started with that folder.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>

#if defined(KV_TEST_HAVE_USB_EMULATION)
#include "sim/scene.h"
#include "sim/trace.h"
#include "sim/usb_emu/emulated_bus.h"
#endif

namespace kv::test {

// Returns an empty string outside a running test or when mkdir fails. EEXIST is accepted, so
// repeated calls within one test share a folder.
std::string TestFolder() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "";
  const std::string folder = RuntimeDir() + "/" + test->test_suite_name() + "." + test->name();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return folder;
}

// A file that cannot be opened reads as empty text; OwnChildren relies on this when a process
// vanishes between the directory listing and the read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty parts are kept: "a,,b" split by "," gives "a", "", "b", and empty text gives one empty
// part. The separator must not be empty, since the search advances by its length.
std::vector<std::string> Split(const std::string& text, const std::string& by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size()) {
    parts.push_back(text.substr(at, next - at));
  }
  parts.push_back(text.substr(at));
  return parts;
}

namespace {
#if defined(KV_TEST_HAVE_USB_EMULATION)
// Returned by reference so that callers can fill or reset the one holder.
std::unique_ptr<usbemu::EmulatedBus>& EmulatedBusHeld() {
  static std::unique_ptr<usbemu::EmulatedBus> bus;
  return bus;
}
#endif
}  // namespace

Bus BusUnderTest() {
  const char* bus = getenv("KV_TEST_BUS");
  return bus != nullptr && std::strcmp(bus, "usb") == 0 ? Bus::Usb : Bus::Sim;
}

std::string UseScene(const std::string& json, double replugAfterMs) {
  const std::string scene = RuntimeDir() + "/scene.json";
  // The temporary stream closes at the end of this statement, so the text is on file before
  // LoadSceneFile reads it.
  std::ofstream(scene) << json;
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  if (BusUnderTest() == Bus::Sim) {
    setenv("KV_USB", "sim", 1);
    return scene;
  }
  unsetenv("KV_USB");
#if defined(KV_TEST_HAVE_USB_EMULATION)
  // One bus for the whole program: a scene's receivers join it, and receivers
  // already on it (by serial) stay as they are.
  sim::Scene parsed;
  std::string error;
  std::optional<double> replug;
  // A negative delay means no replug; zero is still passed on as a delay.
  if (replugAfterMs >= 0) replug = replugAfterMs;
  bool ready = sim::LoadSceneFile(scene, &parsed, &error);
  if (ready && EmulatedBusHeld()) {
    ready = EmulatedBusHeld()->AddScene(parsed, replug, &error);
  } else if (ready) {
    usbemu::EmulationOptions options;
    options.replugAfterMs = replug;
    EmulatedBusHeld() = usbemu::EmulatedBus::Start(parsed, RuntimeDir(),
                                                   sim::Trace::FromEnvironment(), options, &error);
    ready = EmulatedBusHeld() != nullptr;
  }
  if (!ready) {
    std::fprintf(stderr, "the emulated USB bus did not take the scene: %s\n", error.c_str());
    std::abort();
  }
#else
  (void)replugAfterMs;
  std::fprintf(stderr, "KV_TEST_BUS=usb: this build has no emulated USB bus\n");
  std::abort();
#endif
  return scene;
}

#if defined(KV_TEST_HAVE_USB_EMULATION)
namespace {
// The pumps this process started, which hold the emulated devices open.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path().string() + "/stat");
    // The name field may itself contain spaces or parentheses, so parsing starts after the last
    // one: "42 (a) b) S 7" yields state S, parent 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    // Zombies are left out, so a child that has ended but is not yet reaped does not prolong the
    // wait in EndEmulatedBus.
    if (parent == self && state != "Z") children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}
}  // namespace
#endif

void EndEmulatedBus() {
#if defined(KV_TEST_HAVE_USB_EMULATION)
  if (!EmulatedBusHeld()) return;
  // The devices go with the bus: the programs that hold them open end first.
  constexpr int kEndWaitMs = 3000;
  for (pid_t child : OwnChildren()) kill(child, SIGTERM);
  for (int waited = 0; waited < kEndWaitMs && !OwnChildren().empty(); waited += 10) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(10 * 1000);
  }
  // Whatever outlived the SIGTERM grace period is killed before the bus is released.
  for (pid_t child : OwnChildren()) kill(child, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EmulatedBusHeld().reset();
#endif
}

}  // namespace kv::test

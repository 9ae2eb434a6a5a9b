// The SoapySDR module on the virtual receiver, as a client meets it: how long
// make() takes for a receiver whose table is cached (and once for one whose
// table is read), how long setupStream takes, and the time from
// activateStream to the first packet. Each round is a process of its own, so
// that every make() starts a receiver afresh. Prints figures; asserts nothing.
//   kv_bench_soapy_open [rounds]
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_clock.h"

namespace {

constexpr int kDefaultRounds = 5;
constexpr int kPacketPairs = 4096;
constexpr long kFirstPacketTimeoutUs = 5000000;

// One make, stream set-up and first packet; prints one line.
int Round(const char* what) {
  const double start = kv::bench::Seconds();
  SoapySDR::Device* device = SoapySDR::Device::make("driver=kvapi");
  const double made = kv::bench::Seconds();
  device->setFrequency(SOAPY_SDR_RX, 0, 100.3e6);
  const double tuned = kv::bench::Seconds();
  SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  const double setUp = kv::bench::Seconds();
  device->activateStream(stream);
  std::vector<std::int16_t> buffer(2 * kPacketPairs);
  void* buffs[] = {buffer.data()};
  int flags = 0;
  long long timeNs = 0;
  int result = 0;
  do {
    result = device->readStream(stream, buffs, kPacketPairs, flags, timeNs, kFirstPacketTimeoutUs);
  } while (result == SOAPY_SDR_OVERFLOW);
  const double first = kv::bench::Seconds();
  device->deactivateStream(stream);
  device->closeStream(stream);
  SoapySDR::Device::unmake(device);
  std::printf("%-14s make %.3f s, setFrequency %.3f s, setupStream %.3f s, "
              "activateStream to first packet %.3f s%s\n",
              what, made - start, tuned - made, setUp - tuned, first - setUp,
              result > 0 ? "" : " (no packet)");
  std::fflush(stdout);
  return result > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  setenv("SOAPY_SDR_PLUGIN_PATH", KV_SOAPY_MODULE_DIR, 1);
  const std::string scene = folder + "/scene.json";
  std::ofstream(scene) << R"({ "receivers": [ { "serial": "41000031" } ], "pace": "realtime",
    "signals": [ { "freq_hz": 100.3e6, "level_dbm": -40 } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  int failed = 0;
  for (int round = 0; round <= rounds; ++round) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(Round(round == 0 ? "table read:" : "table cached:"));
    int status = 0;
    waitpid(child, &status, 0);
    failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed > 0) std::printf("%d rounds failed\n", failed);
  std::filesystem::remove_all(folder);
  return 0;
}

// The SoapySDR module when the receiver's data stop coming: a read waits out
// its time-out, and other threads' calls go on meanwhile.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "soapy/front_end_plan.h"
#include "test_support.h"

namespace kv::soapy {
namespace {

// The receiver takes commands but sends no data from 2 s after the first
// data request (the stream's start) on.
const char kScene[] = R"({
  "receivers": [ { "serial": "61000021" } ],
  "noise_dbm_hz": -160,
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 } ],
  "faults": { "stall_after_ms": 2000 }
})";

constexpr long kShortReadUs = 200000;
// Far beyond what a retune takes when it waits for one library call (the
// stream's start waits 2 s for its header, once for the reader and once for
// the retune).
constexpr long kLongReadUs = 12000000;
constexpr int kReadsBeforeStallBound = 2000;
constexpr int kStartWaitBound = 2000;
constexpr auto kStartPoll = std::chrono::milliseconds(5);
// Lets the reader reach the library before the retune asks for it.
constexpr auto kSettle = std::chrono::milliseconds(300);

TEST(SoapyStall, ARetuneDuringAStalledReadDoesNotWaitOutTheRead) {
  test::UseScene(kScene);
  setenv("SOAPY_SDR_PLUGIN_PATH", KV_SOAPY_MODULE_DIR, 1);
  SoapySDR::Device* device = SoapySDR::Device::make("driver=kvapi,serial=61000021");
  ASSERT_NE(device, nullptr);
  SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device->activateStream(stream), 0);

  // Odd while the long read is inside readStream.
  std::atomic<int> phase{0};
  std::atomic<bool> stalled{false};
  std::thread reader([&] {
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long timeNs = 0;
    for (int k = 0; k < kReadsBeforeStallBound && !stalled; ++k) {
      stalled = device->readStream(stream, buffs, kPacketPairs, flags, timeNs, kShortReadUs) ==
                SOAPY_SDR_TIMEOUT;
    }
    ++phase;
    if (stalled) device->readStream(stream, buffs, kPacketPairs, flags, timeNs, kLongReadUs);
    ++phase;
  });
  for (int k = 0; k < kStartWaitBound && phase == 0; ++k) std::this_thread::sleep_for(kStartPoll);
  std::this_thread::sleep_for(kSettle);
  const int during = phase;
  device->getGain(SOAPY_SDR_RX, 0);
  const int afterGetter = phase;
  const auto retuneStart = std::chrono::steady_clock::now();
  try {
    device->setFrequency(SOAPY_SDR_RX, 0, 100.2e6);
  } catch (const std::runtime_error&) {
    // Refused for want of the receiver's answer: it still came back.
  }
  const int afterRetune = phase;
  std::printf("the retune took %.2f s during a read of %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - retuneStart).count(),
              kLongReadUs / 1e6);
  reader.join();
  device->deactivateStream(stream);
  device->closeStream(stream);
  SoapySDR::Device::unmake(device);

  ASSERT_TRUE(stalled) << "the stream did not stall";
  ASSERT_EQ(during, 1);
  EXPECT_EQ(afterGetter, 1) << "getGain waited for the stalled read";
  EXPECT_EQ(afterRetune, 1) << "the retune waited for the stalled read to give up";
}

}  // namespace
}  // namespace kv::soapy

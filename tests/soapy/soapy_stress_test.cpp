// The SoapySDR module called from several threads at once, as GNU Radio and
// GQRX call it: a reader, setters, getters, stream toggling and discovery run
// together on the virtual receiver, and every answer must be one a client can
// take. Run under ThreadSanitizer (scripts/tsan.sh), the same calls prove that
// no field is read while another thread writes it.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soapy/front_end_plan.h"
#include "test_support.h"

namespace kv::soapy {
namespace {

// Two receivers: the second is made while discovery runs, so the module's
// list of started receivers grows under the finder's feet.
const char kScene[] = R"({
  "receivers": [ { "serial": "61000011" }, { "serial": "61000012" } ],
  "noise_dbm_hz": -160,
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 } ]
})";
constexpr const char* kFirstSerial = "61000011";
constexpr const char* kSecondSerial = "61000012";

// The values the setters alternate between. The gains split differently over
// attenuator and preamplifier, so a reading that mixed the parts of two
// settings would be neither.
constexpr double kFrequenciesHz[] = {100.2e6, 100.4e6};
constexpr double kGainsDb[] = {20.0, -10.0};
constexpr double kGainsWithoutPreampDb[] = {-15.0, -5.0};
const double kRatesHz[] = {SampleRateHz(0, 1), SampleRateHz(0, 2)};
constexpr int kSetterRounds = 8;
constexpr int kToggleRounds = 6;
constexpr long kReadTimeoutUs = 500000;
// Setters pause between calls, as a client's user does, so that the reader
// reads between the changes too.
constexpr auto kSetterPause = std::chrono::milliseconds(150);
// A bound on the whole run: every call returns within its own bound, so only a
// hang reaches this, and the test then fails instead of waiting forever.
constexpr auto kRunBound = std::chrono::seconds(240);

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool OneOf(double value, const double (&allowed)[2]) {
  return value == allowed[0] || value == allowed[1];
}

class SoapyStress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::UseScene(kScene);
    setenv("SOAPY_SDR_PLUGIN_PATH", KV_SOAPY_MODULE_DIR, 1);
    device_ = SoapySDR::Device::make(std::string("driver=kvapi,serial=") + kFirstSerial);
  }
  static void TearDownTestSuite() {
    if (device_ != nullptr) SoapySDR::Device::unmake(device_);
    device_ = nullptr;
  }

  // Runs `body` on a thread of its own and keeps what escapes it.
  void Spawn(const char* name, std::function<void()> body) {
    threads_.emplace_back([this, name, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        Fail(std::string(name) + ": " + e.what());
      }
    });
  }
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(failuresLock_);
    failures_.push_back(what);
  }
  void JoinAll() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
  }

  static SoapySDR::Device* device_;
  std::vector<std::thread> threads_;
  std::mutex failuresLock_;
  std::vector<std::string> failures_;
};

SoapySDR::Device* SoapyStress::device_ = nullptr;

TEST_F(SoapyStress, ConcurrentCallsGiveAnswersAClientCanTake) {
  ASSERT_NE(device_, nullptr);
  const std::vector<std::string> gains = device_->listGains(SOAPY_SDR_RX, 0);
  const bool preamp = std::find(gains.begin(), gains.end(), "PREAMP") != gains.end();
  const double(&gainValues)[2] = preamp ? kGainsDb : kGainsWithoutPreampDb;
  device_->setFrequency(SOAPY_SDR_RX, 0, kFrequenciesHz[0]);
  device_->setGain(SOAPY_SDR_RX, 0, gainValues[0]);
  device_->setSampleRate(SOAPY_SDR_RX, 0, kRatesHz[0]);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device_->activateStream(stream), 0);

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> settersLeft{4};
  std::atomic<bool> stop{false};
  std::atomic<long> packets{0}, overflows{0}, timeouts{0}, stopped{0};
  std::atomic<long> retunes{0}, getterCalls{0}, finds{0};
  auto running = [&] { return !stop && SecondsSince(start) < kRunBound.count(); };

  Spawn("reader", [&] {
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    while (running()) {
      void* buffs[] = {buffer.data()};
      int flags = 0;
      long long timeNs = 0;
      const int n =
          device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, kReadTimeoutUs);
      if (n > 0 && n <= kPacketPairs) {
        ++packets;
      } else if (n == SOAPY_SDR_OVERFLOW) {
        ++overflows;
      } else if (n == SOAPY_SDR_TIMEOUT) {
        ++timeouts;
      } else if (n == SOAPY_SDR_STREAM_ERROR) {
        ++stopped;  // between a deactivation and the activation after it
        std::this_thread::yield();
      } else {
        Fail("readStream returned " + std::to_string(n));
      }
    }
  });
  Spawn("tuner", [&] {
    for (int k = 0; k < kSetterRounds && running(); ++k, ++retunes) {
      device_->setFrequency(SOAPY_SDR_RX, 0, kFrequenciesHz[k % 2]);
      std::this_thread::sleep_for(kSetterPause);
    }
    --settersLeft;
  });
  Spawn("gain", [&] {
    for (int k = 0; k < kSetterRounds && running(); ++k) {
      device_->setGain(SOAPY_SDR_RX, 0, gainValues[(k + 1) % 2]);
      std::this_thread::sleep_for(kSetterPause);
    }
    --settersLeft;
  });
  Spawn("rate", [&] {
    for (int k = 0; k < kSetterRounds && running(); ++k) {
      device_->setSampleRate(SOAPY_SDR_RX, 0, kRatesHz[(k + 1) % 2]);
      std::this_thread::sleep_for(kSetterPause);
    }
    --settersLeft;
  });
  Spawn("toggler", [&] {
    for (int k = 0; k < kToggleRounds && running(); ++k) {
      device_->deactivateStream(stream);
      if (device_->activateStream(stream) != 0) Fail("activateStream refused");
      std::this_thread::sleep_for(kSetterPause);
    }
    --settersLeft;
  });
  Spawn("getter", [&] {
    while (running()) {
      const double gain = device_->getGain(SOAPY_SDR_RX, 0);
      const double frequency = device_->getFrequency(SOAPY_SDR_RX, 0);
      const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
      if (!OneOf(gain, gainValues)) Fail("getGain gave " + std::to_string(gain));
      if (!OneOf(frequency, kFrequenciesHz)) Fail("getFrequency gave " + std::to_string(frequency));
      if (!OneOf(rate, kRatesHz)) Fail("getSampleRate gave " + std::to_string(rate));
      ++getterCalls;
    }
  });
  Spawn("finder", [&] {
    while (running()) {
      const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=kvapi");
      bool first = false;
      for (const SoapySDR::Kwargs& entry : found)
        first = first || entry.at("serial") == kFirstSerial;
      if (!first) Fail("find() lost receiver " + std::string(kFirstSerial));
      ++finds;
    }
  });

  // The second receiver is started while all of that runs.
  SoapySDR::Device* second = nullptr;
  try {
    second = SoapySDR::Device::make(std::string("driver=kvapi,serial=") + kSecondSerial);
  } catch (const std::exception& e) {
    Fail(std::string("make() of the second receiver: ") + e.what());
  }
  while (settersLeft > 0 && running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  JoinAll();
  const double seconds = SecondsSince(start);
  if (second != nullptr) SoapySDR::Device::unmake(second);
  std::printf("%.1f s: %ld packets, %ld overflows, %ld time-outs, %ld reads while stopped; "
              "%ld retunes (%.1f/s), %ld getter rounds (%.0f/s), %ld finds (%.1f/s)\n",
              seconds, packets.load(), overflows.load(), timeouts.load(), stopped.load(),
              retunes.load(), static_cast<double>(retunes) / seconds, getterCalls.load(),
              static_cast<double>(getterCalls) / seconds, finds.load(),
              static_cast<double>(finds) / seconds);
  EXPECT_EQ(settersLeft, 0) << "the setters did not finish within the run's bound";
  EXPECT_GT(packets, 0);
  EXPECT_GT(getterCalls, 0);

  // Whatever the order the threads left things in, the stream delivers.
  EXPECT_EQ(device_->activateStream(stream), 0);
  std::vector<std::int16_t> buffer(2 * kPacketPairs);
  int n = 0;
  for (int attempt = 0; attempt < 10 && n <= 0; ++attempt) {
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long timeNs = 0;
    n = device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, kReadTimeoutUs);
  }
  EXPECT_GT(n, 0);
  device_->deactivateStream(stream);
  device_->closeStream(stream);
}

// A getter answers from the settings, not from the receiver: it never waits
// for a read that is waiting for its packet. At the lowest rate a read waits
// most of a packet's 134 ms; getters must come back while one read goes on.
TEST_F(SoapyStress, GettersAnswerWhileAReadWaitsForItsPacket) {
  ASSERT_NE(device_, nullptr);
  constexpr int kDecimation = 16;
  constexpr int kReadBound = 200;
  device_->setSampleRate(SOAPY_SDR_RX, 0, SampleRateHz(0, kDecimation));
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device_->activateStream(stream), 0);

  // Odd while a read is inside readStream: the number of reads begun and ended.
  std::atomic<long> readPhase{0};
  std::atomic<bool> seen{false};
  std::atomic<long> reads{0}, getterCalls{0};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    for (int k = 0; k < kReadBound && !seen; ++k) {
      void* buffs[] = {buffer.data()};
      int flags = 0;
      long long timeNs = 0;
      ++readPhase;
      device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, kReadTimeoutUs);
      ++readPhase;
      ++reads;
    }
    seen = true;  // ends the getter when the bound is reached first
  });
  bool withinOneRead = false;
  while (!seen) {
    const long before = readPhase;
    device_->getSampleRate(SOAPY_SDR_RX, 0);
    device_->getGain(SOAPY_SDR_RX, 0);
    device_->getFrequency(SOAPY_SDR_RX, 0);
    ++getterCalls;
    if (before % 2 == 1 && readPhase == before) {
      withinOneRead = true;
      seen = true;
    }
  }
  reader.join();
  const double seconds = SecondsSince(start);
  device_->deactivateStream(stream);
  device_->closeStream(stream);
  std::printf("%ld reads, %ld getter rounds in %.2f s\n", reads.load(), getterCalls.load(),
              seconds);
  EXPECT_TRUE(withinOneRead) << "no getter came back while a read was under way, in "
                             << reads << " reads";
}

}  // namespace
}  // namespace kv::soapy

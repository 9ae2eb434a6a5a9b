// The SoapySDR module: how it maps a client's gain, rate and frequency onto the
// receiver, and a scene tone read through SoapySDR at its offset and level.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Time.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv_api.h"
#include "soapy/front_end_plan.h"
#include "test_support.h"

namespace kv::soapy {
namespace {

TEST(SoapyPlan, GainSplitsOverAttenuatorAndPreamp) {
  struct Case {
    double gain;
    bool preampAvailable;
    double attenuation;
    bool preamp;
  };
  const Case cases[] = {
      {0, true, 0, false},      {-7, true, 5, false},   {-8, true, 10, false},
      {-40, true, 15, false},   {2.5, true, 0, false},  {3, true, 15, true},
      {12, true, 10, true},     {20, true, 0, true},    {35, true, 0, true},
      {20, false, 0, false},    {-5, false, 5, false},  {NAN, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    const GainSplit split = SplitGain(c.gain, c.preampAvailable);
    EXPECT_EQ(split.attenuationDb, c.attenuation);
    EXPECT_EQ(split.preampOn, c.preamp);
  }
}

TEST(SoapyPlan, ARateNearOneOfTheFamilysCountsAsIt) {
  struct Case {
    int family;
    double asked;
    int decimation;  // 0: refused
  };
  const Case cases[] = {
      {0, 486111.0, 1},   {0, 486111.111111, 1}, {0, 486500.0, 1},  {0, 487000.0, 0},
      {0, 121528.0, 4},   {0, 30382.0, 16},      {0, 400000.0, 0},  {0, 468750.0, 0},
      {1, 468750.0, 1},   {1, 234375.0, 2},      {1, 486111.0, 0},  {0, 0.0, 0},
      {0, -486111.0, 0},  {0, NAN, 0},           {0, INFINITY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(DecimationMatching(c.family, c.asked), c.decimation);
  }
}

TEST(SoapyPlan, RatesAndSampleCopies) {
  EXPECT_EQ(DecimationFor(0, 486111.0), 1);
  EXPECT_EQ(DecimationFor(0, 120000.0), 4);
  EXPECT_EQ(DecimationFor(1, 1e9), 1);
  EXPECT_EQ(DecimationFor(1, 1.0), 16);
  const std::vector<double> rates = SampleRates(0);
  ASSERT_EQ(rates.size(), 16u);
  EXPECT_NEAR(rates.front(), 486111.111 / 16, 0.01);  // ascending, as SoapySDR lists them
  EXPECT_NEAR(rates.back(), 486111.111, 0.01);

  // A shifted pair can reach past 16 bits in either part: it is clamped.
  const int i[] = {46000, -46000, 100};
  const int q[] = {-40000, 40000, -100};
  std::int16_t cs16[6];
  CopyPairsCs16(i, q, 3, cs16);
  EXPECT_EQ(cs16[0], 32767);
  EXPECT_EQ(cs16[1], -32768);
  EXPECT_EQ(cs16[2], -32768);
  EXPECT_EQ(cs16[3], 32767);
  EXPECT_EQ(cs16[4], 100);
  EXPECT_EQ(cs16[5], -100);
}

// ---- the module on the virtual receiver ----

constexpr double kToneHz = 100.3e6;
constexpr double kToneDbm = -30.0;
constexpr double kTunedHz = 100.295e6;  // near the centre, where the passband is flat

// A second tone where the LO's grid leaves the centre some hundred Hz off.
constexpr double kFineToneHz = 433.93e6;
constexpr double kFineTunedHz = 433.92e6;

const char kScene[] = R"({
  "receivers": [ { "serial": "61000001" } ],
  "noise_dbm_hz": -160,
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 },
               { "freq_hz": 433.93e6, "level_dbm": -40 } ]
})";

class SoapyModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::UseScene(kScene);
    setenv("SOAPY_SDR_PLUGIN_PATH", KV_SOAPY_MODULE_DIR, 1);
    device_ = SoapySDR::Device::make("driver=kvapi,serial=61000001");
  }
  static void TearDownTestSuite() {
    if (device_ != nullptr) SoapySDR::Device::unmake(device_);
    device_ = nullptr;
  }

  // Reads `packets` whole packets of CS16 into I and Q; counts overflows.
  static int ReadCs16(SoapySDR::Stream* stream, int packets, std::vector<int>* i,
                      std::vector<int>* q) {
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    int overflows = 0;
    while (static_cast<int>(i->size()) < packets * kPacketPairs) {
      void* buffs[] = {buffer.data()};
      int flags = 0;
      long long timeNs = 0;
      const int n = device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, 1000000);
      if (n == SOAPY_SDR_OVERFLOW) {
        ++overflows;
        continue;
      }
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      for (int k = 0; k < n; ++k) {
        i->push_back(buffer[2 * k]);
        q->push_back(buffer[2 * k + 1]);
      }
    }
    return overflows;
  }

  // Frequency of the dominant tone from the mean phase step, Hz.
  static double ToneOffsetHz(const std::vector<int>& i, const std::vector<int>& q, double rate) {
    std::complex<double> sum = 0;
    for (size_t k = 1; k < i.size(); ++k)
      sum += std::complex<double>(i[k], q[k]) * std::conj(std::complex<double>(i[k - 1], q[k - 1]));
    return std::arg(sum) * rate / (2 * M_PI);
  }

  // Reads `packets` whole packets of CF32 as complex pairs.
  static std::vector<std::complex<float>> ReadCf32(SoapySDR::Stream* stream, int packets) {
    std::vector<std::complex<float>> pairs(static_cast<size_t>(packets) * kPacketPairs);
    size_t read = 0;
    while (read < pairs.size()) {
      void* buffs[] = {&pairs[read]};
      int flags = 0;
      long long timeNs = 0;
      const int n = device_->readStream(stream, buffs, pairs.size() - read, flags, timeNs, 1000000);
      if (n == SOAPY_SDR_OVERFLOW) continue;
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      read += static_cast<size_t>(n);
    }
    pairs.resize(read);
    return pairs;
  }

  static SoapySDR::Device* device_;
};

SoapySDR::Device* SoapyModule::device_ = nullptr;

TEST_F(SoapyModule, FindsTheSceneReceiverWithoutStartingIt) {
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=kvapi");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("serial"), "61000001");
  EXPECT_TRUE(SoapySDR::Device::enumerate("driver=kvapi,serial=99999999").empty());
}

TEST_F(SoapyModule, ToneArrivesAtItsOffsetAndLevel) {
  ASSERT_NE(device_, nullptr);
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  const double reached = device_->getFrequency(SOAPY_SDR_RX, 0);
  EXPECT_NEAR(reached, kTunedHz, 1000.0);  // the LO lands on its raster
  const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device_->activateStream(stream), 0);
  std::vector<int> i, q;
  ReadCs16(stream, 8, &i, &q);
  device_->deactivateStream(stream);
  device_->closeStream(stream);

  EXPECT_NEAR(ToneOffsetHz(i, q, rate), kToneHz - reached, 20.0);
  // The library's own calibration turns the module's samples into dBm.
  const double dbm = KVAPI_GetChannelPower(reached, i.data(), q.data(), static_cast<int>(i.size()));
  EXPECT_NEAR(dbm, kToneDbm, 0.5);
}

TEST_F(SoapyModule, Cf32IsCs16OverFullScale) {
  ASSERT_NE(device_, nullptr);
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
  ASSERT_EQ(device_->activateStream(stream), 0);
  std::vector<float> buffer(2 * kPacketPairs);
  double power = 0;
  int read = 0;
  while (read < 4 * kPacketPairs) {
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long timeNs = 0;
    const int n = device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, 1000000);
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; ++k) power += buffer[2 * k] * buffer[2 * k] + buffer[2 * k + 1] * buffer[2 * k + 1];
    read += n;
  }
  device_->deactivateStream(stream);
  device_->closeStream(stream);
  // -30 dBm at the default gain lands well below full scale, far above zero.
  const double dbfs = 10 * std::log10(power / read);
  EXPECT_LT(dbfs, -3.0);
  EXPECT_GT(dbfs, -60.0);
}

TEST_F(SoapyModule, RetuneDuringAStreamKeepsItRunning) {
  ASSERT_NE(device_, nullptr);
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device_->activateStream(stream), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, packets{0};
  std::thread reader([&] {
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    while (!stop) {
      void* buffs[] = {buffer.data()};
      int flags = 0;
      long long timeNs = 0;
      const int n = device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, 1000000);
      if (n > 0) {
        ++packets;
      } else if (n != SOAPY_SDR_OVERFLOW) {
        ++errors;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double secondHz = kToneHz - 20e3;
  device_->setFrequency(SOAPY_SDR_RX, 0, secondHz);
  const int before = packets;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  reader.join();
  EXPECT_EQ(errors, 0);
  EXPECT_GT(packets, before);  // the stream went on after the retune

  // The samples after the retune carry the tone at its new offset.
  std::vector<int> i, q;
  ReadCs16(stream, 4, &i, &q);
  device_->deactivateStream(stream);
  device_->closeStream(stream);
  const double reached = device_->getFrequency(SOAPY_SDR_RX, 0);
  EXPECT_NEAR(ToneOffsetHz(i, q, rate), kToneHz - reached, 20.0);
}

TEST_F(SoapyModule, ALostPacketIsAnOverflowAndTheStreamGoesOn) {
  ASSERT_NE(device_, nullptr);
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(device_->activateStream(stream), 0);
  std::vector<int> i, q;
  ReadCs16(stream, 1, &i, &q);
  // The pipe and the receiver's queue hold about 1 s of samples: a reader
  // that sleeps 2 s loses some, and must be told.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  i.clear();
  q.clear();
  const int overflows = ReadCs16(stream, 400, &i, &q);
  device_->deactivateStream(stream);
  device_->closeStream(stream);
  EXPECT_GE(overflows, 1);
  EXPECT_EQ(i.size(), 400u * kPacketPairs);  // the packets after the gap still arrive
}

TEST_F(SoapyModule, RefusalsNameWhatIsWrong) {
  ASSERT_NE(device_, nullptr);
  EXPECT_THROW(device_->setFrequency(SOAPY_SDR_RX, 0, 5e9), std::runtime_error);
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16), std::runtime_error);
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS8), std::runtime_error);
  EXPECT_THROW(device_->setGain(SOAPY_SDR_RX, 0, "LNA", 3), std::runtime_error);
  EXPECT_THROW(SoapySDR::Device::make("driver=kvapi,serial=99999999"), std::runtime_error);
  // The receiver stays usable after a refused frequency.
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  EXPECT_NEAR(device_->getFrequency(SOAPY_SDR_RX, 0), kTunedHz, 1000.0);  // the LO lands on its raster
}

// A setting takes the values and names its info publishes, in any case, and
// refuses anything else with the accepted ones, changing nothing.
TEST_F(SoapyModule, SettingsTakeTheirPublishedValuesAndNamesOnly) {
  ASSERT_NE(device_, nullptr);
  struct Case {
    const char* key;
    const char* value;
    const char* reads;  // nullptr: refused
  };
  const Case cases[] = {
      {"sensitivity", "2", "2"},        {"sensitivity", "raised", "2"},
      {"sensitivity", "Reduced", "0"},  {"sensitivity", "nominal", "1"},
      {"sensitivity", "rasied", nullptr}, {"sensitivity", "3", nullptr},
      {"sensitivity", "", nullptr},     {"clock_family", "1", "1"},
      {"clock_family", "486.111 kHz", "0"}, {"clock_family", "2", nullptr},
      {"clock_family", "fast", nullptr}, {"external_reference", "maybe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const std::string before = device_->readSetting(c.key);
    if (c.reads == nullptr) {
      try {
        device_->writeSetting(c.key, c.value);
        ADD_FAILURE() << "taken";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("takes"), std::string::npos) << e.what();
      }
      EXPECT_EQ(device_->readSetting(c.key), before);
    } else {
      device_->writeSetting(c.key, c.value);
      EXPECT_EQ(device_->readSetting(c.key), c.reads);
    }
  }
  device_->writeSetting("sensitivity", "1");
  device_->writeSetting("clock_family", "0");
}

// The stream is centred on the frequency asked for, not on the LO's grid:
// the tone lands at its offset from the asked centre within 1 Hz, in both
// formats, with the spectrum of clock family 1 turned the right way first,
// and with a baseband shift the client chose.
TEST_F(SoapyModule, FineTuningCentresTheStreamOnTheAskedFrequency) {
  ASSERT_NE(device_, nullptr);
  struct Case {
    const char* family;
    const char* format;
    double basebandHz;  // NAN: the overall tuning alone
  };
  const Case cases[] = {
      {"0", SOAPY_SDR_CS16, NAN},
      {"0", SOAPY_SDR_CF32, NAN},
      {"1", SOAPY_SDR_CS16, NAN},
      {"1", SOAPY_SDR_CF32, NAN},
      {"0", SOAPY_SDR_CF32, 2500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("family ") + c.family + ", " + c.format + ", BB " +
                 std::to_string(c.basebandHz));
    device_->writeSetting("clock_family", c.family);
    device_->setFrequency(SOAPY_SDR_RX, 0, kFineTunedHz);
    const double lo = device_->getFrequency(SOAPY_SDR_RX, 0, "RF");
    ASSERT_GT(std::fabs(kFineTunedHz - lo), 1.0) << "the grid leaves no offset to take away";
    EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0), kFineTunedHz);
    EXPECT_NEAR(device_->getFrequency(SOAPY_SDR_RX, 0, "BB"), kFineTunedHz - lo, 1e-6);
    if (!std::isnan(c.basebandHz)) {
      device_->setFrequency(SOAPY_SDR_RX, 0, "BB", c.basebandHz);
      EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0, "BB"), c.basebandHz);
      EXPECT_NEAR(device_->getFrequency(SOAPY_SDR_RX, 0), lo + c.basebandHz, 1e-6);
    }
    const double centre = device_->getFrequency(SOAPY_SDR_RX, 0);
    const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
    SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, c.format);
    ASSERT_EQ(device_->activateStream(stream), 0);
    std::vector<int> i, q;
    if (std::string(c.format) == SOAPY_SDR_CS16) {
      ReadCs16(stream, 8, &i, &q);
    } else {
      // Scaled to integers for the same estimate.
      for (const std::complex<float>& pair : ReadCf32(stream, 8)) {
        i.push_back(static_cast<int>(std::lround(pair.real() * kFullScale)));
        q.push_back(static_cast<int>(std::lround(pair.imag() * kFullScale)));
      }
    }
    device_->deactivateStream(stream);
    device_->closeStream(stream);
    ASSERT_EQ(i.size(), 8u * kPacketPairs);
    EXPECT_NEAR(ToneOffsetHz(i, q, rate), kFineToneHz - centre, 1.0);
  }
  device_->writeSetting("clock_family", "0");
}

TEST_F(SoapyModule, FrequencyComponentsFollowTheConvention) {
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->listFrequencies(SOAPY_SDR_RX, 0), (std::vector<std::string>{"RF", "BB"}));
  const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
  const SoapySDR::RangeList bb = device_->getFrequencyRange(SOAPY_SDR_RX, 0, "BB");
  ASSERT_EQ(bb.size(), 1u);
  EXPECT_DOUBLE_EQ(bb[0].minimum(), -rate / 2);
  EXPECT_DOUBLE_EQ(bb[0].maximum(), rate / 2);

  device_->setFrequency(SOAPY_SDR_RX, 0, kFineTunedHz);
  device_->setFrequency(SOAPY_SDR_RX, 0, "BB", -1000.0);
  // Tuning the LO alone keeps the shift, and the centre is their sum.
  device_->setFrequency(SOAPY_SDR_RX, 0, "RF", kTunedHz);
  const double lo = device_->getFrequency(SOAPY_SDR_RX, 0, "RF");
  EXPECT_NEAR(lo, kTunedHz, 1000.0);
  EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0, "BB"), -1000.0);
  EXPECT_DOUBLE_EQ(device_->getFrequency(SOAPY_SDR_RX, 0), lo - 1000.0);

  // Refusals leave the tuning as it was.
  EXPECT_THROW(device_->setFrequency(SOAPY_SDR_RX, 0, "BB", rate / 2), std::runtime_error);
  EXPECT_THROW(device_->setFrequency(SOAPY_SDR_RX, 0, "BB", NAN), std::runtime_error);
  EXPECT_THROW(device_->setFrequency(SOAPY_SDR_RX, 0, "IF", 1e6), std::runtime_error);
  EXPECT_THROW(device_->getFrequency(SOAPY_SDR_RX, 0, "IF"), std::runtime_error);
  EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0, "BB"), -1000.0);

  // An overall tuning takes the shift over again.
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0), kTunedHz);
  EXPECT_NEAR(device_->getFrequency(SOAPY_SDR_RX, 0, "RF") +
                  device_->getFrequency(SOAPY_SDR_RX, 0, "BB"),
              kTunedHz, 1e-6);
}

// GNU Radio checks a rate against the ranges before it asks for it, and asks
// for the rounded figure.
TEST_F(SoapyModule, RoundedRatesAreTakenAndReportedExactly) {
  ASSERT_NE(device_, nullptr);
  bool inRange = false;
  for (const SoapySDR::Range& range : device_->getSampleRateRange(SOAPY_SDR_RX, 0))
    inRange = inRange || (range.minimum() <= 486111.0 && 486111.0 <= range.maximum());
  EXPECT_TRUE(inRange);
  device_->setSampleRate(SOAPY_SDR_RX, 0, 121528.0);
  EXPECT_DOUBLE_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), SampleClockHz(0) / 4);
  try {
    device_->setSampleRate(SOAPY_SDR_RX, 0, 400000.0);
    ADD_FAILURE() << "400 kHz was taken";
  } catch (const std::runtime_error& refusal) {
    EXPECT_NE(std::string(refusal.what()).find("486111.111"), std::string::npos) << refusal.what();
  }
  EXPECT_DOUBLE_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), SampleClockHz(0) / 4);
  device_->setSampleRate(SOAPY_SDR_RX, 0, 486111.0);
  EXPECT_DOUBLE_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), SampleClockHz(0));
}

// The ring read through the direct buffer calls, then through readStream in
// pieces that do not divide a packet: every buffer and piece is stamped with
// the time of its first sample, counted from the activation at the stream's
// rate, so the stamps advance by exactly the samples handed out.
TEST_F(SoapyModule, DirectBuffersAndPiecesCarryTheTimeOfTheirFirstSample) {
  ASSERT_NE(device_, nullptr);
  device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
  // A packet is 34 ms here, so the ring holds half a second: a busy machine
  // does not overflow it while the test reads.
  device_->setSampleRate(SOAPY_SDR_RX, 0, SampleRateHz(0, 4));
  const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
  SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  const size_t buffers = device_->getNumDirectAccessBuffers(stream);
  ASSERT_GT(buffers, 1u);
  ASSERT_EQ(device_->activateStream(stream), 0);

  long long pairs = 0;
  std::vector<size_t> handles;
  for (int k = 0; k < 4; ++k) {
    size_t handle = buffers;
    const void* buffs[1] = {nullptr};
    int flags = 0;
    long long timeNs = -1;
    const int n = device_->acquireReadBuffer(stream, handle, buffs, flags, timeNs, 1000000);
    ASSERT_EQ(n, kPacketPairs);
    ASSERT_LT(handle, buffers);
    void* addrs[1] = {nullptr};
    ASSERT_EQ(device_->getDirectAccessBufferAddrs(stream, handle, addrs), 0);
    EXPECT_EQ(addrs[0], buffs[0]);
    EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    EXPECT_EQ(timeNs, SoapySDR::ticksToTimeNs(pairs, rate)) << "buffer " << k;
    const auto* samples = static_cast<const std::int16_t*>(buffs[0]);
    EXPECT_TRUE(std::any_of(samples, samples + 2 * kPacketPairs,
                            [](std::int16_t v) { return v != 0; }));
    handles.push_back(handle);
    pairs += n;
  }
  // Held buffers are distinct; released out of order, they all come back.
  EXPECT_EQ(std::set<size_t>(handles.begin(), handles.end()).size(), handles.size());
  device_->releaseReadBuffer(stream, handles[1]);
  device_->releaseReadBuffer(stream, handles[0]);
  device_->releaseReadBuffer(stream, handles[3]);
  device_->releaseReadBuffer(stream, handles[2]);

  std::vector<std::int16_t> piece(2 * 1000);
  while (pairs < 8 * kPacketPairs) {
    void* buffs[] = {piece.data()};
    int flags = 0;
    long long timeNs = -1;
    const int n = device_->readStream(stream, buffs, 1000, flags, timeNs, 1000000);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    ASSERT_EQ(timeNs, SoapySDR::ticksToTimeNs(pairs, rate)) << "after " << pairs << " pairs";
    // A piece ends at a packet's end or at the client's size, never beyond.
    EXPECT_EQ((pairs % kPacketPairs + n) % kPacketPairs == 0, !(flags & SOAPY_SDR_MORE_FRAGMENTS));
    pairs += n;
  }
  device_->deactivateStream(stream);
  device_->closeStream(stream);
  device_->setSampleRate(SOAPY_SDR_RX, 0, SampleRateHz(0, 1));
}

// Samples lost between two buffers are an overflow (SOAPY_SDR_END_ABRUPT)
// said once, before the buffer after the gap, whose time stamp shows the
// gap: a client that did not read while the ring filled loses whole packets,
// a retune loses what passed while the receiver was set.
TEST_F(SoapyModule, AGapIsAnOverflowAndTheTimeStampsShowIt) {
  ASSERT_NE(device_, nullptr);
  constexpr long kReadUs = 1000000;
  struct Case {
    const char* cause;
    bool retune;  // else the client sleeps while the ring fills
  };
  const Case cases[] = {{"the client fell behind", false}, {"a retune", true}};
  device_->setSampleRate(SOAPY_SDR_RX, 0, SampleRateHz(0, 4));
  const double rate = device_->getSampleRate(SOAPY_SDR_RX, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz);
    SoapySDR::Stream* stream = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
    const size_t buffers = device_->getNumDirectAccessBuffers(stream);
    ASSERT_EQ(device_->activateStream(stream), 0);
    const auto activated = std::chrono::steady_clock::now();
    std::vector<std::int16_t> buffer(2 * kPacketPairs);
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long timeNs = 0;
    const auto read = [&] {
      return device_->readStream(stream, buffs, kPacketPairs, flags, timeNs, kReadUs);
    };
    ASSERT_EQ(read(), kPacketPairs);
    long long pairs = kPacketPairs;
    long long gapAfterNs = 0;  // the host's time since activation when the gap began
    if (c.retune) {
      gapAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - activated).count();
      device_->setFrequency(SOAPY_SDR_RX, 0, kTunedHz + 10e3);
    } else {
      // Three times what the ring holds.
      const double ringSeconds = static_cast<double>(buffers) * kPacketPairs / rate;
      std::this_thread::sleep_for(std::chrono::duration<double>(3.0 * ringSeconds));
    }
    // What the ring held before the gap continues without one.
    int result = 0;
    for (size_t k = 0; k <= buffers; ++k) {
      result = read();
      if (result != kPacketPairs) break;
      ASSERT_EQ(timeNs, SoapySDR::ticksToTimeNs(pairs, rate));
      pairs += result;
    }
    EXPECT_EQ(result, SOAPY_SDR_OVERFLOW);
    EXPECT_EQ(flags, SOAPY_SDR_END_ABRUPT);
    if (!c.retune) {
      EXPECT_EQ(pairs, static_cast<long long>(buffers + 1) * kPacketPairs);
    }
    ASSERT_EQ(read(), kPacketPairs);
    EXPECT_GT(timeNs, SoapySDR::ticksToTimeNs(pairs, rate));
    if (c.retune) {
      EXPECT_GE(timeNs, gapAfterNs);
    } else {
      // The packets dropped are counted: the stamp is a whole number of packets on.
      const double seconds = static_cast<double>(timeNs) * 1e-9;
      const long long packets = std::llround(seconds * rate / kPacketPairs);
      EXPECT_EQ(timeNs, SoapySDR::ticksToTimeNs(packets * kPacketPairs, rate));
    }
    // And the stream goes on from there without another.
    const long long after = timeNs;
    ASSERT_EQ(read(), kPacketPairs);
    // (within the nanosecond each stamp is rounded to)
    EXPECT_LE(std::llabs(timeNs - after - SoapySDR::ticksToTimeNs(kPacketPairs, rate)), 1);
    device_->deactivateStream(stream);
    device_->closeStream(stream);
  }
  device_->setSampleRate(SOAPY_SDR_RX, 0, SampleRateHz(0, 1));
}

// What SoapySDR logs while a test listens.
std::mutex logLock;
std::vector<std::pair<SoapySDRLogLevel, std::string>> logged;
void KeepLog(const SoapySDRLogLevel level, const char* message) {
  std::lock_guard<std::mutex> guard(logLock);
  logged.emplace_back(level, message);
}

TEST_F(SoapyModule, NamesAntennaGainAndClockFamilyAsClientsShowThem) {
  ASSERT_NE(device_, nullptr);
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=kvapi");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("label"), device_->getHardwareKey());

  EXPECT_EQ(device_->listAntennas(SOAPY_SDR_RX, 0), (std::vector<std::string>{"RX"}));
  EXPECT_EQ(device_->getAntenna(SOAPY_SDR_RX, 0), "RX");
  EXPECT_NO_THROW(device_->setAntenna(SOAPY_SDR_RX, 0, "RX"));
  EXPECT_THROW(device_->setAntenna(SOAPY_SDR_RX, 0, "TX/RX"), std::runtime_error);

  device_->setGain(SOAPY_SDR_RX, 0, "ATT", 3.0);  // above the top: clamped to 0
  const double att = device_->getGain(SOAPY_SDR_RX, 0, "ATT");
  EXPECT_EQ(att, 0.0);
  EXPECT_FALSE(std::signbit(att)) << "reads back as -0";
  device_->setGain(SOAPY_SDR_RX, 0, "ATT", -10.0);

  // Each change of family tells the new rate at notice level or above.
  SoapySDR::registerLogHandler(&KeepLog);
  device_->writeSetting("clock_family", "1");
  device_->writeSetting("clock_family", "1");  // no change: nothing to tell
  device_->writeSetting("clock_family", "0");
  SoapySDR::registerLogHandler(nullptr);
  std::vector<std::string> told;
  {
    std::lock_guard<std::mutex> guard(logLock);
    for (const auto& [level, message] : logged)
      if (level <= SOAPY_SDR_NOTICE) told.push_back(message);
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("468750.000"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("486111.111"), std::string::npos) << told[1];
}

}  // namespace
}  // namespace kv::soapy

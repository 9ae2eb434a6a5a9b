// The host layer's policy on the virtual receiver of the default scene:
// captures, channel power, the measurement receiver, streams, sweeps and the
// generator sweep, each checked against the scene's signals and, where it
// shows the policy, against the commands the receiver was sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kv_host.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

constexpr char kSerial[] = "10000001";
constexpr char kStalledSerial[] = "10000009";
// The default scene's signals.
constexpr double kToneHz = 100.3e6, kToneDbm = -30.0;
constexpr double kHighToneHz = 1.2e9, kHighToneDbm = -65.0;
constexpr double kFmHz = 433.92e6, kFmDbm = -50.0, kFmDeviationHz = 5000, kFmRateHz = 1000;
constexpr double kAmHz = 7.1e6, kAmDepthPercent = 50, kAmRateHz = 1000;
constexpr double kLevelToleranceDb = 0.5;
// Well within the errors the host corrects: the LO's step (kHz) and the
// reference's error on the IF (8.6 Hz at the default scene's 0.8 ppm).
constexpr double kToneToleranceHz = 5.0;
constexpr std::size_t kMessageSize = 512;
// A receiver whose data stop half a second after its first data request.
constexpr char kStalledScene[] = R"({ "receivers": [ { "serial": "10000009" } ],
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 } ], "faults": { "stall_after_ms": 500 } })";

// A receiver that leaves the bus a moment after its first data request.
constexpr char kUnpluggedSerial[] = "10000008";
constexpr int kUnplugAfterMs = 300;
constexpr char kUnpluggedScene[] = R"({ "receivers": [ { "serial": "10000008" } ],
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 } ], "faults": { "unplug_after_ms": 300 } })";

std::string TracePath() { return kv::test::RuntimeDir() + "/trace.txt"; }

// The receiver's setting in force at a data request, as the trace shows it:
// the divider chain code of the last 'D' (4 the direct band, 0 to 3 the
// divided one), the clock family of the last 'C' 8 + m, the IF path of the last 'F'.
struct Setting {
  int chain = -1, family = -1, ifPath = -1;
  int band() const { return chain == 4 ? 1 : chain >= 0 ? 0 : -1; }
};
struct DataRequest {
  int letter;  // 'S' capture, 'T' stream, 'N' LO steps
  Setting setting;
};

// The commands `serial` received, as bytes; those it ignored are left out.
std::vector<std::vector<int>> CommandsOf(const std::string& serial) {
  std::vector<std::vector<int>> commands;
  for (const std::string& line : kv::test::TraceReader(TracePath()).Commands(serial)) {
    std::istringstream words(line);
    std::vector<int> bytes;
    for (std::string hex; words >> hex;) {
      if (hex == "?") break;
      bytes.push_back(std::stoi(hex, nullptr, 16));
    }
    if (!bytes.empty()) commands.push_back(bytes);
  }
  return commands;
}

// The data requests after the first `from` commands of `serial`, each with the
// setting in force when it was sent.
std::vector<DataRequest> DataRequests(std::size_t from, const std::string& serial = kSerial) {
  const std::vector<std::vector<int>> commands = CommandsOf(serial);
  std::vector<DataRequest> requests;
  Setting now;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const std::vector<int>& c = commands[k];
    if (c[0] == 'D' && c.size() > 1) now.chain = c[1];
    if (c[0] == 'C' && c.size() > 1 && (c[1] == 8 || c[1] == 9)) now.family = c[1] - 8;
    if (c[0] == 'F' && c.size() > 1) now.ifPath = c[1];
    if (k >= from && (c[0] == 'S' || c[0] == 'T' || c[0] == 'N')) requests.push_back({c[0], now});
  }
  return requests;
}

std::size_t CommandCount(const std::string& serial = kSerial) { return CommandsOf(serial).size(); }

// The frequency of the strongest tone of interleaved samples, Hz (positive
// above the centre): a coarse figure from the mean phase step (tens of Hz
// off at the receiver's noise), then the slope of the phase of blocks of the
// samples turned back by it, which averages the noise out.
double ToneHz(const float* iq, std::size_t pairs, double rateHz) {
  std::complex<double> steps = 0;
  for (std::size_t k = 1; k < pairs; ++k) {
    steps += std::complex<double>(iq[2 * k], iq[2 * k + 1]) *
             std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
  }
  const double coarseHz = std::arg(steps) / (2 * M_PI) * rateHz;
  constexpr std::size_t kBlock = 1024;
  const std::size_t blocks = pairs / kBlock;
  std::vector<double> phase(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::complex<double> sum = 0;
    for (std::size_t k = b * kBlock; k < (b + 1) * kBlock; ++k) {
      const double turn = -2 * M_PI * coarseHz * static_cast<double>(k) / rateHz;
      sum += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::polar(1.0, turn);
    }
    phase[b] = std::arg(sum);
    if (b > 0) phase[b] = phase[b - 1] + std::remainder(phase[b] - phase[b - 1], 2 * M_PI);
  }
  // Least-squares slope of phase over block index.
  double meanB = (static_cast<double>(blocks) - 1) / 2, meanP = 0;
  for (double p : phase) meanP += p / static_cast<double>(blocks);
  double num = 0, den = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    num += (static_cast<double>(b) - meanB) * (phase[b] - meanP);
    den += (static_cast<double>(b) - meanB) * (static_cast<double>(b) - meanB);
  }
  return coarseHz + num / den / (2 * M_PI) * rateHz / kBlock;
}

double LevelDbm(const float* iq, std::size_t pairs, double correctionDb) {
  double power = 0;
  for (std::size_t k = 0; k < 2 * pairs; ++k) power += static_cast<double>(iq[k]) * iq[k];
  return 10 * std::log10(power / static_cast<double>(pairs)) + correctionDb;
}

// Points this process at another scene for its lifetime: a receiver started
// meanwhile is of that scene, and the bus this process lists is that scene's.
class SceneForTest {
 public:
  SceneForTest(const char* json, const char* name) : usual_(getenv("KV_SIM_SCENE")) {
    const std::string path = kv::test::RuntimeDir() + "/" + name;
    std::ofstream(path) << json;
    setenv("KV_SIM_SCENE", path.c_str(), 1);
  }
  ~SceneForTest() { setenv("KV_SIM_SCENE", usual_.c_str(), 1); }

 private:
  std::string usual_;
};

class HostPolicy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (record_ >= 0) return;
    setenv("XDG_CACHE_HOME", (kv::test::RuntimeDir() + "/cache").c_str(), 1);
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
    kv::test::UseScene(kv::test::ReadText(std::string(KV_SCENES_DIR) + "/default.json"));
    record_ = OpenReceiver(kSerial);
  }
  static int OpenReceiver(const char* serial) {
    KvHostOpened opened{};
    char message[kMessageSize] = {};
    const int result = KvHost_Open(serial, 0, &opened, message, sizeof message);
    EXPECT_EQ(result, KVHOST_OK) << message;
    return result == KVHOST_OK ? opened.record : -1;
  }
  void SetUp() override { ASSERT_GE(record_, 0); }
  static int record_;
};
int HostPolicy::record_ = -1;

// ---- The plan on the receiver --------------------------------------------------

// At every edge the front ends disagreed on, the library takes both LOs of a
// slow-sweep step (image rejection on) and the capture's LO in the band the
// plan chose: no refusal, so no fallback is needed; and the trace shows that band.
TEST_F(HostPolicy, EveryEdgeIsReachedInItsBand) {
  constexpr double kIf = KVHOST_IF_PATH0_FAMILY0_HZ;
  const double edges[] = {20e3,  6e6,   20.5e6, 27e6,  150e6 - kIf - 200e3, 150e6 - kIf + 1,
                          199e6, 200e6, 220e6,  240e6, 250e6,  264e6,       275e6,
                          4.3998e9};
  for (const double low : edges) {
    SCOPED_TRACE(std::to_string(low / 1e6) + " MHz");
    const KvHostSweepSettings step{low, low + 150e3, 0, KVHOST_SWEEP_FFT_SIZE,
                                   KVHOST_SWEEP_BLOCKS, 1, nullptr};
    KvHostTunePlan plan{};
    ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_SLOW_SWEEP, low, low + 150e3, 0, nullptr, &plan, nullptr, 0),
              KVHOST_OK);
    const std::size_t from = CommandCount();
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_Sweep(record_, &step, nullptr, 0, nullptr, nullptr, nullptr, message,
                           sizeof message),
              KVHOST_OK)
        << message;
    const std::vector<DataRequest> requests = DataRequests(from);
    ASSERT_GE(requests.size(), 2u);  // the high-side and the low-side capture
    for (const DataRequest& r : requests) EXPECT_EQ(r.setting.band(), plan.mixer_band);

    KvHostTunePlan capture{};
    ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_CAPTURE, low, low, 0, nullptr, &capture, nullptr, 0),
              KVHOST_OK);
    ASSERT_EQ(KvHost_Tune(record_, &capture, message, sizeof message), KVHOST_OK) << message;
    EXPECT_NEAR(capture.reached_hz, low, 6e3);
    EXPECT_DOUBLE_EQ(capture.shift_hz, low - capture.reached_hz);
    EXPECT_DOUBLE_EQ(capture.centre_correction_hz, KvHost_CentreCorrection(record_, 0, 0));
    EXPECT_NEAR(capture.sample_rate_hz, KVHOST_SAMPLE_CLOCK_FAMILY0_HZ, 1.0);
  }
}

// ---- Captures, channel power, measurements ------------------------------------

struct CaptureCase {
  const char* name;
  double askedHz;
  double toneHz, toneDbm;
  int band;
};

TEST_F(HostPolicy, CaptureIsUprightCentredAndCalibrated) {
  const CaptureCase cases[] = {
      {"divided band", kToneHz - 20e3, kToneHz, kToneDbm, 0},
      {"direct band", kHighToneHz + 30e3, kHighToneHz, kHighToneDbm, 1},
  };
  constexpr int kPairs = 65536;
  std::vector<float> iq(2 * kPairs);
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = CommandCount();
    KvHostCapture capture{};
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_CaptureFloat(record_, c.askedHz, nullptr, 0, iq.data(), kPairs, &capture,
                                  message, sizeof message),
              KVHOST_OK)
        << message;
    EXPECT_EQ(capture.centre_hz, c.askedHz);
    EXPECT_NEAR(capture.sample_rate_hz, KVHOST_SAMPLE_CLOCK_FAMILY0_HZ, 1.0);
    EXPECT_NEAR(ToneHz(iq.data(), kPairs, capture.sample_rate_hz), c.toneHz - c.askedHz,
                kToneToleranceHz);
    EXPECT_NEAR(LevelDbm(iq.data(), kPairs, capture.level_correction_db), c.toneDbm,
                kLevelToleranceDb);
    const std::vector<DataRequest> requests = DataRequests(from);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].letter, 'S');
    EXPECT_EQ(requests[0].setting.band(), c.band);
    EXPECT_EQ(requests[0].setting.family, 0);
    EXPECT_EQ(requests[0].setting.ifPath, 0);
  }
}

// Without the shift the samples are centred where the LO went, and say so.
TEST_F(HostPolicy, CaptureAtTheLoCentreNamesIt) {
  constexpr int kPairs = 16384;
  std::vector<float> iq(2 * kPairs);
  KvHostCapture capture{};
  ASSERT_EQ(KvHost_CaptureFloat(record_, kToneHz - 20e3, nullptr, KVHOST_LO_CENTRE, iq.data(),
                                kPairs, &capture, nullptr, 0),
            KVHOST_OK);
  EXPECT_EQ(capture.centre_hz, capture.reached_hz);
  EXPECT_NEAR(ToneHz(iq.data(), kPairs, capture.sample_rate_hz), kToneHz - capture.reached_hz,
              kToneToleranceHz);
  // The int form carries the same samples in the raw scale.
  std::vector<int> i(kPairs), q(kPairs);
  KvHostCapture again{};
  ASSERT_EQ(KvHost_CaptureInt(record_, kToneHz - 20e3, nullptr, 0, i.data(), q.data(), kPairs,
                              &again, nullptr, 0),
            KVHOST_OK);
  for (int k = 0; k < kPairs; ++k) {
    iq[2 * k] = static_cast<float>(i[k] / KVHOST_FULL_SCALE);
    iq[2 * k + 1] = static_cast<float>(q[k] / KVHOST_FULL_SCALE);
  }
  EXPECT_NEAR(ToneHz(iq.data(), kPairs, again.sample_rate_hz), 20e3, kToneToleranceHz);
}

TEST_F(HostPolicy, ChannelPowerReadsTheScene) {
  const struct {
    double hz, dbm;
  } cases[] = {{kToneHz, kToneDbm}, {kFmHz, kFmDbm}, {kHighToneHz, kHighToneDbm}};
  for (const auto& c : cases) {
    double dbm = 0;
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_ChannelPower(record_, c.hz, nullptr, 0, &dbm, message, sizeof message),
              KVHOST_OK)
        << message;
    EXPECT_NEAR(dbm, c.dbm, kLevelToleranceDb) << c.hz;
  }
}

TEST_F(HostPolicy, CapturesRefuseWhatTheReceiverCannotDo) {
  std::vector<float> iq(2 * 1024);
  double dbm = 0;
  char message[kMessageSize] = {};
  EXPECT_EQ(KvHost_CaptureFloat(record_, kToneHz, nullptr, 0, iq.data(), 1000, nullptr, message,
                                sizeof message),
            KVHOST_ARGUMENT);
  EXPECT_NE(std::strstr(message, "multiple of 512"), nullptr) << message;
  EXPECT_EQ(KvHost_CaptureFloat(record_, 5e9, nullptr, 0, iq.data(), 512, nullptr, message,
                                sizeof message),
            KVHOST_ARGUMENT);
  EXPECT_NE(std::strstr(message, "outside the receiver's range"), nullptr) << message;
  EXPECT_EQ(KvHost_ChannelPower(record_, kToneHz, nullptr, 0, nullptr, message, sizeof message),
            KVHOST_ARGUMENT);
  // A record nobody started: its link is not open.
  EXPECT_EQ(KvHost_ChannelPower(6, kToneHz, nullptr, 0, &dbm, message, sizeof message),
            KVHOST_GONE);
  EXPECT_NE(std::strstr(message, "library result 105"), nullptr) << message;
}

struct MeasureCase {
  const char* name;
  double askedHz;
  double lowpassHz;
  double carrierHz;
  double fmPeakHz, fmRmsHz, fmAudioHz;  // 0: not checked; a negative peak: the peaks are
                                        // not checked alone (the receiver's noise dominates
                                        // them), only that they lie about the carrier
  double amPeakPercent, amAudioHz;      // 0: not checked
  double powerDbm;
};

// The figures are the carrier's own modulation, taken about the carrier,
// even when the centre asked lies beside it and without the low-pass.
TEST_F(HostPolicy, MeasurementIsAboutTheCarrier) {
  const double fmRms = kFmDeviationHz / std::sqrt(2.0);
  const MeasureCase cases[] = {
      {"FM, low-pass", kFmHz, KVHOST_MEASURE_LOWPASS_HZ, kFmHz, kFmDeviationHz, fmRms, kFmRateHz,
       0, 0, kFmDbm},
      {"FM 2 kHz beside, low-pass", kFmHz + 2e3, KVHOST_MEASURE_LOWPASS_HZ, kFmHz, kFmDeviationHz,
       fmRms, kFmRateHz, 0, 0, kFmDbm},
      // The receiver's noise across its whole band adds some 1.7 kHz rms here;
      // the carrier's 2.7 kHz offset from the LO's centre, left in, would add
      // far more.
      {"FM 2 kHz beside, no low-pass", kFmHz + 2e3, 0, kFmHz, -1, fmRms * 1.1, 0, 0, 0, kFmDbm},
      // AM at 50 % carries 1 + 0.5^2 / 2 times the carrier's power.
      {"AM, low-pass", kAmHz, KVHOST_MEASURE_LOWPASS_HZ, kAmHz, 0, 0, 0, kAmDepthPercent,
       kAmRateHz, -40.0 + 10 * std::log10(1.125)},
  };
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(c.name);
    KvHostMeasurement m{};
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_Measure(record_, c.askedHz, nullptr, c.lowpassHz, 0, &m, message,
                             sizeof message),
              KVHOST_OK)
        << message;
    EXPECT_NEAR(m.carrier_hz, c.carrierHz, 30.0);
    EXPECT_NEAR(m.channel_power_dbm, c.powerDbm, kLevelToleranceDb);
    EXPECT_EQ(m.lowpass_hz, c.lowpassHz);
    if (c.fmPeakHz > 0) {
      EXPECT_NEAR(m.fm_peak_pos_hz, c.fmPeakHz, 0.1 * c.fmPeakHz);
      EXPECT_NEAR(m.fm_peak_neg_hz, -c.fmPeakHz, 0.1 * c.fmPeakHz);
    } else if (c.fmPeakHz < 0) {
      // Noise peaks of either sign differ by up to a kHz or so; an offset left
      // in would move both by 2.7 kHz.
      EXPECT_NEAR((m.fm_peak_pos_hz + m.fm_peak_neg_hz) / 2, 0.0, 0.3 * kFmDeviationHz);
    }
    if (c.fmRmsHz > 0) {
      EXPECT_NEAR(m.fm_rms_hz, c.fmRmsHz, 0.1 * c.fmRmsHz);
    }
    if (c.fmAudioHz > 0) {
      EXPECT_NEAR(m.fm_audio_hz, c.fmAudioHz, 20.0);
    }
    if (c.amPeakPercent > 0) {
      EXPECT_NEAR(m.am_peak_pos_percent, c.amPeakPercent, 3.0);
      EXPECT_NEAR(m.am_peak_neg_percent, c.amPeakPercent, 3.0);
      EXPECT_NEAR(m.am_audio_hz, c.amAudioHz, 20.0);
    }
  }
  KvHostMeasurement m{};
  EXPECT_EQ(KvHost_Measure(record_, kFmHz, nullptr, 300e3, 0, &m, nullptr, 0), KVHOST_ARGUMENT);
}

// Two threads measuring at once take their turns: each reads its own signal
// at its level, where calls that overlapped in the library would mix their
// captures up.
TEST_F(HostPolicy, TwoThreadsMeasureInTurn) {
  constexpr int kRounds = 12;
  const struct {
    double hz, dbm;
  } signals[] = {{kToneHz, kToneDbm}, {kHighToneHz, kHighToneDbm}};
  std::vector<double> read[2];
  std::vector<int> results[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        double dbm = 0;
        results[t].push_back(
            KvHost_ChannelPower(record_, signals[t].hz, nullptr, 0, &dbm, nullptr, 0));
        read[t].push_back(dbm);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(read[t].size(), static_cast<std::size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_EQ(results[t][r], KVHOST_OK) << t << " " << r;
      EXPECT_NEAR(read[t][r], signals[t].dbm, kLevelToleranceDb) << t << " " << r;
    }
  }
}

// A receiver unplugged after its first capture: the next one finds it gone.
TEST_F(HostPolicy, AnUnpluggedReceiverIsSaidToHaveGone) {
  // This process lists the bus of that receiver's scene while the test runs.
  const SceneForTest only(kUnpluggedScene, "unplugged.json");
  const int unplugged = OpenReceiver(kUnpluggedSerial);
  ASSERT_GE(unplugged, 0);
  double dbm = 0;
  char message[kMessageSize] = {};
  ASSERT_EQ(KvHost_ChannelPower(unplugged, kToneHz, nullptr, 0, &dbm, message, sizeof message),
            KVHOST_OK)
      << message;
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kUnplugAfterMs));
  EXPECT_EQ(KvHost_ChannelPower(unplugged, kToneHz, nullptr, 0, &dbm, message, sizeof message),
            KVHOST_GONE);
  // Its helper process has ended with it: the reason names the closed link.
  EXPECT_NE(std::strstr(message, "library result 105"), nullptr) << message;
  KvHost_Close(unplugged);
}

// ---- Streams -------------------------------------------------------------------

constexpr int kPacket = KVHOST_STREAM_PACKET_PAIRS;
constexpr int kReadBoundMs = 3000;

// Owns a stream for a test, freed whatever the test's outcome.
struct StreamHolder {
  KvHostStream* stream = nullptr;
  ~StreamHolder() { KvHost_StreamFree(stream); }
};

// Reads `packets` packets into `iq` (room for them all); the packets' places into `places`.
int ReadPackets(KvHostStream* stream, int packets, std::vector<float>* iq,
                std::vector<KvHostPacket>* places) {
  iq->assign(static_cast<std::size_t>(2 * kPacket * packets), 0.0f);
  places->assign(static_cast<std::size_t>(packets), KvHostPacket{});
  for (int p = 0; p < packets; ++p) {
    const int result = KvHost_StreamReadFloat(stream, iq->data() + 2 * kPacket * p,
                                              &(*places)[static_cast<std::size_t>(p)], kReadBoundMs);
    if (result != KVHOST_OK) return result;
  }
  return KVHOST_OK;
}

struct StreamCase {
  const char* name;
  double rateHz;
  int family, decimation;
};

// In either clock family (whose raw samples are upright in one and inverted
// in the other) the stream's tone lies where the scene puts it, at its level,
// and the packets follow each other without a gap.
TEST_F(HostPolicy, StreamIsUprightCentredAndCalibrated) {
  const StreamCase cases[] = {
      {"the default rate", 0, 0, 1},
      {"clock family 1, decimation 2", KVHOST_SAMPLE_CLOCK_FAMILY1_HZ / 2, 1, 2},
  };
  constexpr int kPackets = 16;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = CommandCount();
    StreamHolder held;
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_StreamOpen(record_, kToneHz - 20e3, c.rateHz, nullptr, 0, &held.stream,
                                message, sizeof message),
              KVHOST_OK)
        << message;
    KvHostTunePlan plan{};
    ASSERT_EQ(KvHost_StreamPlan(held.stream, &plan), KVHOST_OK);
    EXPECT_EQ(plan.clock_family, c.family);
    EXPECT_EQ(plan.decimation, c.decimation);
    EXPECT_EQ(plan.inverted, c.family == 1 ? 1 : 0);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(KvHost_StreamStart(held.stream, message, sizeof message), KVHOST_OK) << message;
    std::vector<float> iq;
    std::vector<KvHostPacket> places;
    ASSERT_EQ(ReadPackets(held.stream, 1, &iq, &places), KVHOST_OK);
    std::printf("first packet %.0f ms after the start was asked for\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                    .count());
    ASSERT_EQ(ReadPackets(held.stream, kPackets, &iq, &places), KVHOST_OK);
    for (int p = 0; p < kPackets; ++p) {
      EXPECT_EQ(places[p].gap, 0) << p;
      EXPECT_EQ(places[p].first_pair, static_cast<unsigned long long>((p + 1) * kPacket)) << p;
    }
    EXPECT_NEAR(ToneHz(iq.data(), kPackets * kPacket, plan.sample_rate_hz), 20e3,
                kToneToleranceHz);
    EXPECT_NEAR(LevelDbm(iq.data(), kPackets * kPacket, plan.level_correction_db), kToneDbm,
                kLevelToleranceDb);
    const std::vector<DataRequest> requests = DataRequests(from);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().letter, 'T');
    EXPECT_EQ(requests.back().setting.family, c.family);
    EXPECT_EQ(requests.back().setting.ifPath, 0);
    EXPECT_EQ(requests.back().setting.band(), 0);
  }
}

// A stream keeps its record to itself while it runs, sets the receiver back
// when a measurement came between its stop and its start, and retunes in place.
TEST_F(HostPolicy, StreamKeepsItsRecordAndItsSetting) {
  StreamHolder held;
  char message[kMessageSize] = {};
  ASSERT_EQ(KvHost_StreamOpen(record_, kToneHz - 20e3, KVHOST_SAMPLE_CLOCK_FAMILY1_HZ, nullptr, 0,
                              &held.stream, message, sizeof message),
            KVHOST_OK)
      << message;
  ASSERT_EQ(KvHost_StreamStart(held.stream, message, sizeof message), KVHOST_OK) << message;
  std::vector<float> iq;
  std::vector<KvHostPacket> places;
  ASSERT_EQ(ReadPackets(held.stream, 1, &iq, &places), KVHOST_OK);
  double dbm = 0;
  EXPECT_EQ(KvHost_ChannelPower(record_, kToneHz, nullptr, 0, &dbm, message, sizeof message),
            KVHOST_ARGUMENT);
  EXPECT_NE(std::strstr(message, "streaming"), nullptr) << message;

  ASSERT_EQ(KvHost_StreamStop(held.stream), KVHOST_OK);
  ASSERT_EQ(KvHost_ChannelPower(record_, kToneHz, nullptr, 0, &dbm, message, sizeof message),
            KVHOST_OK)
      << message;
  const std::size_t from = CommandCount();
  ASSERT_EQ(KvHost_StreamStart(held.stream, message, sizeof message), KVHOST_OK) << message;
  ASSERT_EQ(ReadPackets(held.stream, 5, &iq, &places), KVHOST_OK);
  EXPECT_EQ(places[0].gap, 1);  // a stream started again does not continue the one before
  const std::vector<DataRequest> requests = DataRequests(from);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().setting.family, 1);
  const double rate = KVHOST_SAMPLE_CLOCK_FAMILY1_HZ;
  EXPECT_NEAR(ToneHz(iq.data() + 2 * kPacket, 4 * kPacket, rate), 20e3, kToneToleranceHz);

  ASSERT_EQ(KvHost_StreamSetFrequency(held.stream, kToneHz - 10e3, message, sizeof message),
            KVHOST_OK)
      << message;
  ASSERT_EQ(ReadPackets(held.stream, 5, &iq, &places), KVHOST_OK);
  EXPECT_EQ(places[0].gap, 1);
  EXPECT_NEAR(ToneHz(iq.data() + 2 * kPacket, 4 * kPacket, rate), 10e3, kToneToleranceHz);
}

// A host that falls behind loses samples: the packet after them says how many
// (about), and the stream runs on.
TEST_F(HostPolicy, StreamReportsLostSamplesAsAGap) {
  StreamHolder held;
  char message[kMessageSize] = {};
  ASSERT_EQ(KvHost_StreamOpen(record_, kToneHz, 0, nullptr, 0, &held.stream, message,
                              sizeof message),
            KVHOST_OK)
      << message;
  ASSERT_EQ(KvHost_StreamStart(held.stream, message, sizeof message), KVHOST_OK) << message;
  std::vector<int> i(kPacket), q(kPacket);
  KvHostPacket before{};
  ASSERT_EQ(KvHost_StreamReadInt(held.stream, i.data(), q.data(), &before, kReadBoundMs), KVHOST_OK);
  // More than the receiver's queue and the pipe hold (about a second).
  constexpr double kPauseSeconds = 2.5;
  std::this_thread::sleep_for(std::chrono::duration<double>(kPauseSeconds));
  constexpr int kMostPackets = 1000;
  bool gapSeen = false;
  for (int p = 0; p < kMostPackets && !gapSeen; ++p) {
    KvHostPacket packet{};
    ASSERT_EQ(KvHost_StreamReadInt(held.stream, i.data(), q.data(), &packet, kReadBoundMs),
              KVHOST_OK)
        << p;
    if (packet.gap != 0) {
      gapSeen = true;
      std::printf("gap of %llu pairs after packet %d\n", packet.lost_pairs, p);
      EXPECT_GE(packet.lost_pairs, static_cast<unsigned long long>(kPacket));
      // The count keeps to the clock: at least the pause's worth of pairs has
      // been made by the time the gap shows.
      EXPECT_GE(static_cast<double>(packet.first_pair + kPacket),
                kPauseSeconds * KVHOST_SAMPLE_CLOCK_FAMILY0_HZ * 0.999);
      EXPECT_EQ(packet.first_pair, before.first_pair + kPacket + packet.lost_pairs);
      EXPECT_EQ(packet.restarted, 0);
    }
    before = packet;
  }
  EXPECT_TRUE(gapSeen);
  KvHostPacket after{};
  EXPECT_EQ(KvHost_StreamReadInt(held.stream, i.data(), q.data(), &after, kReadBoundMs), KVHOST_OK);
}

// A receiver whose data stop: the stream is started again (a caller's short
// time-out is answered meanwhile), and given up on only after seconds.
TEST_F(HostPolicy, StalledStreamIsRestartedThenGivenUp) {
  const SceneForTest only(kStalledScene, "stalled.json");
  const int stalled = OpenReceiver(kStalledSerial);
  ASSERT_GE(stalled, 0);
  {
    StreamHolder held;
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_StreamOpen(stalled, kToneHz, 0, nullptr, 0, &held.stream, message,
                                sizeof message),
              KVHOST_OK)
        << message;
    ASSERT_EQ(KvHost_StreamStart(held.stream, message, sizeof message), KVHOST_OK) << message;
    std::vector<int> i(kPacket), q(kPacket);
    // Half a second of data is some 60 packets.
    constexpr int kMostPackets = 200;
    int result = KVHOST_OK, packets = 0;
    while (packets < kMostPackets &&
           (result = KvHost_StreamReadInt(held.stream, i.data(), q.data(), nullptr, 0)) == KVHOST_OK) {
      ++packets;
    }
    EXPECT_GT(packets, 0);
    EXPECT_EQ(result, KVHOST_TIMEOUT);
    EXPECT_EQ(KvHost_StreamReadInt(held.stream, i.data(), q.data(), nullptr, -1), KVHOST_NO_DATA);
    // Given up: the stream is stopped.
    EXPECT_EQ(KvHost_StreamReadInt(held.stream, i.data(), q.data(), nullptr, 0), KVHOST_ARGUMENT);
    int starts = 0;
    for (const DataRequest& r : DataRequests(0, kStalledSerial)) starts += r.letter == 'T' ? 1 : 0;
    EXPECT_GE(starts, 2);
  }
  EXPECT_EQ(KvHost_Close(stalled), KVHOST_OK);
}

// ---- Sweeps ---------------------------------------------------------------------

// What a sweep's callback saw.
struct HopsSeen {
  std::vector<double> lows;
  std::vector<int> points;
  std::vector<std::size_t> commandsAfter;  // the trace's commands once each hop was done
  int stopAfter = -1;                      // hops to let through, -1 all
  bool watchTrace = false;
};

int NoteHop(void* context, int hop, int, double lowHz, double, const double*, int points) {
  HopsSeen& seen = *static_cast<HopsSeen*>(context);
  seen.lows.push_back(lowHz);
  seen.points.push_back(points);
  if (seen.watchTrace) seen.commandsAfter.push_back(CommandCount());
  return seen.stopAfter >= 0 && hop + 1 >= seen.stopAfter ? 1 : 0;
}

// The highest level within a bin of `hz`.
double LevelAt(const std::vector<double>& dbm, double startHz, double binHz, double hz) {
  const long k = std::lround((hz - startHz) / binHz);
  double best = -1e300;
  for (long n = std::max(0L, k - 1); n <= std::min<long>(static_cast<long>(dbm.size()) - 1, k + 1); ++n) {
    best = std::max(best, dbm[static_cast<std::size_t>(n)]);
  }
  return best;
}

struct SweepLevelCase {
  const char* name;
  KvHostSweepSettings settings;
};

TEST_F(HostPolicy, SweepReadsTheSceneHopByHop) {
  const SweepLevelCase cases[] = {
      {"slow", {99e6, 103e6, 0, 1024, 1, 1, nullptr}},
      {"fast", {95e6, 105e6, 1, 256, 1, 1, nullptr}},
  };
  for (const SweepLevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    KvHostSweepPlan plan{};
    ASSERT_EQ(KvHost_PlanSweep(&c.settings, &plan, nullptr, 0), KVHOST_OK);
    std::vector<double> dbm(static_cast<std::size_t>(plan.points));
    HopsSeen seen;
    long long written = 0;
    char message[kMessageSize] = {};
    ASSERT_EQ(KvHost_Sweep(record_, &c.settings, dbm.data(), plan.points, NoteHop, &seen, &written,
                           message, sizeof message),
              KVHOST_OK)
        << message;
    EXPECT_EQ(written, plan.points);
    ASSERT_EQ(seen.lows.size(), static_cast<std::size_t>(plan.hops));
    long long sum = 0;
    for (int h = 0; h < plan.hops; ++h) {
      EXPECT_NEAR(seen.lows[h], c.settings.start_hz + static_cast<double>(sum) * plan.bin_hz, 1e-3);
      sum += seen.points[h];
    }
    EXPECT_EQ(sum, plan.points);
    EXPECT_NEAR(LevelAt(dbm, c.settings.start_hz, plan.bin_hz, kToneHz), kToneDbm, kLevelToleranceDb);
  }
}

// Each hop is measured in its own band: across the switch point the band
// changes between hops, and a callback that asks to stop is obeyed.
TEST_F(HostPolicy, SweepHopsTakeTheirOwnBand) {
  // Hops 136 to 138 MHz (highest LO 148.7 MHz), 138 to 140 and 140 to 142 MHz.
  const KvHostSweepSettings settings{136e6, 142e6, 0, 1024, 1, 1, nullptr};
  const std::size_t from = CommandCount();
  HopsSeen seen;
  seen.watchTrace = true;
  char message[kMessageSize] = {};
  ASSERT_EQ(KvHost_Sweep(record_, &settings, nullptr, 0, NoteHop, &seen, nullptr, message,
                         sizeof message),
            KVHOST_OK)
      << message;
  ASSERT_GE(seen.commandsAfter.size(), 3u);
  const int expected[] = {0, 1, 1};
  std::size_t begin = from;
  for (int h = 0; h < 3; ++h) {
    const std::vector<DataRequest> requests = DataRequests(begin);
    const std::size_t hopRequests = requests.size() - DataRequests(seen.commandsAfter[h]).size();
    ASSERT_GT(hopRequests, 0u) << h;
    for (std::size_t r = 0; r < hopRequests; ++r) {
      EXPECT_EQ(requests[r].setting.band(), expected[h]) << "hop " << h;
      EXPECT_EQ(requests[r].setting.family, 0);
      EXPECT_EQ(requests[r].setting.ifPath, 0);
    }
    begin = seen.commandsAfter[h];
  }

  HopsSeen stopping;
  stopping.stopAfter = 1;
  long long written = 0;
  std::vector<double> dbm(20000);
  EXPECT_EQ(KvHost_Sweep(record_, &settings, dbm.data(), static_cast<long long>(dbm.size()),
                         NoteHop, &stopping, &written, message, sizeof message),
            KVHOST_CANCELLED);
  EXPECT_EQ(stopping.lows.size(), 1u);
  EXPECT_EQ(written, stopping.points[0]);
  EXPECT_EQ(KvHost_Sweep(record_, &settings, dbm.data(), 10, nullptr, nullptr, nullptr, message,
                         sizeof message),
            KVHOST_ARGUMENT);
}

// The generator sweep through the scene's band-pass (70 MHz, 10 MHz wide):
// raw dB that show the filter's shape, at the frequencies the generator visited.
TEST_F(HostPolicy, GeneratorSweepShowsTheNetwork) {
  constexpr int kPoints = 21;
  constexpr double kStartHz = 50e6 + 7, kStepHz = 2e6 + 3;  // the generator truncates to 10 Hz
  std::vector<double> db(kPoints), hz(kPoints);
  const std::size_t from = CommandCount();
  char message[kMessageSize] = {};
  ASSERT_EQ(KvHost_TgSweep(record_, kStartHz, kStepHz, kPoints, 0, nullptr, db.data(), hz.data(),
                           message, sizeof message),
            KVHOST_OK)
      << message;
  for (int k = 0; k < kPoints; ++k) EXPECT_DOUBLE_EQ(hz[k], 50e6 + k * 2e6) << k;
  const int centre = 10;  // 70 MHz
  EXPECT_GT(db[centre] - db[0], 20.0);
  EXPECT_GT(db[centre] - db[kPoints - 1], 20.0);
  EXPECT_NEAR(db[centre - 1], db[centre], 3.0);
  EXPECT_NEAR(db[centre + 1], db[centre], 3.0);
  // Measured in the divided band (highest LO 100.7 MHz), and step sync ended.
  const std::vector<DataRequest> requests = DataRequests(from);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().setting.band(), 0);
  const std::vector<std::vector<int>> commands = CommandsOf(kSerial);
  int lastTrigger = -1;
  for (const std::vector<int>& c : commands) {
    if (c[0] == 'O' && c.size() > 1) lastTrigger = c[1];
  }
  EXPECT_EQ(lastTrigger, 0);
  EXPECT_EQ(KvHost_TgSweep(record_, kStartHz, 5.0, kPoints, 0, nullptr, db.data(), nullptr,
                           message, sizeof message),
            KVHOST_ARGUMENT);
}

}  // namespace

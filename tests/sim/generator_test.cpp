// The tracking generator and its network: a fixed output at -10 dBm less the
// attenuation code through the scene's network, and the step-synchronised sweep
// in which the receiver takes one packet per generator point.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/analysis.h"
#include "sim/gain_model.h"
#include "sim/scene.h"
#include "sim/signal_path.h"
#include "sim_rig.h"

namespace kv::simtest {
namespace {

constexpr double kFamily0Clock = 486111.111111111;
constexpr double kIf00 = 10694444.444;
constexpr int kReadTimeoutMs = 5000;

constexpr char kScene[] = R"({
  "receivers": [ { "serial": "10000071", "tracking_generator": { "serial": "20000071" } } ],
  "noise_dbm_hz": -200,
  "network": { "type": "bandpass", "center_hz": 70e6, "bandwidth_hz": 10e6, "loss_db": 2 }
})";

sim::Network SceneNetwork() {
  sim::Network n;
  n.type = sim::Network::Type::Bandpass;
  n.centerHz = 70e6;
  n.bandwidthHz = 10e6;
  n.lossDb = 2;
  return n;
}

double ExpectedDbfs(double freqHz, int attenuation, double basebandHz) {
  sim::FrontEnd fe;
  fe.ifPath = 0;
  return -10.0 - attenuation - SceneNetwork().LossDb(freqHz) + sim::GainDb(freqHz, fe) +
         sim::IqPassbandShapeDb(basebandHz);
}

TEST(Generator, AFixedToneReachesTheInputThroughTheNetwork) {
  SceneFile scene("generator-fixed", kScene);
  Rig rig("10000071", true);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.generator);
  rig.Send(protocol::ClockFamily(0));
  rig.Send(protocol::IfPath(0));
  const int attenuation = 10;
  rig.SendGenerator(protocol::tg::Attenuation(static_cast<std::uint8_t>(attenuation)));
  for (double f : {70.03e6, 74.0e6, 81.0e6}) {
    rig.SendGenerator(protocol::tg::Frequency(static_cast<std::uint32_t>(f / 10)));
    const LoSetting lo = TuneLo(f + kIf00 + 25e3, false);
    for (const auto& command : lo.commands) rig.Send(command);
    rig.Send(protocol::Capture(8));
    const auto bytes = rig.ReadData(4 + 4 * 4096, kReadTimeoutMs);
    ASSERT_EQ(bytes.size(), 4u + 4 * 4096);
    const Pairs p = Unpack(bytes.data() + 4, 4096);
    sim::analysis::Capture c{p.i, p.q, kFamily0Clock};
    const double b = kIf00 - (lo.nominalLoHz - f);
    EXPECT_NEAR(sim::analysis::ToneLevelDbfs(c, b), ExpectedDbfs(f, attenuation, b), 0.05) << f;
  }
  int generatorLines = 0;
  for (const std::string& line : scene.TraceLines()) {
    generatorLines += line.find(" 10000071 tg 46 ") != std::string::npos;
  }
  EXPECT_EQ(generatorLines, 3);
}

// 'O' 2 and a generator sweep plan: one packet per generator point, whatever
// the 'N' positions say, each with the generator's tone within +-100 kHz of the
// capture centre at the level the network gives it. 'O' 0 returns to stepping.
TEST(Generator, StepSyncTakesOnePacketPerGeneratorPoint) {
  SceneFile scene("generator-sweep", kScene);
  Rig rig("10000071", true);
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(0));
  rig.Send(protocol::IfPath(0));
  const double start = 60.05e6;
  const double step = 2.07e6;
  const int points = 11;
  const int attenuation = 3;
  rig.SendGenerator(protocol::tg::Attenuation(static_cast<std::uint8_t>(attenuation)));
  rig.SendGenerator(protocol::tg::SweepSetup(static_cast<std::uint8_t>(attenuation), points));
  rig.Send(protocol::TriggerMode(protocol::kStepSyncOn));
  rig.Send(protocol::StepPattern(1, 0));
  rig.SendGenerator(protocol::tg::SweepStart(static_cast<std::uint32_t>(start / 10)));
  rig.SendGenerator(protocol::tg::SweepStep(static_cast<std::uint32_t>(step / 10)));
  rig.SendGenerator(protocol::tg::SweepPoints(points));
  rig.Send(protocol::SynthWord(0x08008321));
  rig.Send(protocol::SteppedCapture(401, 300));  // positions ignored in step sync
  const auto bytes = rig.ReadData(points * 2048, kReadTimeoutMs);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(points) * 2048);
  double previous = 0;
  for (int k = 0; k < points; ++k) {
    const Pairs p = Unpack(bytes.data() + 2048 * k, 512);
    sim::analysis::Capture c{p.i, p.q, kFamily0Clock};
    const auto peaks = sim::analysis::FindPeaks(c, -120, 1);
    ASSERT_EQ(peaks.size(), 1u) << k;
    EXPECT_LE(std::fabs(peaks[0].freqHz), 100e3 + kFamily0Clock / 512) << k;
    const double f = start + k * step;
    EXPECT_NEAR(peaks[0].levelDbfs, ExpectedDbfs(f, attenuation, peaks[0].freqHz), 0.1) << k;
    if (k > 0 && f < 70e6) {
      EXPECT_GT(peaks[0].levelDbfs, previous) << k;  // climbing the filter's lower skirt
    }
    previous = peaks[0].levelDbfs;
  }
  rig.Send(protocol::TriggerMode(protocol::kStepSyncOff));
  rig.Send(protocol::SteppedCapture(401, 403));
  EXPECT_EQ(rig.ReadData(3 * 2048 + 1, 300).size(), 3u * 2048);
}

}  // namespace
}  // namespace kv::simtest

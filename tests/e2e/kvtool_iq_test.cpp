// kvtool iq and measure on the virtual receiver's built-in scene: a -30 dBm
// carrier at 100.3 MHz, FM at 433.92 MHz (1 kHz, 5 kHz deviation), AM at 7.1 MHz
// (1 kHz, 50 %).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "kvtool_run.h"
#include "program_runner.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 60000;

test::ProgramRun Kvtool(const std::vector<std::string>& args) {
  return test::RunKvtool(args, kRunBoundMs);
}

TEST(KvtoolIq, CaptureIsASigmfRecordingOfTheAnnouncedSamples) {
  const std::string name = test::RuntimeDir() + "/station";
  const test::ProgramRun run = Kvtool({"iq", "100.3M", "-o", name, "--count", "8192"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  const nlohmann::json& global = meta["global"];
  EXPECT_EQ(global["core:datatype"], "ci16_le");
  EXPECT_EQ(global["core:version"], "1.0.0");
  EXPECT_EQ(global["core:recorder"], "kvtool");
  EXPECT_NE(global["core:hw"].get<std::string>().find("10000001"), std::string::npos);
  EXPECT_NEAR(global["core:sample_rate"].get<double>(), 486111.111, 1.0);
  ASSERT_EQ(meta["captures"].size(), 1u);
  EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
  // The centre reached: the synthesizer's step moves it by up to about 5 kHz.
  EXPECT_NEAR(meta["captures"][0]["core:frequency"].get<double>(), 100.3e6, 5e3);
  const std::string when = meta["captures"][0]["core:datetime"];
  EXPECT_EQ(when.size(), 27u) << when;
  EXPECT_EQ(when[10], 'T');
  EXPECT_EQ(when.back(), 'Z');

  const std::string data = test::ReadText(name + ".sigmf-data");
  ASSERT_EQ(data.size(), 8192u * 4u);
  EXPECT_EQ(global["kvapi:sample_count"], 8192);
  double power = 0;
  for (std::size_t at = 0; at < data.size(); at += 4) {
    const auto word = [&](std::size_t k) {
      return static_cast<double>(static_cast<std::int16_t>(
          static_cast<std::uint8_t>(data[k]) | (static_cast<std::uint8_t>(data[k + 1]) << 8)));
    };
    power += word(at) * word(at) + word(at + 2) * word(at + 2);
  }
  const double dbfs = 10.0 * std::log10(power / 8192.0 / (32768.0 * 32768.0));
  EXPECT_NEAR(dbfs + global["kvapi:level_correction_db"].get<double>(), -30.0, 0.5);
}

// The tone's frequency in a recording, from the mean phase step between
// neighbouring pairs (the scene's 100.3 MHz carrier stands 60 dB over the
// noise, so the estimate is good to a fraction of a hertz).
double ToneHz(const std::string& data, double sampleRate) {
  const auto word = [&](std::size_t k) {
    return static_cast<double>(static_cast<std::int16_t>(
        static_cast<std::uint8_t>(data[k]) | (static_cast<std::uint8_t>(data[k + 1]) << 8)));
  };
  double re = 0, im = 0;
  for (std::size_t at = 4; at + 4 <= data.size(); at += 4) {
    const double i1 = word(at), q1 = word(at + 2), i0 = word(at - 4), q0 = word(at - 2);
    re += i1 * i0 + q1 * q0;  // x[n] times the conjugate of x[n-1]
    im += q1 * i0 - i1 * q0;
  }
  return std::atan2(im, re) / (2.0 * M_PI) * sampleRate;
}

// The LO reaches 100.31 MHz only to within its grid (about 126 Hz off here):
// the samples are shifted onto the centre asked for, so the 100.3 MHz carrier
// lies at -10 kHz within 1 Hz and the recording names 100.31 MHz; without the
// shift it names the LO's centre, and the carrier is off by the same amount.
TEST(KvtoolIq, RecordingsAreCentredOnTheFrequencyAskedFor) {
  struct Case {
    std::vector<std::string> args;
    bool shifted;
  };
  const std::string name = test::RuntimeDir() + "/offset";
  const Case cases[] = {
      {{"iq", "100.31M", "-o", name, "--count", "65536"}, true},
      {{"stream", "100.31M", "-o", name, "--packets", "16"}, true},
      {{"iq", "100.31M", "-o", name, "--count", "65536", "--no-fine-tune"}, false},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = Kvtool(c.args);
    ASSERT_EQ(run.exitStatus, 0) << c.args[0] << "\n" << run.errorOutput;
    const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
    const double rate = meta["global"]["core:sample_rate"].get<double>();
    const double centre = meta["captures"][0]["core:frequency"].get<double>();
    const double tone = ToneHz(test::ReadText(name + ".sigmf-data"), rate);
    if (c.shifted) {
      EXPECT_DOUBLE_EQ(centre, 100.31e6) << c.args[0];
    } else {
      EXPECT_GT(std::fabs(centre - 100.31e6), 10.0) << "the LO's own centre";
    }
    // Whichever centre is named, the carrier sits where that centre puts it.
    EXPECT_NEAR(tone, 100.3e6 - centre, 1.0) << c.args[0] << " " << c.args.back();
  }
}

TEST(KvtoolIq, MeasureGivesTheSceneModulation) {
  const test::ProgramRun fm = Kvtool({"measure", "433.92M", "--json"});
  ASSERT_EQ(fm.exitStatus, 0) << fm.errorOutput;
  const nlohmann::json f = nlohmann::json::parse(fm.output);
  EXPECT_NEAR(f["fm_peak_pos_hz"].get<double>(), 5000, 250);
  EXPECT_NEAR(f["fm_peak_neg_hz"].get<double>(), -5000, 250);
  EXPECT_NEAR(f["fm_audio_hz"].get<double>(), 1000, 10);

  const test::ProgramRun am = Kvtool({"measure", "7.1M", "--json"});
  ASSERT_EQ(am.exitStatus, 0) << am.errorOutput;
  const nlohmann::json a = nlohmann::json::parse(am.output);
  EXPECT_NEAR(a["am_peak_pos_percent"].get<double>(), 50, 2);
  EXPECT_NEAR(a["am_rms_percent"].get<double>(), 35.4, 1.5);
  EXPECT_NEAR(a["am_audio_hz"].get<double>(), 1000, 10);

  const test::ProgramRun table = Kvtool({"measure", "433.92M"});
  ASSERT_EQ(table.exitStatus, 0) << table.errorOutput;
  EXPECT_NE(table.output.find("FM modulating freq"), std::string::npos) << table.output;
}

TEST(KvtoolIq, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  const Case cases[] = {
      {{"iq", "100.3M", "-o", "x", "--count", "1000"}, "--count: 1000"},
      {{"iq", "100.3M"}, "--output"},
      {{"measure", "433.92M", "--lowpass", "300k"}, "--lowpass"},
      {{"measure", "abc"}, "FREQ: 'abc' is not a frequency"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = Kvtool(c.args);
    EXPECT_EQ(run.exitStatus, 2) << c.args.back() << "\n" << run.errorOutput;
    EXPECT_NE(run.errorOutput.find(c.named), std::string::npos) << run.errorOutput;
  }
}

}  // namespace
}  // namespace kv

// Scene files: what a good one gives, and that a bad one is refused with one
// message naming the file and the key, through the USB interface as well.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>

#include "platform/usb/usb.h"
#include "sim/scene.h"
#include "sim_rig.h"
#include "test_support.h"

namespace kv::sim {
namespace {

// Checks the scene parser and the network model it fills. Good texts go through ParseScene and the
// resulting Scene is compared value by value; bad ones run through one parameterised test that
// looks only at the error string. Other tests go in by LoadSceneFile for files on disk and by
// usb::OpenBus, which must hand on the same messages and return null. The last part evaluates
// Network::LossDb directly, without any JSON, for its shape and for finite results at extreme
// settings.
TEST(Scene, TheContractExampleParsesWithEveryValue) {
  const char* text = R"({
    "receivers": [
      { "serial": "10001234", "temperature_c": 31.5, "reference_error_ppm": 1.5,
        "external_reference": false, "tracking_generator": { "serial": "20005678" } }
    ],
    "noise_dbm_hz": -155, "image_rejection_db": 0, "pace": "realtime", "seed": 1,
    "signals": [
      { "freq_hz": 100.3e6, "level_dbm": -30 },
      { "freq_hz": 433.92e6, "level_dbm": -50, "fm": { "rate_hz": 1000, "deviation_hz": 5000 } },
      { "freq_hz": 7.1e6, "level_dbm": -40, "am": { "rate_hz": 1000, "depth": 0.5 } }
    ],
    "network": { "type": "bandpass", "center_hz": 1.5e6, "bandwidth_hz": 2e5, "loss_db": 3 },
    "faults": { "unplug_after_ms": 2000 }
  })";
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseScene(text, "example.json", &s, &error)) << error;
  ASSERT_EQ(s.receivers.size(), 1u);
  EXPECT_EQ(s.receivers[0].serial, "10001234");
  EXPECT_DOUBLE_EQ(s.receivers[0].temperatureC, 31.5);
  EXPECT_DOUBLE_EQ(s.receivers[0].referenceErrorPpm, 1.5);
  // value_or turns an absent generator into a failed comparison rather than an access to an empty
  // optional.
  EXPECT_EQ(s.receivers[0].generatorSerial.value_or(""), "20005678");
  EXPECT_DOUBLE_EQ(s.noiseDbmHz, -155);
  ASSERT_EQ(s.signals.size(), 3u);
  EXPECT_DOUBLE_EQ(s.signals[1].fm->deviationHz, 5000);
  EXPECT_DOUBLE_EQ(s.signals[2].am->depth, 0.5);
  // An unmodulated carrier is one with both fm and am empty, so the parser must not fill in a
  // modulation with zero values.
  EXPECT_FALSE(s.signals[0].fm || s.signals[0].am);
  EXPECT_EQ(s.network.type, Network::Type::Bandpass);
  EXPECT_DOUBLE_EQ(*s.faults.unplugAfterMs, 2000);
  // Faults that the text leaves out stay empty, which keeps "no stall" distinct from a stall after
  // 0 ms.
  EXPECT_FALSE(s.faults.stallAfterMs);
  EXPECT_FALSE(s.faults.stallForMs);

  ASSERT_TRUE(ParseScene(R"({"faults": {"stall_after_ms": 20, "stall_for_ms": 1200}})",
                         "stall.json", &s, &error))
      << error;
  EXPECT_DOUBLE_EQ(*s.faults.stallAfterMs, 20);
  EXPECT_DOUBLE_EQ(*s.faults.stallForMs, 1200);
}

TEST(Scene, MissingKeysTakeTheirDefaults) {
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseScene(R"({ "receivers": [ {}, { "tracking_generator": {} } ] })", "d.json", &s,
                         &error))
      << error;
  ASSERT_EQ(s.receivers.size(), 2u);
  // Default serials follow the position in the list: the second receiver gets 10000002 and its
  // generator 20000002, although it is the first generator in the scene. An empty
  // tracking_generator object is enough to fit one; leaving the key out means none.
  EXPECT_EQ(s.receivers[0].serial, "10000001");
  EXPECT_EQ(s.receivers[1].serial, "10000002");
  EXPECT_FALSE(s.receivers[0].generatorSerial);
  EXPECT_EQ(s.receivers[1].generatorSerial.value_or(""), "20000002");
  EXPECT_DOUBLE_EQ(s.receivers[0].temperatureC, 30);
  EXPECT_DOUBLE_EQ(s.noiseDbmHz, -160);
  EXPECT_EQ(s.pace, Pace::Realtime);
  EXPECT_EQ(s.seed, 1u);
  EXPECT_EQ(s.network.type, Network::Type::Through);
  EXPECT_DOUBLE_EQ(s.network.LossDb(123e6), 0.0);

  // The same Scene held two receivers from the parse above, so a count of one also shows that a
  // new parse replaces the old list instead of adding to it.
  ASSERT_TRUE(ParseScene("{}", "empty.json", &s, &error)) << error;
  ASSERT_EQ(s.receivers.size(), 1u);
  EXPECT_EQ(s.receivers[0].serial, "10000001");
}

TEST(Scene, TheBuiltInSceneMakesAGoodFirstSweep) {
  Scene s;
  std::string error;
  // The built-in text takes the same route as a user's file, so a change to the parser's keys or
  // ranges that breaks it shows up here.
  ASSERT_TRUE(ParseScene(DefaultSceneText(), kDefaultSceneName, &s, &error)) << error;
  ASSERT_GE(s.receivers.size(), 1u);
  EXPECT_TRUE(s.receivers[0].generatorSerial.has_value());
  int fmBroadcast = 0;
  bool ism = false;
  bool amHf = false;
  for (const Signal& sig : s.signals) {
    // Counts by frequency alone, with or without modulation; the two checks below also require the
    // fm or am part. The 433.92 MHz match allows less than 1 Hz of difference.
    if (sig.freqHz >= 88e6 && sig.freqHz <= 108e6) ++fmBroadcast;
    if (std::fabs(sig.freqHz - 433.92e6) < 1 && sig.fm) ism = true;
    if (sig.freqHz >= 3e6 && sig.freqHz <= 30e6 && sig.am) amHf = true;
  }
  EXPECT_GE(fmBroadcast, 2);
  EXPECT_TRUE(ism);
  EXPECT_TRUE(amHf);
}

// One refused scene and the two pieces of text its message must contain. The members are plain
// pointers, which is enough because the tables below fill them from string literals that live as
// long as the program.
struct BadScene {
  const char* json;
  const char* key;      // the key the message must name
  const char* problem;  // and a word of what is wrong
};

class BadSceneTest : public ::testing::TestWithParam<BadScene> {};

TEST_P(BadSceneTest, IsRefusedWithTheFileAndTheKey) {
  const BadScene& c = GetParam();
  Scene s;
  std::string error;
  EXPECT_FALSE(ParseScene(c.json, "/some/where/bad.json", &s, &error));
  // rfind with position 0 can match only at the very start, so this is a "starts with" test: the
  // file prefix has to open the message, not just occur in it.
  EXPECT_EQ(error.rfind("scene /some/where/bad.json: ", 0), 0u) << error;
  // Key and problem are searched separately and their order is not checked. Some rows rely on
  // that: syntax errors put "not valid JSON" in the key column, and the notch with a tab has the
  // offending value there and network.type in the other.
  EXPECT_NE(error.find(c.key), std::string::npos) << error;
  EXPECT_NE(error.find(c.problem), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Each row has one thing wrong, so the message can be tied to it. Some depend on defaults: the
// generator with serial 10000001 counts as used twice because its receiver has no serial and takes
// 10000001 itself. Nine empty receivers are one over the limit of 8. In the last row the comma
// after the second serial is missing, and the message still gives the path of the key read last,
// receivers[1].serial.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSceneTest,
    ::testing::Values(
        BadScene{R"({"colour": 1})", "colour", "unknown key"},
        BadScene{R"({"receivers": [{"serail": "10000001"}]})", "receivers[0].serail", "unknown key"},
        BadScene{R"({"receivers": []})", "receivers", "1 to 8"},
        BadScene{R"({"receivers": [{},{},{},{},{},{},{},{},{}]})", "receivers", "1 to 8"},
        BadScene{R"({"receivers": [{"serial": 10000001}]})", "receivers[0].serial", "string"},
        BadScene{R"({"receivers": [{"serial": "1000001"}]})", "receivers[0].serial", "8 decimal"},
        BadScene{R"({"receivers": [{"serial": "1000000x"}]})", "receivers[0].serial", "8 decimal"},
        BadScene{R"({"receivers": [{"serial": "10000001"}, {"serial": "10000001"}]})",
                 "receivers[1].serial", "twice"},
        BadScene{R"({"receivers": [{"tracking_generator": {"serial": "10000001"}}]})",
                 "receivers[0].tracking_generator.serial", "twice"},
        BadScene{R"({"receivers": [{"temperature_c": 90}]})", "receivers[0].temperature_c",
                 "out of range -40 to 85"},
        BadScene{R"({"receivers": [{"temperature_c": "hot"}]})", "receivers[0].temperature_c",
                 "must be a number"},
        BadScene{R"({"receivers": [{"reference_error_ppm": -31}]})",
                 "receivers[0].reference_error_ppm", "out of range"},
        BadScene{R"({"receivers": [{"external_reference": 1}]})",
                 "receivers[0].external_reference", "true or false"},
        BadScene{R"({"receivers": [{"tracking_generator": 5}]})",
                 "receivers[0].tracking_generator", "null or an object"},
        BadScene{R"({"noise_dbm_hz": -99})", "noise_dbm_hz", "out of range -200 to -100"},
        BadScene{R"({"image_rejection_db": -1})", "image_rejection_db", "out of range"},
        BadScene{R"({"pace": "fast"})", "pace", "realtime"},
        BadScene{R"({"seed": 1.5})", "seed", "integer"},
        BadScene{R"({"signals": {}})", "signals", "list"},
        BadScene{R"({"signals": [{"level_dbm": -30}]})", "signals[0].freq_hz", "missing"},
        BadScene{R"({"signals": [{"freq_hz": 5e9, "level_dbm": -30}]})", "signals[0].freq_hz",
                 "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": 31}]})", "signals[0].level_dbm",
                 "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "fm": {"rate_hz": 0,
                 "deviation_hz": 5}}]})", "signals[0].fm.rate_hz", "out of range 0.01 to"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "am": {"rate_hz": 10,
                 "depth": 1.5}}]})", "signals[0].am.depth", "out of range 0 to 1"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "am": {"rate": 10}}]})",
                 "signals[0].am.rate", "unknown key"},
        BadScene{R"({"network": {"type": "notch"}})", "network.type", "notch"},
        BadScene{R"({"network": {"type": "lowpass"}})", "network.corner_hz", "missing"},
        BadScene{R"({"network": {"type": "lowpass", "corner_hz": 1e6, "center_hz": 2e6}})",
                 "network.center_hz", "not used by a lowpass"},
        BadScene{R"({"network": {"type": "bandpass", "center_hz": 1e6, "bandwidth_hz": -2}})",
                 "network.bandwidth_hz", "out of range 1 to"},
        BadScene{R"({"faults": {"unplug_after_ms": -5}})", "faults.unplug_after_ms",
                 "out of range"},
        BadScene{R"({"faults": {"unplug_after": 5}})", "faults.unplug_after", "unknown key"},
        BadScene{R"({"faults": {"stall_for_ms": 500}})", "faults.stall_for_ms",
                 "needs stall_after_ms"},
        BadScene{R"([1, 2])", "(top level)", "object"},
        BadScene{R"({"receivers": [{"serial": "10000001"})", "not valid JSON", "parse error"},
        BadScene{R"({"receivers": [{}, {"serial": "10000002" "temperature_c": 3}]})",
                 "receivers[1].serial: not valid JSON", "parse error"}));

// Values that would make the model infinite or undefined: numbers beyond a
// double, and numbers a double holds but the model cannot use. Each is refused
// with the usual line, never with an exception.
INSTANTIATE_TEST_SUITE_P(
    Unbounded, BadSceneTest,
    ::testing::Values(
        BadScene{R"({"noise_dbm_hz": 1e400})", "noise_dbm_hz", "beyond the range"},
        BadScene{R"({"seed": -1e400})", "seed", "beyond the range"},
        BadScene{R"({"receivers": [{}, {"reference_error_ppm": 1e999}]})",
                 "receivers[1].reference_error_ppm", "beyond the range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3}, {"freq_hz": 2e400}]})",
                 "signals[1].freq_hz", "beyond the range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "fm": {"rate_hz": 1e308,
                 "deviation_hz": 5}}]})", "signals[0].fm.rate_hz", "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "fm": {"rate_hz": 1e-300,
                 "deviation_hz": 5}}]})", "signals[0].fm.rate_hz", "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "fm": {"rate_hz": 10,
                 "deviation_hz": 1e8}}]})", "signals[0].fm.deviation_hz", "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "am": {"rate_hz": 2e6,
                 "depth": 0.5}}]})", "signals[0].am.rate_hz", "out of range"},
        BadScene{R"({"signals": [{"freq_hz": 1e6, "level_dbm": -3, "am": {"rate_hz": 1e-5,
                 "depth": 0.5}}]})", "signals[0].am.rate_hz", "out of range"},
        BadScene{R"({"network": {"type": "lowpass", "corner_hz": 5e-324}})", "network.corner_hz",
                 "out of range"},
        BadScene{R"({"network": {"type": "highpass", "corner_hz": 1e300}})", "network.corner_hz",
                 "out of range"},
        BadScene{R"({"network": {"type": "bandpass", "center_hz": 1e12, "bandwidth_hz": 1}})",
                 "network.center_hz", "out of range"},
        BadScene{R"({"network": {"type": "through", "loss_db": 1e400}})", "network.loss_db",
                 "beyond the range"},
        BadScene{R"({"faults": {"stall_after_ms": 1e10}})", "faults.stall_after_ms",
                 "out of range"}));

// Keys and values quoted in the message keep it one line: a control character
// (a JSON escape such as \n in the file) is written as its escape.
INSTANTIATE_TEST_SUITE_P(
    ControlCharacters, BadSceneTest,
    ::testing::Values(
        BadScene{R"({"noise\n_dbm_hz": -150})", "noise\\n_dbm_hz", "unknown key"},
        BadScene{R"({"receivers": [{"serial": "1000\r\u0001001"}]})", "1000\\r\\x01001",
                 "not 8 decimal digits"},
        BadScene{R"({"network": {"type": "notch\t"}})", "notch\\t", "network.type"},
        BadScene{R"({ "ecL\\\n ")", "ecL\\\\n", "not valid JSON"}));

TEST(Scene, TooManySignalsAreRefused) {
  std::string signals;
  // The <= makes one entry more than the limit, 257 for a limit of 256. Each entry is valid by
  // itself, so only the count can cause the refusal.
  for (std::size_t k = 0; k <= kMaxSignals; ++k) {
    signals += std::string(k == 0 ? "" : ", ") + R"({"freq_hz": 1e6, "level_dbm": -90})";
  }
  Scene s;
  std::string error;
  EXPECT_FALSE(ParseScene(R"({"signals": [)" + signals + "]}", "many.json", &s, &error));
  // The path is the list itself, with no index, since no single signal is at fault.
  EXPECT_EQ(error.rfind("scene many.json: signals: ", 0), 0u) << error;
  EXPECT_NE(error.find("at most 256"), std::string::npos) << error;
}

// The far skirts of every network stay finite at every frequency a scene can
// put on them, with the keys at the ends of their ranges.
TEST(Scene, NetworkLossStaysFiniteAtTheEndsOfTheRanges) {
  for (const double corner : {kMinNetworkHz, kMaxNetworkHz}) {
    for (const double bandwidth : {kMinNetworkHz, kMaxNetworkHz}) {
      for (const Network::Type type : {Network::Type::Bandpass, Network::Type::Lowpass,
                                       Network::Type::Highpass}) {
        Network n;
        n.type = type;
        // Both keys get the same extreme, because a bandpass is placed by its centre and the other
        // two types by their corner; one loop then serves all three.
        n.centerHz = corner;
        n.cornerHz = corner;
        n.bandwidthHz = bandwidth;
        n.lossDb = kMaxNetworkLossDb;
        // 0 and 5e-324, the smallest positive double, are the hard inputs: a ratio such as corner
        // / f becomes infinite there, and a later power or logarithm would carry that into the
        // loss. The corner itself is included as the point where the loss is least steep to reason
        // about, and 1e10 lies far above it for the low setting.
        for (const double f : {0.0, 5e-324, 1e-300, 1.0, corner, 4.5e9, 1e10}) {
          const double loss = n.LossDb(f);
          EXPECT_TRUE(std::isfinite(loss)) << "type " << static_cast<int>(type) << " corner "
                                           << corner << " bw " << bandwidth << " f " << f;
          // The shape may only add to the flat loss, so a network never amplifies, even at its
          // most extreme settings.
          EXPECT_GE(loss, kMaxNetworkLossDb);
        }
      }
    }
  }
}

TEST(Scene, AnUnreadableFileIsNamed) {
  Scene s;
  std::string error;
  const std::string path = test::RuntimeDir() + "/no-such-scene.json";
  // Nothing creates this file, so the failure comes from reading it, before there is any text to
  // parse.
  EXPECT_FALSE(LoadSceneFile(path, &s, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(Scene, TheUsbInterfaceRefusesABadSceneWithItsMessage) {
  simtest::SceneFile file("bad-scene", R"({"receivers": [{"temperature_c": 100}]})");
  std::string error;
  // OpenBus gets no path, so it has to pick up the scene that the SceneFile object has put in
  // force. The message must name that file although the caller never did.
  EXPECT_EQ(usb::OpenBus(&error), nullptr);
  EXPECT_NE(error.find(file.path()), std::string::npos) << error;
  EXPECT_NE(error.find("receivers[0].temperature_c"), std::string::npos) << error;

  // A number beyond a double once ended the host with an exception.
  simtest::SceneFile overflow("overflow-scene", R"({"noise_dbm_hz": 1e400})");
  // Clearing the string keeps the previous message from satisfying the checks that follow.
  error.clear();
  std::unique_ptr<usb::Bus> bus;
  EXPECT_NO_THROW(bus = usb::OpenBus(&error));
  EXPECT_EQ(bus, nullptr);
  // Compares the whole message, unlike the searches elsewhere, so any change of wording fails
  // here, including the part that quotes the number.
  EXPECT_EQ(error, "scene " + overflow.path() +
                       ": noise_dbm_hz: number overflow parsing '1e400' (beyond the range of a "
                       "number)");

  // Points the environment variable at a file that does not exist while both SceneFile objects are
  // still alive; the final 1 makes setenv replace a value already there.
  setenv("KV_SIM_SCENE", (test::RuntimeDir() + "/missing.json").c_str(), 1);
  error.clear();
  EXPECT_EQ(usb::OpenBus(&error), nullptr);
  EXPECT_NE(error.find("missing.json"), std::string::npos) << error;
}

TEST(Scene, NetworkShapes) {
  Network bp;
  bp.type = Network::Type::Bandpass;
  bp.centerHz = 10e6;
  bp.bandwidthHz = 1e6;
  bp.lossDb = 3;
  EXPECT_NEAR(bp.LossDb(10e6), 3.0, 1e-9);
  // The band edges (where f^2 - fc^2 = +-f bw) are 3 dB down.
  const double upper = (1e6 + std::sqrt(1e12 + 4 * 1e14)) / 2;
  // Solving f^2 - f bw - fc^2 = 0 for fc = 10 MHz and bw = 1 MHz gives about 10.512 MHz. The loss
  // there is the flat 3 dB plus 3.01 dB for half power.
  EXPECT_NEAR(bp.LossDb(upper), 6.01, 0.01);
  // 20 MHz and 5 MHz are an octave either side of the centre. f / fc - fc / f is +1.5 at one and
  // -1.5 at the other, so a skirt symmetric in that ratio has equal loss at both.
  EXPECT_GT(bp.LossDb(20e6), 40.0);
  EXPECT_GT(bp.LossDb(5e6), 40.0);

  Network lp;
  lp.type = Network::Type::Lowpass;
  lp.cornerHz = 1e6;
  // lossDb keeps its default here and for the highpass, so these figures are the filter's shape
  // alone. The tolerance is tight: a single-pole filter would already lose about 4e-6 dB at a
  // thousandth of its corner.
  EXPECT_NEAR(lp.LossDb(1e3), 0.0, 1e-6);
  EXPECT_NEAR(lp.LossDb(1e6), 3.01, 0.01);
  // 60 dB at ten times the corner is the slope of a third-order filter: 10 log10(1 + 10^6) is
  // 60.000 dB, and the same form gives 3.01 dB at the corner.
  EXPECT_NEAR(lp.LossDb(10e6), 60.0, 0.01);

  Network hp;
  hp.type = Network::Type::Highpass;
  hp.cornerHz = 1e6;
  EXPECT_NEAR(hp.LossDb(1e6), 3.01, 0.01);
  EXPECT_NEAR(hp.LossDb(100e6), 0.0, 1e-6);
}

}  // namespace
}  // namespace kv::sim

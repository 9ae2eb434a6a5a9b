// The calibration the receiver carries: its EEPROM read and written through 'E'
// commands, kept across a restart, and a factory table that, decoded the way
// the amplitude correction decodes it, gives back the gain model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "protocol/cal_table.h"
#include "sim/gain_model.h"
#include "sim_rig.h"
#include "test_support.h"

namespace kv::simtest {
namespace {

using Table = std::array<std::uint8_t, protocol::kCalTableSize>;
constexpr int kReplyTimeoutMs = 1000;

constexpr char kScene[] = R"({
  "receivers": [
    { "serial": "10000061", "reference_error_ppm": 2.5 },
    { "serial": "10000062", "reference_error_ppm": -17.3 },
    { "serial": "10000063" },
    { "serial": "10000064" }
  ]
})";

Table ReadTable(Rig& rig) {
  Table t{};
  for (unsigned a = 0; a < protocol::kCalTableSize; a += 4) {
    rig.Send(protocol::EepromRead(static_cast<std::uint16_t>(a)));
    const auto reply = rig.ReadReply(4, kReplyTimeoutMs);
    EXPECT_EQ(reply.size(), 4u) << a;
    for (std::size_t i = 0; i < reply.size(); ++i) t[a + i] = reply[i];
  }
  return t;
}

void WriteTable(Rig& rig, const Table& t) {
  rig.Send(protocol::EepromWriteEnable());
  for (std::size_t a = 0; a < t.size(); a += 4) rig.Send(protocol::EepromWord(t.data() + a));
}

Table FileImage(const std::string& serial) {
  Table t{};
  std::ifstream in(test::RuntimeDir() + "/sim-eeprom-" + serial + ".bin", std::ios::binary);
  in.read(reinterpret_cast<char*>(t.data()), static_cast<std::streamsize>(t.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(t.size()));
  return t;
}

// The amplitude correction as the library computes it from a table (started
// device, no temperature tables): dBm = 10 log10(power) + correction, so a true
// calibration gives correction = -gain.
double Correction(const protocol::CalTableView& t, double rf, int step, bool preamp,
                  int sensitivity, int ifPath) {
  namespace cal = protocol::cal;
  const bool low = rf < 150e6;
  double ref = low ? t.RefLevelLowDb() : t.RefLevelHighDb();
  const double offset = low ? t.IfPathOffsetLowDb() : t.IfPathOffsetHighDb();
  ref += offset;
  if (sensitivity == 0) ref += t.ReducedGainOffsetDb();
  if (sensitivity == 2) ref -= t.RaisedGainOffsetDb();
  const int entries = low ? cal::kLowEntries : cal::kHighEntries;
  const double x = low ? (rf - 1e6) / 1e6 : (rf - 150e6) / 10e6;
  int i0 = static_cast<int>(std::floor(x));
  int i1 = i0 + 1;
  const double w = x - i0;
  if (i1 > entries - 1) i0 = i1 = entries - 1;
  if (i0 < 0) i0 = i1 = 0;
  auto row = [&](int i) { return low ? t.GainLow(step, i) : t.GainHigh(step, i); };
  double g = (row(i0) * (1 - w) + row(i1) * w - 128) * (low ? 1.0 / 32 : 1.0 / 16);
  if (!low) g += rf * 4e-9;
  double p = 0;
  if (preamp) {
    if (!low) {
      p = (t.PreampHigh(i0) * (1 - w) + t.PreampHigh(i1) * w) * 0.1;
    } else if (rf >= 1e6) {
      p = (t.PreampLow(i0) * (1 - w) + t.PreampLow(i1) * w) * 0.1;
    } else if (rf > 300e3) {
      const double y = (rf - 300e3) / 50e3;
      const int j0 = static_cast<int>(std::floor(y));
      const double v = y - j0;
      p = t.PreampLow(0) * 0.1 - (t.PreampVlf(j0) * (1 - v) + t.PreampVlf(j0 + 1) * v) / 32;
    } else {
      const double k = (t.PreampVlf(0) / 32.0 + 0.8) * 300e3;
      p = t.PreampLow(0) * 0.1 - k / rf + 0.8;
    }
  }
  if (ifPath == 1) ref -= offset;
  return ref + g + 5.0 * step - p;
}

class Calibration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene_ = new SceneFile("calibration", kScene); }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  static SceneFile* scene_;
};
SceneFile* Calibration::scene_ = nullptr;

// Decoding the factory table gives the model's gain within the fields'
// quantization, for every setting the correction knows, on and off the grids.
TEST_F(Calibration, TheFactoryTableDecodesToTheGainModel) {
  Rig rig("10000061");
  ASSERT_TRUE(rig.ok()) << rig.error();
  const Table table = ReadTable(rig);
  EXPECT_EQ(table, FileImage("10000061"));
  const protocol::CalTableView view(table.data());
  const double freqs[] = {0.1e6, 0.25e6, 0.3e6, 0.52e6, 0.8e6, 1e6,   1.5e6,   7.1e6,  55.5e6,
                          100e6, 149.9e6, 150e6, 151.3e6, 433.92e6, 1e9, 2.4005e9, 4.399e9};
  double worst = 0;
  for (double f : freqs) {
    for (int step = 0; step < 4; ++step) {
      for (int path = 0; path < 2; ++path) {
        for (bool preamp : {false, true}) {
          for (int sensitivity = 0; sensitivity < 3; ++sensitivity) {
            sim::FrontEnd fe;
            fe.attenuatorStep = step;
            fe.preamp = preamp;
            fe.reducedGain = sensitivity == 0;
            fe.raisedGain = sensitivity == 2;
            fe.ifPath = path;
            const double error =
                Correction(view, f, step, preamp, sensitivity, path) + sim::GainDb(f, fe);
            worst = std::max(worst, std::fabs(error));
            EXPECT_NEAR(error, 0.0, 0.1) << f << " step " << step << " path " << path
                                         << " preamp " << preamp << " sens " << sensitivity;
          }
        }
      }
    }
  }
  // Not a table of zeros that happens to match: the uncorrected gain is well off.
  sim::FrontEnd fe;
  fe.ifPath = 0;
  EXPECT_GT(std::fabs(sim::GainDb(4e9, fe) + 10.0), 3.0);
  RecordProperty("worst_error_db", std::to_string(worst));
}

// The IF response bytes absorb the difference between the sweep's passband
// table and the true passband: nearly flat around 86 over the +-110 kHz a sweep
// keeps (cells 2 to 45), further out they follow the tables apart; IF path 1 is
// read at its first cell only, which holds the band's mean.
TEST_F(Calibration, TheIfResponseBytesAreNearlyFlat) {
  Rig rig("10000061");
  ASSERT_TRUE(rig.ok()) << rig.error();
  const Table table = ReadTable(rig);
  const protocol::CalTableView view(table.data());
  for (int c = 0; c < protocol::cal::kIfResponseCells; ++c) {
    const bool kept = c >= 2 && c <= 45;
    EXPECT_NEAR(10 * std::log10(view.IfResponse(0, c) / 0.86), 0.0, kept ? 0.12 : 0.5) << c;
  }
  // The centre cell (10.690..10.695 MHz): sweep table -0.6 dB, true passband 0 dB.
  EXPECT_NEAR(10 * std::log10(view.IfResponse(0, 23)), -0.6, 0.03);
  EXPECT_NEAR(view.IfResponse(1, 0), 0.86, 0.01);
  for (int c = 1; c < protocol::cal::kIfResponseCells; ++c) {
    EXPECT_EQ(view.IfResponse(1, c), view.IfResponse(1, 0));
  }
}

// oscillatorRatio = 1 / (1 + e): the library multiplies planned frequencies by it.
TEST_F(Calibration, TheTrimEncodesNominalOverActual) {
  for (const auto& [serial, ppm] : {std::pair<const char*, double>{"10000061", 2.5},
                                    std::pair<const char*, double>{"10000062", -17.3},
                                    std::pair<const char*, double>{"10000063", 0.0}}) {
    Rig rig(serial);
    ASSERT_TRUE(rig.ok()) << rig.error();
    const Table table = ReadTable(rig);
    const double e = ppm * 1e-6;
    EXPECT_NEAR(protocol::CalTableView(table.data()).OscillatorRatio(), 1.0 / (1.0 + e), 0.5e-9)
        << serial;
  }
}

// A table written with 'E' is kept in the image and read back after a restart
// of the virtual receiver; the library's substitution of a leading 0xFF 0x01
// is what the EEPROM then holds.
TEST_F(Calibration, AWrittenTableSurvivesARestart) {
  Table written{};
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t lookAlike[4] = {0xFF, 0x01, 0x20, 0x30};
  std::copy(lookAlike, lookAlike + 4, written.begin() + 400);
  {
    Rig rig("10000064");
    ASSERT_TRUE(rig.ok()) << rig.error();
    WriteTable(rig, written);
  }
  Table expected = written;
  expected[400] = protocol::kEepromWordSubstitute;
  EXPECT_EQ(FileImage("10000064"), expected);
  Rig restarted("10000064");
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(ReadTable(restarted), expected);
}

// A cancel ends a write where it stands; reads in the middle of a write are
// answered and take no word; data words outside a write are refused.
TEST_F(Calibration, CancelAndReadsDuringAWrite) {
  Rig rig("10000063");
  ASSERT_TRUE(rig.ok()) << rig.error();
  const Table before = ReadTable(rig);
  rig.Send(protocol::EepromWriteEnable());
  for (int w = 0; w < 10; ++w) {
    const std::uint8_t word[4] = {0x11, 0x22, 0x33, static_cast<std::uint8_t>(w)};
    rig.Send(protocol::EepromWord(word));
    if (w == 4) {
      rig.Send(protocol::EepromRead(0x0FFC));  // the last word of the image
      const auto reply = rig.ReadReply(4, kReplyTimeoutMs);
      EXPECT_EQ(reply, std::vector<std::uint8_t>(before.end() - 4, before.end()));
    }
  }
  rig.Send(protocol::EepromWriteCancel());
  const std::uint8_t late[4] = {0x99, 0x99, 0x99, 0x99};
  rig.Send(protocol::EepromWord(late));     // after the cancel: no write in progress
  rig.Send(protocol::EepromRead(0x1000));  // an address past the end: not a read
  EXPECT_EQ(rig.ReadReply(4, 50).size(), 0u);
  const auto lines = scene_->TraceLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("cmd ? 45 99 99 99 99"), std::string::npos);
  EXPECT_NE(lines.back().find("cmd ? 45 FF 01 00 10"), std::string::npos);
  Table expected = before;
  for (int w = 0; w < 10; ++w) {
    expected[4 * w] = 0x11;
    expected[4 * w + 1] = 0x22;
    expected[4 * w + 2] = 0x33;
    expected[4 * w + 3] = static_cast<std::uint8_t>(w);
  }
  EXPECT_EQ(ReadTable(rig), expected);
}

}  // namespace
}  // namespace kv::simtest

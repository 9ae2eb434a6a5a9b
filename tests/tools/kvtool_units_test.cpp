// kvtool's library-independent parts: values, sweep formats, SigMF, the table
// cache and the plots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sstream>
#include <vector>

#include "test_support.h"
#include "tools/kvtool/formats.h"
#include "tools/kvtool/plot.h"
#include "tools/kvtool/sigmf.h"
#include "tools/kvtool/sweep.h"
#include "tools/kvtool/values.h"

namespace kvtool {
namespace {

TEST(KvtoolValues, FrequenciesWithSuffixes) {
  struct Case {
    const char* text;
    double hz;  // < 0: not a frequency
  };
  const Case cases[] = {
      {"100.3M", 100.3e6}, {"100.3m", 100.3e6}, {"433.92e6", 433.92e6}, {"7100k", 7.1e6},
      {"7100K", 7.1e6},    {"1.2G", 1.2e9},     {"89300000", 89.3e6},   {"100.3MHz", 100.3e6},
      {"5Hz", 5},          {"abc", -1},         {"", -1},               {"100.3X", -1},
      {"100.3Mz", -1},     {" 100M", -1},       {"1e999", -1},          {"nan", -1},
  };
  for (const Case& c : cases) {
    const std::optional<double> hz = ParseFrequency(c.text);
    if (c.hz < 0) {
      EXPECT_FALSE(hz.has_value()) << c.text;
    } else {
      ASSERT_TRUE(hz.has_value()) << c.text;
      EXPECT_DOUBLE_EQ(*hz, c.hz) << c.text;
    }
  }
}

TEST(KvtoolValues, RangesAndTheirChecks) {
  const std::optional<FrequencyRange> fm = ParseRange("88M:108M");
  ASSERT_TRUE(fm.has_value());
  EXPECT_DOUBLE_EQ(fm->startHz, 88e6);
  EXPECT_DOUBLE_EQ(fm->stopHz, 108e6);
  EXPECT_TRUE(CheckRange("RANGE", *fm).empty());
  for (const char* bad : {"88M", "88M:", ":108M", "88M:108M:120M", "abc:108M", "88M-108M"}) {
    EXPECT_FALSE(ParseRange(bad).has_value()) << bad;
  }
  // Reversed, empty and out-of-range ranges name the argument and the bounds.
  for (const FrequencyRange& r : {FrequencyRange{108e6, 88e6}, FrequencyRange{88e6, 88e6},
                                  FrequencyRange{10, 88e6}, FrequencyRange{88e6, 5e9}}) {
    const std::string problem = CheckRange("RANGE", r);
    EXPECT_EQ(problem.rfind("RANGE", 0), 0u) << problem;
  }
  EXPECT_NE(CheckFrequency("FREQ", 5e9).find("20 kHz to 4.4 GHz"), std::string::npos);
  EXPECT_EQ(FormatFrequency(100.3e6), "100.3 MHz");
  for (double step : {0.0, 5.0, 10.0, 15.0}) EXPECT_TRUE(IsAttenuatorStep(step));
  for (double other : {7.0, 2.5, -5.0, 20.0}) EXPECT_FALSE(IsAttenuatorStep(other));
}

TEST(KvtoolFormats, CsvHasOneWholeLinePerPoint) {
  const SweepHop hop{88e6, 500.0, {-80.0, -30.004, -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(CsvHeader(false), "frequency_hz,dbm\n");
  EXPECT_EQ(CsvLines(hop, -1), "88000000,-80.00\n88000500,-30.00\n88001000,-inf\n");
  EXPECT_EQ(CsvLines(hop, 3).substr(0, 20), "3,88000000,-80.00\n3,");
}

// rtl_power's readers split on ", " and take: date, time, Hz low, Hz high,
// Hz step, samples, then the dB values, which must fill low..high at step.
TEST(KvtoolFormats, RtlPowerLinesParseAsItsReadersExpect) {
  std::vector<double> levels(420);
  for (std::size_t k = 0; k < levels.size(); ++k) levels[k] = -90.0 + 0.01 * static_cast<double>(k);
  const SweepHop hop{88e6, 474.71787109375, levels};
  const std::string line = RtlPowerLine(hop, 1700000000, 1024);
  ASSERT_EQ(line.back(), '\n');
  const std::vector<std::string> columns = kv::test::Split(line.substr(0, line.size() - 1), ", ");
  ASSERT_EQ(columns.size(), 6 + levels.size());
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(columns[0].c_str(), "%4d-%2d-%2d", &y, &mo, &d), 3) << columns[0];
  EXPECT_EQ(std::sscanf(columns[1].c_str(), "%2d:%2d:%2d", &h, &mi, &s), 3) << columns[1];
  const long low = std::stol(columns[2]), high = std::stol(columns[3]);
  const double step = std::stod(columns[4]);
  EXPECT_EQ(low, 88000000);
  EXPECT_EQ(std::stoi(columns[5]), 1024);
  // The reader's own frequency list: low, low + step, ... below high.
  const double bins = (static_cast<double>(high) - static_cast<double>(low)) / step;
  EXPECT_NEAR(bins, static_cast<double>(levels.size()), 0.01);
  EXPECT_DOUBLE_EQ(std::stod(columns[6]), -90.0);
  EXPECT_DOUBLE_EQ(std::stod(columns.back()), -85.81);
}

TEST(KvtoolFormats, EveryFormatWritesWholeSweeps) {
  const SweepInfo info{88e6, 88.002e6, 1024, "slow"};
  const SweepHop first{88e6, 500.0, {-80, -70}}, second{88.001e6, 500.0, {-60, -50}};
  for (Format format : {Format::Csv, Format::RtlPower, Format::Json}) {
    const std::string path = kv::test::RuntimeDir() + "/sweep.out";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
      std::unique_ptr<SweepSink> sink = MakeSink(format, out, info, true);
      for (int sweep = 0; sweep < 2; ++sweep) {
        sink->BeginSweep(sweep, 1700000000 + sweep);
        sink->Hop(first);
        sink->Hop(second);
      }
      sink->Finish();
      EXPECT_TRUE(sink->ok());
    }
    std::fclose(out);
    const std::string text = kv::test::ReadText(path);
    switch (format) {
      case Format::Csv:
        EXPECT_EQ(text.substr(0, 23), "sweep,frequency_hz,dbm\n");
        EXPECT_NE(text.find("1,88001500,-50.00\n"), std::string::npos) << text;
        break;
      case Format::RtlPower: {
        const std::vector<std::string> lines = kv::test::Split(text, "\n");
        ASSERT_EQ(lines.size(), 5u);  // four hops and the empty rest
        // Hops are contiguous: each one's Hz high is the next one's Hz low.
        EXPECT_EQ(kv::test::Split(lines[0], ", ")[3], kv::test::Split(lines[1], ", ")[2]);
        break;
      }
      case Format::Json: {
        const nlohmann::json doc = nlohmann::json::parse(text);
        ASSERT_EQ(doc["sweeps"].size(), 2u);
        EXPECT_EQ(doc["sweeps"][1]["frequency_hz"][3], 88001500.0);
        EXPECT_EQ(doc["sweeps"][1]["dbm"][3], -50.0);
        break;
      }
    }
  }
  Format f;
  EXPECT_TRUE(ParseFormat("rtl_power", &f));
  EXPECT_FALSE(ParseFormat("xml", &f));
}

TEST(KvtoolSigmf, DataHoldsExactlyTheSamplesTheMetaAnnounces) {
  const std::string name = kv::test::RuntimeDir() + "/rec";
  SigmfWriter writer;
  std::string error;
  SigmfDescription description;
  description.sampleRateHz = 468750;
  description.hardware = "receiver 1";
  description.levelCorrectionDb = -1.25;
  ASSERT_TRUE(writer.Open(name, description, &error)) << error;
  const std::vector<int> i = {0, 1, -1, 32767, -32768}, q = {-2, 3, 40000, -40000, 5};
  ASSERT_TRUE(writer.BeginCapture(100.3e6, UtcNow(), &error));
  ASSERT_TRUE(writer.Append(i.data(), q.data(), 5, &error));
  ASSERT_TRUE(writer.MarkGap("samples lost", &error));
  ASSERT_TRUE(writer.BeginCapture(100.3e6, UtcNow(), &error));
  ASSERT_TRUE(writer.Append(i.data(), q.data(), 2, &error));
  ASSERT_TRUE(writer.Close(&error)) << error;

  const std::string data = kv::test::ReadText(name + ".sigmf-data");
  ASSERT_EQ(data.size(), 7u * 4u);
  // ci16_le: I then Q, little-endian; values beyond 16 bits are clipped.
  const auto word = [&](std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(data[at]) |
                                     (static_cast<std::uint8_t>(data[at + 1]) << 8));
  };
  EXPECT_EQ(word(0), 0);
  EXPECT_EQ(word(2), -2);
  EXPECT_EQ(word(10), 32767);   // Q 40000
  EXPECT_EQ(word(12), 32767);   // I
  EXPECT_EQ(word(14), -32768);  // Q -40000

  const nlohmann::json meta = nlohmann::json::parse(kv::test::ReadText(name + ".sigmf-meta"));
  const nlohmann::json& global = meta["global"];
  EXPECT_EQ(global["core:datatype"], "ci16_le");
  EXPECT_EQ(global["core:version"], "1.0.0");
  EXPECT_EQ(global["core:sample_rate"], 468750.0);
  EXPECT_EQ(global["core:recorder"], "kvtool");
  EXPECT_EQ(global["core:hw"], "receiver 1");
  EXPECT_EQ(global["kvapi:level_correction_db"], -1.25);
  EXPECT_EQ(global["kvapi:sample_count"], 7);
  ASSERT_EQ(meta["captures"].size(), 2u);
  EXPECT_EQ(meta["captures"][1]["core:sample_start"], 5);
  EXPECT_EQ(meta["captures"][0]["core:frequency"], 100.3e6);
  const std::string when = meta["captures"][0]["core:datetime"];
  EXPECT_EQ(when.size(), 27u) << when;  // 2026-12-16T12:00:00.123456Z
  EXPECT_EQ(when.back(), 'Z');
  ASSERT_EQ(meta["annotations"].size(), 1u);
  EXPECT_EQ(meta["annotations"][0]["core:sample_start"], 5);
}

TEST(KvtoolSigmf, AnUnwritableNameIsReportedAtOnce) {
  SigmfWriter writer;
  std::string error;
  EXPECT_FALSE(writer.Open("/no/such/folder/rec", SigmfDescription{}, &error));
  EXPECT_NE(error.find("/no/such/folder/rec.sigmf-data"), std::string::npos) << error;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

TEST(KvtoolPlot, SpectrumAndWaterfallFilesOfBothKinds) {
  std::vector<double> hz, dbm;
  for (int k = 0; k < 2000; ++k) {
    hz.push_back(88e6 + 10e3 * k);
    dbm.push_back(k == 1230 ? -30.0 : -100.0 + 0.001 * k);
  }
  std::vector<std::vector<double>> rows(5, dbm);
  const std::vector<double> seconds = {0, 1, 2, 3, 4};
  std::string error;
  for (const char* ending : {".png", ".svg"}) {
    const std::string spectrum = kv::test::RuntimeDir() + "/spectrum" + ending;
    const std::string waterfall = kv::test::RuntimeDir() + "/waterfall" + ending;
    ASSERT_TRUE(PlotSpectrum(spectrum, hz, dbm, "88 MHz to 108 MHz", "settings",
                             {{100.3e6, -30.0}}, &error)) << error;
    ASSERT_TRUE(PlotWaterfall(waterfall, hz, rows, seconds, "88 MHz to 108 MHz", "settings",
                              &error)) << error;
    for (const std::string& path : {spectrum, waterfall}) {
      const std::string text = kv::test::ReadText(path);
      ASSERT_GT(text.size(), 1000u) << path;
      if (std::string(ending) == ".png") {
        EXPECT_TRUE(StartsWith(text, "\x89PNG")) << path;
      } else {
        EXPECT_NE(text.find("<svg"), std::string::npos) << path;
      }
    }
  }
  EXPECT_FALSE(PlotSpectrum("/no/such/folder/p.png", hz, dbm, "", "", {}, &error));
  EXPECT_TRUE(IsPlotFile("a.PNG"));
  EXPECT_FALSE(IsPlotFile("a.pdf"));
}

// Tick labels in a unit and with digits chosen from the span: neighbouring
// ticks never read alike, and each reads as its own frequency.
TEST(KvtoolPlot, FrequencyTicksReadDistinctlyAtEverySpan) {
  struct Case {
    double lowHz, highHz;
    const char* unit;
    const char* firstLabel;
  };
  const Case cases[] = {
      {100.29e6, 100.31e6, "kHz", "100290"},   // 20 kHz wide: "100.3" on every tick before
      {433.9195e6, 433.9205e6, "kHz", "433919.6"},
      {7.1e6 - 300, 7.1e6 + 300, "Hz", "7099700"},
      {88e6, 108e6, "MHz", "90"},
      {99.5e6, 101e6, "MHz", "99.5"},
      {20e3, 4.4e9, "GHz", "1"},
      {1e9, 1.0004e9, "kHz", "1000000"},
  };
  for (const Case& c : cases) {
    const FrequencyAxis axis = ChooseFrequencyAxis(c.lowHz, c.highHz);
    EXPECT_EQ(axis.unit, c.unit) << c.lowHz << " to " << c.highHz;
    const std::vector<std::string> labels = FrequencyTickLabels(c.lowHz, c.highHz);
    ASSERT_GE(labels.size(), 3u) << c.lowHz << " to " << c.highHz;
    EXPECT_LE(labels.size(), 12u) << c.lowHz << " to " << c.highHz;
    EXPECT_EQ(labels.front(), c.firstLabel) << c.lowHz << " to " << c.highHz;
    for (std::size_t k = 0; k < labels.size(); ++k) {
      if (k > 0) {
        EXPECT_NE(labels[k], labels[k - 1]) << c.lowHz << " to " << c.highHz;
      }
      // The label is its tick's frequency to within a hundredth of a step.
      const double tickHz = (std::ceil(c.lowHz / axis.hzPerUnit / axis.step - 1e-9) +
                             static_cast<double>(k)) * axis.step * axis.hzPerUnit;
      EXPECT_NEAR(std::stod(labels[k]) * axis.hzPerUnit, tickHz, 0.01 * axis.step * axis.hzPerUnit)
          << labels[k];
      EXPECT_GE(tickHz, c.lowHz - 1e-3);
      EXPECT_LE(tickHz, c.highHz + 1e-3);
    }
  }
}

// Marker labels never overlap and stay in the frame, however close the markers.
TEST(KvtoolPlot, MarkerLabelsDoNotOverlap) {
  constexpr double kWidth = 260, kHeight = 120, kLabelHeight = 4;
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> anchors;  // mm, strongest first
    std::size_t shownAtLeast;
  };
  const Case cases[] = {
      {"three carriers within a label's width", {{130, 100}, {131, 99}, {129, 70}}, 3},
      {"five at one level side by side", {{100, 60}, {110, 60}, {120, 60}, {90, 60}, {80, 60}}, 5},
      {"at both edges", {{0, 50}, {kWidth, 50}, {2, 48}, {kWidth - 2, 48}}, 4},
      {"at the top of the frame", {{50, 118}, {52, 117}, {54, 116}}, 3},
      {"more than fit one above the other", std::vector<std::pair<double, double>>(40, {130, 60}), 20},
  };
  for (const Case& c : cases) {
    const std::vector<double> widths(c.anchors.size(), 40.0);
    const std::vector<LabelBox> boxes = PlaceLabels(c.anchors, widths, kLabelHeight, kWidth, kHeight);
    ASSERT_EQ(boxes.size(), c.anchors.size()) << c.name;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const LabelBox& a = boxes[i];
      if (!a.shown) continue;
      ++shown;
      EXPECT_GE(a.left, 0.0) << c.name << " " << i;
      EXPECT_LE(a.left + a.width, kWidth + 1e-9) << c.name << " " << i;
      EXPECT_GE(a.bottom, 0.0) << c.name << " " << i;
      EXPECT_LE(a.bottom + a.height, kHeight + 1e-9) << c.name << " " << i;
      // Over its own marker where the frame allows.
      EXPECT_LE(a.left, c.anchors[i].first) << c.name << " " << i;
      EXPECT_GE(a.left + a.width, c.anchors[i].first) << c.name << " " << i;
      for (std::size_t j = 0; j < i; ++j) {
        const LabelBox& b = boxes[j];
        const bool apart = !b.shown || a.left >= b.left + b.width || b.left >= a.left + a.width ||
                           a.bottom >= b.bottom + b.height || b.bottom >= a.bottom + a.height;
        EXPECT_TRUE(apart) << c.name << ": labels " << j << " and " << i;
      }
    }
    EXPECT_GE(shown, c.shownAtLeast) << c.name;
  }
}

// A PNG read back as rows of RGB pixels.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* At(unsigned x, unsigned y) const { return &rgb[(y * width + x) * 3]; }
};

Picture ReadPng(const std::string& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return {};
  picture.width = image.width;
  picture.height = image.height;
  return picture;
}

bool Near(const unsigned char* pixel, int red, int green, int blue) {
  return std::abs(pixel[0] - red) < 12 && std::abs(pixel[1] - green) < 12 &&
         std::abs(pixel[2] - blue) < 12;
}

// The waterfall's frame on its 1200 x 700 page, in pixels, and the colours of
// the top and the bottom of its colour scale.
constexpr unsigned kFrameLeft = 120, kFrameRight = 1032, kFrameTop = 98, kFrameBottom = 602;
constexpr unsigned kTickClear = 12;
constexpr int kTopColour[] = {230, 26, 26}, kBottomColour[] = {0, 0, 77};

// Each sweep is a row of its own, the last one included, however few.
TEST(KvtoolPlot, AWaterfallDrawsARowForEverySweep) {
  for (std::size_t sweeps : {2u, 3u, 5u}) {
    std::vector<double> hz;
    for (int k = 0; k < 200; ++k) hz.push_back(88e6 + 100e3 * k);
    std::vector<std::vector<double>> rows;
    std::vector<double> seconds;
    for (std::size_t r = 0; r < sweeps; ++r) {
      rows.emplace_back(hz.size(), -100.0 + 10.0 * static_cast<double>(r));
      seconds.push_back(1.5 * static_cast<double>(r));
    }
    const std::string path = kv::test::RuntimeDir() + "/rows.png";
    std::string error;
    ASSERT_TRUE(PlotWaterfall(path, hz, rows, seconds, "t", "s", &error)) << error;
    const Picture picture = ReadPng(path);
    ASSERT_EQ(picture.width, 1200u);
    // Colour bands down the middle of the frame (clear of its tick marks), one
    // per sweep, the first sweep's (the scale's bottom) at the bottom and the
    // last's at the top.
    std::size_t bands = 0;
    const unsigned x = (kFrameLeft + kFrameRight) / 2;
    for (unsigned y = kFrameTop + kTickClear; y < kFrameBottom - kTickClear; ++y) {
      if (y == kFrameTop + kTickClear ||
          !std::equal(picture.At(x, y), picture.At(x, y) + 3, picture.At(x, y - 1))) {
        ++bands;
      }
    }
    EXPECT_EQ(bands, sweeps) << sweeps << " sweeps";
    const unsigned char* top = picture.At(x, kFrameTop + kTickClear);
    const unsigned char* bottom = picture.At(x, kFrameBottom - kTickClear);
    EXPECT_TRUE(Near(top, kTopColour[0], kTopColour[1], kTopColour[2])) << sweeps << " sweeps";
    EXPECT_TRUE(Near(bottom, kBottomColour[0], kBottomColour[1], kBottomColour[2]))
        << sweeps << " sweeps";
  }
}

// Wider than its pixels, a waterfall shows in each pixel the highest level of
// its points: a carrier one point wide keeps the top colour wherever it falls,
// and a noise floor with deep nulls between its points is drawn at its level,
// the bottom of the scale, not somewhere above the nulls.
TEST(KvtoolPlot, AThinnedWaterfallKeepsEachPixelsHighestLevel) {
  for (std::size_t points : {1824u, 4000u, 20011u}) {
    constexpr std::size_t kSweeps = 6;
    std::vector<double> hz;
    for (std::size_t k = 0; k < points; ++k) hz.push_back(50e6 + 1e3 * static_cast<double>(k));
    std::vector<std::vector<double>> rows;
    std::vector<double> seconds;
    for (std::size_t r = 0; r < kSweeps; ++r) {
      std::vector<double> dbm(points);
      for (std::size_t k = 0; k < points; ++k) dbm[k] = k % 2 == 0 ? -113.0 : -147.0;
      dbm[points / 9 + r * (points / 7) + r] = -40.0;
      rows.push_back(std::move(dbm));
      seconds.push_back(static_cast<double>(r));
    }
    const std::string path = kv::test::RuntimeDir() + "/thinned.png";
    std::string error;
    ASSERT_TRUE(PlotWaterfall(path, hz, rows, seconds, "t", "s", &error)) << error;
    const Picture picture = ReadPng(path);
    ASSERT_EQ(picture.width, 1200u);
    const unsigned rowHeight = (kFrameBottom - kFrameTop) / kSweeps;
    for (std::size_t r = 0; r < kSweeps; ++r) {
      const unsigned y = kFrameBottom - static_cast<unsigned>(r) * rowHeight - rowHeight / 2;
      std::size_t carrierPixels = 0, floorPixels = 0;
      for (unsigned x = kFrameLeft + kTickClear; x < kFrameRight - kTickClear; ++x) {
        const unsigned char* pixel = picture.At(x, y);
        carrierPixels += Near(pixel, kTopColour[0], kTopColour[1], kTopColour[2]);
        floorPixels += Near(pixel, kBottomColour[0], kBottomColour[1], kBottomColour[2]);
      }
      EXPECT_GE(carrierPixels, 1u) << points << " points, sweep " << r;
      EXPECT_GT(floorPixels, 800u) << points << " points, sweep " << r;
    }
  }
}

// The hops kvtool writes as they come are the host layer's plan: they must
// tile the range on one grid, or the outputs' frequencies would be wrong.
TEST(KvtoolSweepPlan, HopsAreContiguousOnOneGridAndCoverTheRange) {
  struct Case {
    double start, stop;
    bool fast;
    int fft;
    bool empty;
  };
  const Case cases[] = {
      {88e6, 108e6, false, 1024, false},     // many hops
      {100e6, 100.001e6, false, 1024, false}, // shorter than one hop
      {88e6, 108e6, true, 64, false},         // the fast sweep's raster
      {20e3, 4.4e9, true, 8, false},          // the whole range
      {100e6, 99e6, false, 1024, true},       // nothing to sweep
  };
  for (const Case& c : cases) {
    SweepRequest request;
    request.range = {c.start, c.stop};
    request.fast = c.fast;
    request.fftSize = c.fft;
    const std::vector<HopPlan> hops = PlanSweep(request);
    ASSERT_EQ(hops.empty(), c.empty) << c.start << ":" << c.stop;
    if (hops.empty()) continue;
    const double bin = SweepBinHz(request);
    ASSERT_GT(bin, 0);
    EXPECT_DOUBLE_EQ(hops.front().lowHz, c.start);
    long points = 0;
    for (std::size_t h = 0; h < hops.size(); ++h) {
      EXPECT_GT(hops[h].points, 0);
      if (h > 0) {
        EXPECT_NEAR(hops[h].lowHz, hops[h - 1].lowHz + hops[h - 1].points * bin, 1e-3);
      }
      points += hops[h].points;
    }
    EXPECT_EQ(points, SweepPoints(request));
    const double end = hops.back().lowHz + hops.back().points * bin;
    EXPECT_GE(end, c.stop - 1e-3);
    EXPECT_LT(end, c.stop + bin);
  }
}

TEST(KvtoolSweepPlan, StrongestCarriersAboveTheFloorStrongestFirst) {
  std::vector<double> hz, dbm;
  for (int k = 0; k < 1000; ++k) {
    hz.push_back(88e6 + 20e3 * k);
    dbm.push_back(-100.0 + (k % 3));
  }
  dbm[100] = -42;  // a carrier with a shoulder that is not a second one
  dbm[101] = -45;
  dbm[500] = -30;
  dbm[800] = -55;
  dbm[900] = -95;  // within the floor's reach: not a carrier
  const std::vector<PlotMarker> found = FindCarriers(hz, dbm, 5, 20.0, 150e3).carriers;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_DOUBLE_EQ(found[0].frequencyHz, hz[500]);
  EXPECT_DOUBLE_EQ(found[0].dbm, -30.0);
  EXPECT_DOUBLE_EQ(found[1].frequencyHz, hz[100]);
  EXPECT_DOUBLE_EQ(found[2].frequencyHz, hz[800]);
  EXPECT_EQ(FindCarriers(hz, dbm, 1, 20.0, 150e3).carriers.size(), 1u);
}

TEST(KvtoolSweepPlan, SweepSettingsTheCaptureCannotServeAreNamed) {
  struct Case {
    bool fast;
    int fft, blocks;
    const char* named;  // empty: accepted
    double startHz = 88e6, stopHz = 108e6;
    const char* plot = "";
  };
  const Case cases[] = {
      {false, 1024, 1, ""},       {false, 256, 2, ""},         {false, 1000, 1, "--fft"},
      {false, 256, 1, "--blocks"}, {false, 65536, 1, ""},       {false, 65536, 2, "--blocks"},
      {false, 1024, 0, "--blocks"}, {true, 64, 1, ""},          {true, 512, 1, "--fft"},
      // The receiver's fast sweep takes 8 to 256 points.
      {true, 4, 1, "--fft"}, {true, 2, 1, "--fft"}, {true, 8, 1, ""}, {true, 256, 1, ""},
      // The whole range: 9.3 million points at FFT 1024; 593 million at 65536 are refused.
      {false, 1024, 1, "", 20e3, 4.4e9}, {false, 65536, 1, "--fft", 20e3, 4.4e9},
      // A plot of one point cannot be drawn: said before the start, not after the sweep.
      {false, 1024, 1, "--plot", 100e6, 100.0001e6, "one.png"},
      {false, 1024, 1, "", 100e6, 100.001e6, "three.png"},
  };
  for (const Case& c : cases) {
    SweepRequest request;
    request.fast = c.fast;
    request.fftSize = c.fft;
    request.blocks = c.blocks;
    request.range = {c.startHz, c.stopHz};
    request.plot = c.plot;
    const std::string problem = CheckSweepRequest(request);
    if (std::string(c.named).empty()) {
      EXPECT_TRUE(problem.empty()) << c.fft << " x " << c.blocks << ": " << problem;
    } else {
      EXPECT_EQ(problem.rfind(c.named, 0), 0u) << c.fft << " x " << c.blocks << ": " << problem;
    }
  }
}

// Carriers are told from the noise by the floor around them, a weak carrier
// beside strong ones is listed when the spectrum parts them, and what is
// counted as a listed carrier's own is said.
TEST(KvtoolSweepPlan, CarriersStandClearOfTheLocalFloorAndMergesAreCounted) {
  constexpr double kBinHz = 1e3;
  struct Case {
    const char* name;
    double startHz;
    std::size_t points;
    double floorStartDb, floorEndDb;  // a floor that rises linearly across the sweep
    std::vector<std::pair<double, double>> tones;  // Hz, dBm: one bin each
    std::vector<std::pair<double, int>> sidebands;  // Hz of a tone, pairs of sidebands
    std::vector<double> listedHz;                    // strongest first
    std::vector<int> merged;
    // A wideband FM carrier centred here: 75 lines 2 kHz apart with the floor
    // between them, the two at +-40 kHz strongest.
    double fmCombHz = 0;
  };
  const Case cases[] = {
      {"a weak tone between two strong ones 100 kHz away", 149.5e6, 1000, -110, -110,
       {{149.9e6, -30}, {150.0e6, -50}, {150.1e6, -30}}, {}, {149.9e6, 150.1e6, 150.0e6}, {0, 0, 0}},
      {"noise on a floor that rises 40 dB across the sweep", 20e3, 20000, -125, -85,
       {{2e6, -60}}, {}, {2e6}, {0}},
      {"a modulated carrier: its sidebands are its own", 100e6, 2000, -110, -110,
       {{100.3e6, -30}, {100.9e6, -70}}, {{100.3e6, 3}}, {100.3e6, 100.9e6}, {6, 0}},
      {"a wideband FM carrier is one carrier, its comb of lines its own", 94.5e6, 400, -110, -110,
       {}, {}, {94.66e6}, {74}, 94.7e6},
  };
  for (const Case& c : cases) {
    std::vector<double> hz(c.points), dbm(c.points);
    std::uint32_t noise = 12345;
    for (std::size_t k = 0; k < c.points; ++k) {
      hz[k] = c.startHz + kBinHz * static_cast<double>(k);
      noise = noise * 1664525u + 1013904223u;
      // Noise up to 8 dB either side of the floor.
      const double spread = 16.0 * (static_cast<double>(noise >> 8) / 16777216.0) - 8.0;
      dbm[k] = c.floorStartDb + (c.floorEndDb - c.floorStartDb) * static_cast<double>(k) /
                                    static_cast<double>(c.points) + spread;
    }
    const auto at = [&](double f) { return static_cast<std::size_t>(std::lround((f - c.startHz) / kBinHz)); };
    for (const auto& [f, level] : c.tones) dbm[at(f)] = level;
    for (const auto& [f, pairs] : c.sidebands) {
      // Lines 3 bins apart, 4 dB down each, with shallow dips between them.
      for (int n = 1; n <= pairs; ++n) {
        for (int side : {-1, 1}) {
          const long centre = static_cast<long>(at(f)) + side * 3 * n;
          dbm[static_cast<std::size_t>(centre)] = dbm[at(f)] - 4.0 * n;
          dbm[static_cast<std::size_t>(centre - side)] = dbm[at(f)] - 4.0 * n - 3.0;
          dbm[static_cast<std::size_t>(centre - 2 * side)] = dbm[at(f)] - 4.0 * n - 3.0;
        }
      }
    }
    if (c.fmCombHz > 0) {
      for (int n = -37; n <= 37; ++n) dbm[at(c.fmCombHz + 2e3 * n)] = std::abs(n) == 20 ? -30 : -40;
    }
    const CarrierSearch found = FindCarriers(hz, dbm, 10, 20.0, 150e3);
    ASSERT_EQ(found.carriers.size(), c.listedHz.size()) << c.name;
    ASSERT_EQ(found.merged.size(), c.listedHz.size()) << c.name;
    for (std::size_t k = 0; k < c.listedHz.size(); ++k) {
      EXPECT_DOUBLE_EQ(found.carriers[k].frequencyHz, c.listedHz[k]) << c.name;
      EXPECT_EQ(found.merged[k], c.merged[k]) << c.name;
    }
  }
}

TEST(KvtoolSweepPlan, TheWaterfallStaysBoundedAndKeepsEveryCarrier) {
  constexpr std::size_t kPoints = 10000, kColumns = 100, kRows = 8;
  std::vector<double> hz;
  for (std::size_t k = 0; k < kPoints; ++k) hz.push_back(1e6 + 100.0 * static_cast<double>(k));
  WaterfallRows waterfall(hz, kColumns, kRows);
  ASSERT_EQ(waterfall.frequencyHz().size(), kColumns);
  EXPECT_DOUBLE_EQ(waterfall.frequencyHz().front(), hz.front());
  // A carrier one point wide, in a different place in each sweep, on a noise
  // floor far below it: thinning must keep its level, not average it away.
  constexpr int kSweeps = 37;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    std::vector<double> dbm(kPoints, -140.0);
    dbm[static_cast<std::size_t>(sweep) * 250 + 7] = -40.0 - sweep;
    waterfall.Add(dbm, 2.0 * sweep);
    EXPECT_LE(waterfall.rows().size(), kRows) << sweep;
    EXPECT_EQ(waterfall.rows().size(), waterfall.rowSeconds().size());
  }
  // Every sweep is in the picture (none left out), its carrier at full level.
  std::vector<double> strongest;
  for (const std::vector<double>& row : waterfall.rows()) {
    ASSERT_EQ(row.size(), kColumns);
    for (double v : row) {
      if (v > -100) strongest.push_back(v);
    }
  }
  ASSERT_EQ(strongest.size(), static_cast<std::size_t>(kSweeps));
  std::sort(strongest.begin(), strongest.end());
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    EXPECT_DOUBLE_EQ(strongest[static_cast<std::size_t>(kSweeps - 1 - sweep)], -40.0 - sweep);
  }
  EXPECT_DOUBLE_EQ(waterfall.rowSeconds().front(), 0.0);
  for (std::size_t r = 1; r < waterfall.rowSeconds().size(); ++r) {
    EXPECT_GT(waterfall.rowSeconds()[r], waterfall.rowSeconds()[r - 1]);
  }
}

TEST(KvtoolValues, GeneratorSweepsAreLabelledWithTheFrequenciesSent) {
  struct Case {
    double startHz, stopHz;
    int points;
    double startSent, stepSent;  // stepSent 0: refused, naming --points
  };
  const Case cases[] = {
      {50e6, 90e6, 81, 50e6, 500e3},           // an even spread in whole units
      {60e6, 60.1e6, 7, 60e6, 16660},          // 16,666.7 Hz: the generator takes 16,660
      {60000005, 60.1e6, 2, 60e6, 100000},     // the start, too, in whole units
      {100e6, 100.001e6, 201, 0, 0},           // 5 Hz: below the generator's 10 Hz
      {100e6, 100.002e6, 201, 100e6, 10},      // 10 Hz: the smallest step
  };
  for (const Case& c : cases) {
    const TgSweepAxis axis = PlanTgAxis({c.startHz, c.stopHz}, c.points);
    if (c.stepSent == 0) {
      EXPECT_EQ(axis.problem.rfind("--points", 0), 0u) << c.points << ": " << axis.problem;
      continue;
    }
    EXPECT_TRUE(axis.problem.empty()) << axis.problem;
    EXPECT_DOUBLE_EQ(axis.startHz, c.startSent);
    EXPECT_DOUBLE_EQ(axis.stepHz, c.stepSent);
    EXPECT_LE(axis.startHz + (c.points - 1) * axis.stepHz, c.stopHz) << "within the range";
  }
}

}  // namespace
}  // namespace kvtool

// `kvtool serve`'s checks that need no receiver: which settings are taken and
// which refused, and which Host and Origin headers are let in.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/kvtool/serve_settings.h"

namespace kvtool {
namespace {

TEST(KvtoolServe, SettingsTakenAndResolved) {
  struct Case {
    const char* body;
    bool fast;
    int fft;
    double startHz, stopHz;
  };
  // From the defaults: 88 to 108 MHz at about 10 kHz.
  const Case cases[] = {
      {R"({})", false, 64, 88e6, 108e6},
      {R"({"start_hz": 99e6, "stop_hz": 101e6})", false, 64, 99e6, 101e6},
      {R"({"rbw_hz": 475})", false, 1024, 88e6, 108e6},
      {R"({"fft": 4096})", false, 4096, 88e6, 108e6},
      // A wide span goes to the fast sweep when its spacing allows.
      {R"({"start_hz": 100e6, "stop_hz": 900e6, "rbw_hz": 25e3})", true, 16, 100e6, 900e6},
      {R"({"start_hz": 100e6, "stop_hz": 900e6, "rbw_hz": 25e3, "mode": "slow"})", false, 16,
       100e6, 900e6},
      {R"({"mode": "fast", "rbw_hz": 6250})", true, 64, 88e6, 108e6},
      {R"({"atten_db": 0, "sensitivity": "raised", "image": "off", "preamp": true})", false, 64,
       88e6, 108e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ServeSettings defaults;
    ServeSettings next;
    SweepRequest request;
    ASSERT_EQ(ChangeSettings(c.body, defaults, &next, &request), "");
    EXPECT_EQ(request.fast, c.fast);
    EXPECT_EQ(request.fftSize, c.fft);
    EXPECT_EQ(request.range.startHz, c.startHz);
    EXPECT_EQ(request.range.stopHz, c.stopHz);
    EXPECT_EQ(next.startHz, c.startHz);
    // A slow sweep's capture is whole 512-pair blocks.
    if (!request.fast) {
      EXPECT_EQ(request.fftSize * request.blocks % 512, 0);
    }
    // Handed on as a change, the settings come out the same whatever they replace.
    ServeSettings other;
    other.rbwHz = 0;
    other.fftSize = 256;
    other.mode = ServeSettings::Mode::Fast;
    other.imageRejection = !next.imageRejection;
    other.frontEnd.preamp = !next.frontEnd.preamp;
    other.frontEnd.sensitivity = 0;
    other.hold = true;
    ServeSettings copy;
    SweepRequest copied;
    ASSERT_EQ(ChangeSettings(SettingsChange(next).dump(), other, &copy, &copied), "");
    EXPECT_EQ(SettingsJson(copy, copied), SettingsJson(next, request));
    EXPECT_EQ(copied.blocks, request.blocks);
  }
  ServeSettings next;
  SweepRequest request;
  ASSERT_EQ(ChangeSettings(R"({"atten_db": 0, "sensitivity": 2, "image": false, "hold": true})",
                           ServeSettings{}, &next, &request),
            "");
  EXPECT_EQ(next.frontEnd.attenuationDb, 0);
  EXPECT_EQ(next.frontEnd.sensitivity, 2);
  EXPECT_FALSE(request.imageRejection);
  EXPECT_TRUE(next.hold);
}

TEST(KvtoolServe, BadSettingsAreRefusedWithTheirReasonAndChangeNothing) {
  struct Case {
    const char* body;
    const char* reasonHas;
  };
  const Case cases[] = {
      {"not json", "not JSON"},
      {"[1, 2]", "JSON object"},
      {R"({"start_hz": "abc"})", "start_hz must be a number"},
      {R"({"start_hz": 110e6})", "stop"},                 // start above stop
      {R"({"stop_hz": 7e9})", "stop_hz"},                 // beyond the receiver
      {R"({"rbw_hz": 0.5})", "rbw_hz"},
      {R"({"rbw_hz": 1e6, "mode": "slow"})", "rbw_hz"},   // coarser than any FFT
      {R"({"fft": 1000})", "fft"},                        // not a power of two
      {R"({"fft": 512, "mode": "fast"})", "fft"},         // beyond the fast sweep
      {R"({"fft": 4294968320})", "fft"},                  // 1024 in its low 32 bits
      {R"({"fft": -4294966272})", "fft"},
      {R"({"sensitivity": 4294967297})", "sensitivity"},  // 1 in its low 32 bits
      {R"({"sensitivity": -1})", "sensitivity"},
      {R"({"mode": "quick"})", "mode"},
      {R"({"atten_db": 7})", "attenuator"},
      {R"({"sensitivity": "loud"})", "sensitivity"},
      {R"({"preamp": 3})", "preamp"},
      {R"({"colour": "red"})", "unknown setting 'colour'"},
      {R"({"rbw_hz": 1000, "fft": 512})", "not both"},
      {R"({"start_hz": 1e6, "stop_hz": 4e9, "rbw_hz": 10, "mode": "slow"})", "points"},
      // More than a page is sent, though a file could take it.
      {R"({"start_hz": 88e6, "stop_hz": 108e6, "rbw_hz": 60})", "are served"},
  };
  ServeSettings current;
  current.startHz = 99e6;
  current.stopHz = 101e6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ServeSettings next = current;
    next.startHz = -1;  // marks "left as it was"
    SweepRequest request;
    request.fftSize = -1;
    const std::string reason = ChangeSettings(c.body, current, &next, &request);
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    EXPECT_EQ(next.startHz, -1);
    EXPECT_EQ(request.fftSize, -1);
  }
}

TEST(KvtoolServe, HostMustBeAnAddressOrLocalhostOnOurPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8090", true},    {"localhost:8090", true},      {"LocalHost:8090", true},
      {"[::1]:8090", true},        {"192.168.1.20:8090", true},   {"127.0.0.1:8091", false},
      {"127.0.0.1", false},        {"evil.example:8090", false},  {"localhost.evil.example:8090", false},
      {"", false},                 {"[::1", false},               {"[::1]x8090", false},
      {"127.0.0.1:8090:1", false}, {"1.2.3:8090", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, 8090), c.allowed) << c.host;
  EXPECT_TRUE(HostAllowed("localhost", 80));
  // The machine's own name, when the server was told to listen on it (and
  // prints its address with it), and no other.
  EXPECT_TRUE(HostAllowed("bench-pc:8090", 8090, "bench-pc"));
  EXPECT_TRUE(HostAllowed("Bench-PC:8090", 8090, "bench-pc"));
  EXPECT_FALSE(HostAllowed("bench-pc:8091", 8090, "bench-pc"));
  EXPECT_FALSE(HostAllowed("evil.example:8090", 8090, "bench-pc"));
  EXPECT_FALSE(HostAllowed("bench-pc:8090", 8090));
}

TEST(KvtoolServe, ChangesComeFromThePageOrFromScripts) {
  EXPECT_TRUE(OriginAllowed("", "127.0.0.1:8090"));
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8090", "127.0.0.1:8090"));
  EXPECT_FALSE(OriginAllowed("http://evil.example", "127.0.0.1:8090"));
  EXPECT_FALSE(OriginAllowed("http://localhost:8090", "127.0.0.1:8090"));
  EXPECT_FALSE(OriginAllowed("null", "127.0.0.1:8090"));
}

TEST(KvtoolServe, NumbersAsJson) {
  const double values[] = {-30.004, 1.5, NAN, -INFINITY};
  std::string out;
  AppendNumbers(&out, values, 4, 2);
  EXPECT_EQ(out, "[-30.00,1.50,null,null]");
}

}  // namespace
}  // namespace kvtool

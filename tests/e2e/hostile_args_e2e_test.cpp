// Every export with hostile arguments: null pointers, negative and huge sizes,
// indexes outside 0..7, a record never started, a record whose pump died. Each
// call must give a result its declaration documents, touch nothing outside the
// caller's arrays (the sanitizer build checks that) and come back.
//
// One row per call. When an export lands, add its rows to Rows().
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/calibration.h"
#include "test_support.h"

namespace kv {
namespace {

// The record a row runs on; it is made current before the call.
enum class On {
  Started,       // record 0: started, with a tracking generator
  PumpDied,      // record 1: started, then its pump ended
  NeverStarted,  // record 5
};

constexpr int kStarted = 0;
constexpr int kPumpDied = 1;
constexpr int kNeverStarted = 5;
// Longer than any documented wait of one call (a sweep's missing packet and
// the rest of its reply: 2.6 s; a start attempt: several seconds).
constexpr std::uint64_t kCallBoundMs = 15000;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the declaration documents for the row's arguments.
struct Documented {
  std::string text;
  std::function<bool(double)> holds;
};
Documented Is(double expected) {
  return {std::to_string(expected), [expected](double r) { return r == expected; }};
}
Documented OneOf(std::vector<double> expected) {
  std::string text;
  for (double e : expected) text += (text.empty() ? "" : " or ") + std::to_string(e);
  return {text, [expected](double r) {
            for (double e : expected) {
              if (r == e) return true;
            }
            return false;
          }};
}
Documented IsNaN() { return {"NaN", [](double r) { return std::isnan(r); }}; }
Documented IsFinite() { return {"a finite value", [](double r) { return std::isfinite(r); }}; }

struct Row {
  const char* what;
  On on;
  std::function<double()> call;  // the export's result; 0 for a void export
  Documented documented;
};

// Caller arrays of exactly the documented sizes, so that the sanitizers see
// any access past them.
struct Arrays {
  std::vector<int> i = std::vector<int>(4096), q = std::vector<int>(4096);
  std::vector<unsigned char> table = std::vector<unsigned char>(4096);
  std::vector<double> points = std::vector<double>(101, 999.0);
  double frequency = 100e6;
};

double Void(const std::function<void()>& f) {
  f();
  return 0.0;
}

std::vector<Row> Rows(Arrays& a) {
  int* i = a.i.data();
  int* q = a.q.data();
  unsigned char* table = a.table.data();
  double* points = a.points.data();
  double* frequency = &a.frequency;
  return {
      // ---- devices and start-up
      {"SelectDevice(-1)", On::Started, [] { return KVAPI_SelectDevice(-1); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"SelectDevice(8)", On::Started, [] { return KVAPI_SelectDevice(8); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"SelectDevice(INT_MIN)", On::Started, [] { return KVAPI_SelectDevice(INT_MIN); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"Initialize() on an open record 0", On::Started, [] { return KVAPI_Initialize(); },
       Is(KVAPI_ALREADY_OPEN)},
      {"InitializeEx(null, 5)", On::NeverStarted,
       [] { return KVAPI_InitializeEx(nullptr, kNeverStarted); }, Is(KVAPI_ERR_ARGUMENT)},
      {"InitializeEx(null, 0)", On::Started, [] { return KVAPI_InitializeEx(nullptr, 0); },
       Is(KVAPI_ERR_ARGUMENT)},
      {"InitializeEx(table, 8)", On::Started, [table] { return KVAPI_InitializeEx(table, 8); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"InitializeEx(table, INT_MIN)", On::Started,
       [table] { return KVAPI_InitializeEx(table, INT_MIN); }, Is(KVAPI_ERR_DEVICE_INDEX)},
      {"CyclePort() never started", On::NeverStarted, [] { return KVAPI_CyclePort(); },
       Is(KVAPI_ERR_LINK)},
      {"CyclePort() pump died", On::PumpDied, [] { return KVAPI_CyclePort(); },
       Is(KVAPI_ERR_LINK)},
      // ---- identity and calibration
      {"GetSerNum() never started", On::NeverStarted, [] { return KVAPI_GetSerNum(); }, Is(0)},
      {"GetSerNum() pump died", On::PumpDied, [] { return KVAPI_GetSerNum(); }, Is(62000002)},
      {"CopyCalTable(null, 0)", On::Started, [] { return KVAPI_CopyCalTable(nullptr, 0); },
       Is(KVAPI_ERR_ARGUMENT)},
      {"CopyCalTable(table, 8)", On::Started, [table] { return KVAPI_CopyCalTable(table, 8); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"CopyCalTable(table, INT_MIN)", On::Started,
       [table] { return KVAPI_CopyCalTable(table, INT_MIN); }, Is(KVAPI_ERR_DEVICE_INDEX)},
      {"WriteCalTable(null)", On::Started, [] { return Void([] { KVAPI_WriteCalTable(nullptr); }); },
       Is(0)},
      {"WriteCalTable(table) never started", On::NeverStarted,
       [table] { return Void([table] { KVAPI_WriteCalTable(table); }); }, Is(0)},
      {"WriteCalTable(table) pump died", On::PumpDied,
       [table] { return Void([table] { KVAPI_WriteCalTable(table); }); }, Is(0)},
      {"GetTemperature() never started", On::NeverStarted, [] { return KVAPI_GetTemperature(); },
       Is(0.0)},
      {"GetTemperature() pump died", On::PumpDied, [] { return KVAPI_GetTemperature(); },
       Is(0.0)},
      {"LoadTemperatureCorrections(null)", On::Started,
       [] { return KVAPI_LoadTemperatureCorrections(nullptr); }, Is(0)},
      {"LoadTemperatureCorrections(a folder)", On::Started,
       [] { return KVAPI_LoadTemperatureCorrections("/"); }, Is(0)},
      {"LoadTemperatureCorrections() never started", On::NeverStarted,
       [] { return KVAPI_LoadTemperatureCorrections("/no/such/file"); }, Is(0)},
      // ---- streaming
      {"StartStreamingData(8)", On::Started, [] { return KVAPI_StartStreamingData(8); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"StartStreamingData(INT_MAX)", On::Started, [] { return KVAPI_StartStreamingData(INT_MAX); },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"StartStreamingData(-1) never started", On::NeverStarted,
       [] { return KVAPI_StartStreamingData(-1); }, Is(KVAPI_ERR_LINK)},
      {"StartStreamingData(1) pump died", On::Started,
       [] { return KVAPI_StartStreamingData(kPumpDied); }, Is(KVAPI_ERR_LINK)},
      {"GetStreamingPacket(null, null) while streaming", On::Started,
       [] {
         if (KVAPI_StartStreamingData(kStarted) != KVAPI_OK) return -999.0;
         platform::SleepMs(50);
         const int result = KVAPI_GetStreamingPacket(nullptr, nullptr, kStarted);
         KVAPI_StopStreamingData(kStarted);
         return static_cast<double>(result);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetStreamingPacket(I, null)", On::Started,
       [i] { return KVAPI_GetStreamingPacket(i, nullptr, -1); }, Is(KVAPI_ERR_ARGUMENT)},
      {"GetStreamingPacket(I, Q, 8)", On::Started,
       [i, q] { return KVAPI_GetStreamingPacket(i, q, 8); }, Is(KVAPI_ERR_DEVICE_INDEX)},
      {"GetStreamingPacket() never started", On::NeverStarted,
       [i, q] { return KVAPI_GetStreamingPacket(i, q, kNeverStarted); }, Is(KVAPI_ERR_LINK)},
      {"GetStreamingPacket() pump died", On::PumpDied,
       [i, q] { return KVAPI_GetStreamingPacket(i, q, -1); }, Is(KVAPI_ERR_LINK)},
      {"StopStreamingData(INT_MAX)", On::Started,
       [] { return KVAPI_StopStreamingData(INT_MAX); }, Is(KVAPI_ERR_DEVICE_INDEX)},
      {"StopStreamingData() never started", On::NeverStarted,
       [] { return KVAPI_StopStreamingData(-1); }, Is(KVAPI_ERR_LINK)},
      {"StopStreamingData() pump died", On::PumpDied,
       [] { return KVAPI_StopStreamingData(kPumpDied); }, Is(KVAPI_ERR_LINK)},
      // ---- clocks and LO
      {"GetRBW(0, 0)", On::Started, [] { return KVAPI_GetRBW(0, 0); }, Is(kInf)},
      {"GetRBW(-1024, 1)", On::Started, [] { return KVAPI_GetRBW(-1024, 1); }, Is(-1600.0)},
      {"GetRBW(INT_MIN, INT_MIN)", On::Started, [] { return KVAPI_GetRBW(INT_MIN, INT_MIN); },
       IsFinite()},
      {"SetOscRatio(NaN, inf, -1, 0) leaves the ratio", On::Started,
       [] {
         const double before = DeviceTable[kStarted].oscillatorRatio;
         for (double r : {kNaN, kInf, -1.0, 0.0}) KVAPI_SetOscRatio(r);
         return DeviceTable[kStarted].oscillatorRatio == before ? 1.0 : 0.0;
       },
       Is(1.0)},
      {"GetPhaseStep()", On::NeverStarted, [] { return KVAPI_GetPhaseStep(); }, IsFinite()},
      {"SetupLO(null)", On::Started, [] { return KVAPI_SetupLO(nullptr, 0, -1); },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetupLO(NaN, inf, 1e300, -1e9)", On::Started,
       [frequency] {
         for (double f : {kNaN, kInf, 1e300, -1e9}) {
           *frequency = f;
           const int r = KVAPI_SetupLO(frequency, 1, -1);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetupLO(f, 0, 8)", On::Started,
       [frequency] {
         *frequency = 100e6;
         return KVAPI_SetupLO(frequency, 0, 8);
       },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"SetupLO() never started", On::NeverStarted,
       [frequency] {
         *frequency = 100e6;
         return KVAPI_SetupLO(frequency, 0, -1);
       },
       Is(KVAPI_OK)},
      {"SetupLO() pump died", On::PumpDied,
       [frequency] {
         *frequency = 100e6;
         return KVAPI_SetupLO(frequency, 0, kPumpDied);
       },
       Is(KVAPI_OK)},
      // ---- front end and configuration
      {"SetAttenuator(NaN)", On::Started, [] { return KVAPI_SetAttenuator(kNaN); },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"SetAttenuator(-1e300)", On::Started, [] { return KVAPI_SetAttenuator(-1e300); },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"SetAttenuator() never started", On::NeverStarted, [] { return KVAPI_SetAttenuator(10); },
       Is(KVAPI_ERR_LINK)},
      {"SetAttenuator() pump died", On::PumpDied, [] { return KVAPI_SetAttenuator(10); },
       Is(KVAPI_ERR_LINK)},
      {"SetPreamp(INT_MIN)", On::PumpDied, [] { return Void([] { KVAPI_SetPreamp(INT_MIN); }); },
       Is(0)},
      {"IsPreampAvailable() never started", On::NeverStarted,
       [] { return KVAPI_IsPreampAvailable(); }, Is(0)},
      {"SelectExt10MHz() never started", On::NeverStarted, [] { return KVAPI_SelectExt10MHz(); },
       OneOf({KVAPI_ERR_NO_EXT_REF, KVAPI_ERR_LINK})},
      {"SelectExt10MHz() pump died", On::PumpDied, [] { return KVAPI_SelectExt10MHz(); },
       OneOf({KVAPI_ERR_NO_EXT_REF, KVAPI_ERR_LINK})},
      {"SyncTriggerMode(INT_MAX)", On::PumpDied,
       [] { return Void([] { KVAPI_SyncTriggerMode(INT_MAX); }); }, Is(0)},
      {"Configure(NaN attenuation)", On::Started,
       [] { return KVAPI_Configure(kNaN, 1, 1, 1, 0, 1); }, Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"Configure(decimation INT_MIN)", On::Started,
       [] { return KVAPI_Configure(10, 1, 1, INT_MIN, 0, 1); }, Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"Configure(decimation 17)", On::Started, [] { return KVAPI_Configure(10, 1, 1, 17, 0, 1); },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"Configure(IF path 2)", On::Started, [] { return KVAPI_Configure(10, 1, 1, 1, 2, 1); },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"Configure(clock mode -1)", On::Started, [] { return KVAPI_Configure(10, 1, 1, 1, 0, -1); },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"Configure() pump died", On::PumpDied, [] { return KVAPI_Configure(10, 1, 1, 1, 0, 1); },
       Is(KVAPI_ERR_LINK)},
      {"ConfigureFast(inf attenuation)", On::Started,
       [] { return KVAPI_ConfigureFast(kInf, 1, 1, 1, 0, 1); }, Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"ConfigureFast(decimation INT_MAX)", On::Started,
       [] { return KVAPI_ConfigureFast(10, 1, 1, INT_MAX, 0, 1); }, Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"ConfigureFast() never started", On::NeverStarted,
       [] { return KVAPI_ConfigureFast(10, 1, 1, 1, 0, 1); }, Is(KVAPI_ERR_LINK)},
      // ---- power
      {"GetChannelPower(null, null)", On::Started,
       [] { return KVAPI_GetChannelPower(100e6, nullptr, nullptr, 4096); }, IsNaN()},
      {"GetChannelPower(n = -1)", On::Started,
       [i, q] { return KVAPI_GetChannelPower(100e6, i, q, -1); }, IsNaN()},
      {"GetChannelPower(n = INT_MIN)", On::Started,
       [i, q] { return KVAPI_GetChannelPower(100e6, i, q, INT_MIN); }, IsNaN()},
      {"GetLastChannelPower()", On::NeverStarted, [] { return KVAPI_GetLastChannelPower(); },
       IsFinite()},
      {"GetLastChannelFreq()", On::NeverStarted, [] { return KVAPI_GetLastChannelFreq(); },
       IsFinite()},
      // ---- tracking generator
      {"SetTGFreqAtten(NaN)", On::Started, [] { return KVAPI_SetTGFreqAtten(kNaN, 0); },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetTGFreqAtten(1e300)", On::Started, [] { return KVAPI_SetTGFreqAtten(1e300, 0); },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetTGFreqAtten(-1)", On::Started, [] { return KVAPI_SetTGFreqAtten(-1.0, INT_MIN); },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetTGFreqAtten(attenuation INT_MIN)", On::Started,
       [] { return KVAPI_SetTGFreqAtten(1e9, INT_MIN); }, Is(KVAPI_OK)},
      {"TGSyncOff() never started", On::NeverStarted, [] { return KVAPI_TGSyncOff(); },
       Is(KVAPI_ERR_LINK)},
      {"TGSyncOff() pump died", On::PumpDied, [] { return KVAPI_TGSyncOff(); },
       Is(KVAPI_ERR_LINK)},
      {"ProcTGSweep(null)", On::Started,
       [] { return KVAPI_ProcTGSweep(nullptr, 1e6, 1e4, 101, 0); }, Is(KVAPI_ERR_ARGUMENT)},
      {"ProcTGSweep(n = 0, -1, INT_MIN, INT_MAX)", On::Started,
       [points] {
         for (int n : {0, -1, INT_MIN, INT_MAX}) {
           const int r = KVAPI_ProcTGSweep(points, 1e6, 1e4, n, 0);
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcTGSweep(NaN, inf, 1e300, -1e6 and 0 frequencies)", On::Started,
       [points] {
         const double bad[][2] = {{kNaN, 1e4}, {1e6, kInf}, {1e300, 1e4}, {-1e6, 1e4}, {1e6, 0}};
         for (const auto& f : bad) {
           const int r = KVAPI_ProcTGSweep(points, f[0], f[1], 101, 0);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"ProcTGSweep() never started", On::NeverStarted,
       [points] { return KVAPI_ProcTGSweep(points, 1e6, 1e4, 101, 0); }, Is(KVAPI_ERR_LINK)},
      {"ProcTGSweep() pump died", On::PumpDied,
       [points] { return KVAPI_ProcTGSweep(points, 1e6, 1e4, 101, 0); }, Is(KVAPI_ERR_LINK)},
      // ---- fast sweep, baseband sweep and post-processing
      {"BBSPSweep(null)", On::Started, [] { return KVAPI_BBSPSweep(nullptr, 500, 600, 0); },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(INT_MIN..INT_MAX)", On::Started,
       [points] { return KVAPI_BBSPSweep(points, INT_MIN, INT_MAX, 0); }, Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(8192..9000, start beyond the command)", On::Started,
       [points] { return KVAPI_BBSPSweep(points, 8192, 9000, 0); }, Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(step mode INT_MIN, INT_MAX, 8, -1)", On::Started,
       [points] {
         for (int mode : {INT_MIN, INT_MAX, 8, -1}) {
           const int r = KVAPI_BBSPSweep(points, 500, 600, mode);
           if (r != KVAPI_ERR_REJECTED) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_REJECTED);
       },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(139..600, 600..500)", On::Started,
       [points] {
         const int r = KVAPI_BBSPSweep(points, 139, 600, 0);
         return r != KVAPI_ERR_REJECTED ? r : KVAPI_BBSPSweep(points, 600, 500, 0);
       },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep() never started", On::NeverStarted,
       [points] { return KVAPI_BBSPSweep(points, 500, 600, 0); }, Is(KVAPI_ERR_LINK)},
      {"BBSPSweep() pump died", On::PumpDied,
       [points] { return KVAPI_BBSPSweep(points, 500, 600, 0); }, Is(KVAPI_ERR_LINK)},
      // ---- last: rows that start or end records
      {"CyclePowerOnExit() never started", On::NeverStarted,
       [] { return KVAPI_CyclePowerOnExit(); }, Is(0)},
      {"CyclePowerOnExit() pump died", On::PumpDied, [] { return KVAPI_CyclePowerOnExit(); },
       Is(0)},
      {"InitializeNext() with no receiver left on the bus", On::Started,
       [] { return KVAPI_InitializeNext(); }, Is(KVAPI_ERR_LINK)},
  };
}

int Start(int index, const std::string& serial, bool generator) {
  const std::string path = test::RuntimeDir() + "/scene-" + serial + ".json";
  std::ofstream(path) << R"({ "receivers": [ { "serial": ")" << serial << R"(")"
                      << (generator ? R"(, "tracking_generator": { "serial": "62000009" })" : "")
                      << " } ] }";
  setenv("KV_SIM_SCENE", path.c_str(), 1);
  return KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), index);
}

TEST(HostileArguments, EveryExportGivesADocumentedResult) {
  setenv("KV_USB", "sim", 1);
  unsetenv("KV_SIM_TRACE");
  ASSERT_EQ(Start(kPumpDied, "62000002", false), KVAPI_OK);
  ASSERT_TRUE(platform::EndProcess(DeviceTable[kPumpDied].pumpProcess));
  ASSERT_EQ(Start(kStarted, "62000001", true), KVAPI_OK);
  ASSERT_EQ(DeviceTable[kStarted].tgPresent, 1);
  platform::SleepMs(100);  // the ended pump's pipe reports its peer gone

  Arrays arrays;
  const int record[] = {kStarted, kPumpDied, kNeverStarted};
  for (const Row& row : Rows(arrays)) {
    ASSERT_EQ(KVAPI_SelectDevice(record[static_cast<int>(row.on)]), KVAPI_OK);
    const std::uint64_t began = platform::TickCountMs();
    const double result = row.call();
    EXPECT_TRUE(row.documented.holds(result))
        << row.what << ": " << result << ", documented " << row.documented.text;
    EXPECT_LT(platform::TickCountMs() - began, kCallBoundMs) << row.what;
  }
}

}  // namespace
}  // namespace kv

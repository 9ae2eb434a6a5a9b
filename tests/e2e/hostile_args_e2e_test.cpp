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
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The record a row runs on; it is made current before the call.
enum class On {
  // The enumerator values 0, 1 and 2 index the record array in the test body, so their order has
  // to match that array. Moving one without the other would run rows on the wrong record and
  // compare them with another record's documented results.
  Started,       // record 0: started, with a tracking generator
  PumpDied,      // record 1: started, then its pump ended
  NeverStarted,  // record 5
};

// These are indexes into the library's device table. Rows use them in two ways: the test loop
// selects one as the current record, and some rows pass one explicitly as the device argument. A
// device argument of -1 stands for the current record, so such a row takes its state from its On
// value.
constexpr int kStarted = 0;
constexpr int kPumpDied = 1;
// Stays unstarted for the whole run: the one InitializeEx row that names it passes a null table
// and has to be refused. Rows that expect KVAPI_ERR_LINK from an unopened record depend on that,
// so a new row must not start record 5.
constexpr int kNeverStarted = 5;
// Longer than any documented wait of one call (a sweep's missing packet and
// the rest of its reply: 2.6 s; a start attempt: several seconds).
constexpr std::uint64_t kCallBoundMs = 15000;

// What a row returns when a refusal wrote a count it documents as 0.
constexpr double kCountWritten = -997.0;

// NaN compares unequal to everything, itself included. It can be passed as an argument here, but a
// NaN result has to be tested with IsNaN(), because Is(kNaN) would never hold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the declaration documents for the row's arguments.
struct Documented {
  // Goes into the failure message as the documented part, so it should read well after that word.
  std::string text;
  // Takes a double so that status codes, counts and measured values share one check. A 32-bit int
  // converts to double exactly, so comparing codes this way loses nothing.
  std::function<bool(double)> holds;
};
// Exact equality, with no tolerance. This suits status codes, and it also works for Is(kInf),
// since infinity equals itself. A NaN result fails it. The text comes from std::to_string, so
// -1600.0 appears as -1600.000000 in a failure message.
Documented Is(double expected) {
  return {std::to_string(expected), [expected](double r) { return r == expected; }};
}
// For calls where more than one code is acceptable in the row's state, such as SelectExt10MHz() on
// a record without a working link. With an empty list nothing would hold and the row would always
// fail.
Documented OneOf(std::vector<double> expected) {
  std::string text;
  // The separator is added only once the text has content, so two values read "a or b" with no
  // leading "or".
  for (double e : expected) text += (text.empty() ? "" : " or ") + std::to_string(e);
  // Captures the vector by value, because the parameter is gone by the time the test loop calls
  // the predicate.
  return {text, [expected](double r) {
            for (double e : expected) {
              if (r == e) return true;
            }
            return false;
          }};
}
Documented IsNaN() { return {"NaN", [](double r) { return std::isnan(r); }}; }
// Used where the value depends on state and only NaN and the infinities are ruled out, for example
// the phase step or the last channel power.
Documented IsFinite() { return {"a finite value", [](double r) { return std::isfinite(r); }}; }

// One call and the check for its result. The row holds no array itself: its lambda keeps pointers
// or a reference into the Arrays object given to Rows(), so a row must not be run after that
// object is gone.
struct Row {
  // A bare pointer that the row does not own. The string literals used in Rows() live for the
  // whole program, whereas the c_str() of a temporary string would dangle.
  const char* what;
  On on;
  // A lambda that returns int fits here, since std::function converts its result to double. Inside
  // one lambda, though, all return statements must deduce the same type, which is why many rows
  // cast a code to double beside a literal such as -999.0.
  std::function<double()> call;  // the export's result; 0 for a void export
  Documented documented;
};

// Caller arrays of exactly the documented sizes, so that the sanitizers see
// any access past them.
struct Arrays {
  // 4096 pairs serve as input to the processing rows and as targets for the capture rows. Most
  // capture rows expect a refusal, so a write here would come from a call that accepted what it
  // should refuse.
  std::vector<int> i = std::vector<int>(4096), q = std::vector<int>(4096);
  std::vector<unsigned char> table = std::vector<unsigned char>(4096);
  // 101 points match the two trace shapes the rows ask for: ProcTGSweep with n = 101, and
  // BBSPSweep from 500 to 600 inclusive, which is 600 - 500 + 1 = 101. Larger requests made with
  // this array have to be refused before anything is written.
  std::vector<double> points = std::vector<double>(101, 999.0);
  // Shared by all rows that pass a frequency by pointer. Rows that try bad values leave the last
  // one behind, so a row that needs a good frequency sets it to 100e6 itself before its call.
  double frequency = 100e6;
  // One I/Q packet, its history and filter, and the filter's output.
  std::vector<int> packetI = std::vector<int>(512), packetQ = std::vector<int>(512);
  // 64 earlier samples go with a filter of 65 coefficients: the first output of a packet needs the
  // current sample and the 64 before it, so 512 inputs can give 512 outputs.
  std::vector<int> historyI = std::vector<int>(64), historyQ = std::vector<int>(64);
  std::vector<double> firRe = std::vector<double>(65), firIm = std::vector<double>(65);
  std::vector<double> outI = std::vector<double>(512), outQ = std::vector<double>(512);
};

// Lets a void export fit the row's double signature. Such a row is paired with Is(0), which always
// holds once the call returns, so what it really tests is that the call comes back in time and
// stays inside its arrays.
double Void(const std::function<void()>& f) {
  f();
  return 0.0;
}

// A table of bad values in one row: the first result that is not `expected`,
// else `expected`.
template <typename T, typename F>
double EachGives(double expected, std::initializer_list<T> values, F call) {
  // The element type is deduced from the braced list, so a list must be all int or all double.
  // That is why a list for frequencies is written {-1.0, -1e6} and not {-1, -1e6}.
  for (const T& v : values) {
    const double r = call(v);
    // Stops at the first mismatch and hands back the offending result, so the failure message
    // shows what the export gave. It does not show which value caused it. A NaN result also counts
    // as a mismatch.
    if (!(r == expected)) return r;
  }
  // Reached when all values agreed, so a row that wraps this passes with Is(expected). An empty
  // list ends here too.
  return expected;
}

// Runs `call` on the started record configured with a decimation and clock
// family (IF path 0, direct band): the fast sweep and the loops need
// decimation 1 and clock family 0 and refuse anything else.
double Configured(int decimation, int clockMode, const std::function<double()>& call) {
  // Works on the current record, so the rows that use it run on the started one. A failed setup
  // returns -999.0 without making the call under test, which keeps a configuration problem apart
  // from a wrong result. The rows that use it do not lean on the mode an earlier row left behind.
  if (KVAPI_ConfigureFast(10, 1, 1, decimation, 0, clockMode) != KVAPI_OK) return -999.0;
  return call();
}

// Builds the table without calling any export: the lambdas run later, in table order, from the
// test loop. That order matters, since some rows read what an earlier one produced and the last
// group may open or close records. The caller must keep the Arrays object alive, and its vectors
// unresized, while rows are run.
std::vector<Row> Rows(Arrays& a) {
  // Plain pointer copies, captured by value in the lambdas, so they stay valid after this function
  // returns. Rows that capture the Arrays parameter by reference refer to the caller's object and
  // not to a local, so they are valid for just as long.
  int* i = a.i.data();
  int* q = a.q.data();
  unsigned char* table = a.table.data();
  double* points = a.points.data();
  // Points at the single double in the Arrays object. An export that treated it as a longer
  // frequency list would read past it, so rows pass it with a count of 1 or with a count that has
  // to be refused.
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
         // The stream has to be running before the null arrays are passed, so that the argument
         // check is what answers and not the lack of a stream. If the start itself fails, -999.0
         // reports that separately.
         if (KVAPI_StartStreamingData(kStarted) != KVAPI_OK) return -999.0;
         platform::SleepMs(50);
         // The result is kept in a variable because the stream still has to be stopped before the
         // row returns.
         const int result = KVAPI_GetStreamingPacket(nullptr, nullptr, kStarted);
         // Runs whatever the packet call gave, so later rows on record 0 do not find a stream
         // still going.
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
         // The ratio is read from the library's own table, since the property under test is the
         // stored state and not a return value. The row's record is the started one, so that is
         // the entry the calls would change.
         const double before = library.deviceTable[kStarted].oscillatorRatio;
         // Four bad ratios in a row: not a number, infinite, negative and zero. A single
         // comparison afterwards covers them all, and 1.0 means the stored ratio is still the one
         // from before.
         for (double r : {kNaN, kInf, -1.0, 0.0}) KVAPI_SetOscRatio(r);
         return library.deviceTable[kStarted].oscillatorRatio == before ? 1.0 : 0.0;
       },
       Is(1.0)},
      {"GetPhaseStep()", On::NeverStarted, [] { return KVAPI_GetPhaseStep(); }, IsFinite()},
      {"SetupLO(null)", On::Started, [] { return KVAPI_SetupLO(nullptr, 0, -1); },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetupLO(NaN, inf, 1e300, -1e9)", On::Started,
       [frequency] {
         // The bad values go in through the shared frequency, which is rewritten before each call.
         // The first result that is not the frequency error is returned, so an accepted value
         // shows up as that other code.
         for (double f : {kNaN, kInf, 1e300, -1e9}) {
           *frequency = f;
           const int r = KVAPI_SetupLO(frequency, 1, -1);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
         }
         // Reached once all values were refused. Returning the expected code makes the row pass;
         // the same pattern closes the other looping rows.
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetupLO(f, 0, 8)", On::Started,
       [frequency] {
         *frequency = 100e6;
         // The row before leaves a bad frequency in the shared variable. Setting it to 100 MHz
         // first makes device index 8 the one thing wrong with this call, so the index error is
         // the expected answer.
         return KVAPI_SetupLO(frequency, 0, 8);
       },
       Is(KVAPI_ERR_DEVICE_INDEX)},
      {"SetupLO() never started", On::NeverStarted,
       [frequency] {
         *frequency = 100e6;
         // Success is expected even though this record has no link, unlike the attenuator and
         // streaming calls, which give KVAPI_ERR_LINK on the same record. The same holds for the
         // record whose pump has ended.
         return KVAPI_SetupLO(frequency, 0, -1);
       },
       Is(KVAPI_OK)},
      {"SetupLO() pump died", On::PumpDied,
       [frequency] {
         *frequency = 100e6;
         // Names the record by its index, not by -1, so the explicit device path is covered as
         // well.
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
         // The points array holds 101 values, so a sweep that accepted INT_MAX would soon write
         // past it. The zero and negative counts cover the lower end of the range.
         for (int n : {0, -1, INT_MIN, INT_MAX}) {
           const int r = KVAPI_ProcTGSweep(points, 1e6, 1e4, n, 0);
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcTGSweep(NaN, inf, 1e300, -1e6 and 0 frequencies)", On::Started,
       [points] {
         // Each pair has one bad value and one usable one: the first number is bad in {NaN, 1e4},
         // {1e300, 1e4} and {-1e6, 1e4}, the second in {1e6, inf} and {1e6, 0}. A refusal can then
         // be put down to that value.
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
      // ---- slow sweep
      {"GetSlowSweepCount(bad range or FFT size)", On::Started,
       [] {
         // Start, stop and FFT size share one double table. The size is cast back to int before
         // the call, and this is exact even for INT_MIN and INT_MAX, since a double holds all
         // 32-bit integers.
         const double bad[][3] = {{kNaN, 1e6, 1024},  {0, kInf, 1024},      {2e6, 1e6, 1024},
                                  {0, 1e6, 0},        {0, 1e6, -1024},     {0, 1e6, 3},
                                  {0, 1e6, 131072},   {0, 1e6, INT_MIN},   {0, 1e6, INT_MAX},
                                  {0, 1e15, 1024}};  // a count beyond int
         for (const auto& b : bad) {
           const int r = KVAPI_GetSlowSweepCount(b[0], b[1], static_cast<int>(b[2]));
           // This export reports a refusal as a count of 0 and not as an error code, so any other
           // value, negative ones included, is a failure.
           if (r != 0) return static_cast<double>(r);
         }
         return 0.0;
       },
       Is(0)},
      {"GetSlowSweep(null, null)", On::Started,
       [points] {
         // A real count variable, so that in the first call the trace array is the only null
         // pointer. The second call then swaps the roles.
         int n = 0;
         const int r = KVAPI_GetSlowSweep(nullptr, 100e6, 100.1e6, &n, 1024, 1, 1);
         // The second call is made only if the first gave the argument error. The row therefore
         // passes only when both null pointers are refused, and otherwise returns the first code
         // that differs.
         return r != KVAPI_ERR_ARGUMENT
                    ? r
                    : KVAPI_GetSlowSweep(points, 100e6, 100.1e6, nullptr, 1024, 1, 1);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetSlowSweep(fftSize x blockCount outside 512..130560 or not x 512)", On::Started,
       [points] {
         // The product must be a multiple of 512 from 512 to 130560. {256, 1} falls below with 256
         // and {65536, 2} above with 131072. {3, 512} gives 1536, a permitted product, so the size
         // 3 has to be refused for itself. {512, INT_MIN} is -2^40, whose low 32 bits are 0, and
         // {2, INT_MAX} is 4294967294, so both need a product wider than 32 bits to be judged
         // properly.
         const int bad[][2] = {{0, 1},       {1024, 0},      {1024, -1},    {256, 1},
                               {65536, 2},   {3, 512},       {INT_MAX, 1},  {INT_MIN, 1},
                               {2, INT_MAX}, {512, INT_MIN}, {131072, 1}};
         int n = 0;
         for (const auto& b : bad) {
           const int r = KVAPI_GetSlowSweep(points, 100e6, 100.1e6, &n, b[0], b[1], 1);
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetSlowSweep(NaN, inf, stop below start, steps beyond the LO)", On::Started,
       [points] {
         // The last pair spans just 100 kHz, so its point count is small and the position at 1 THz
         // is what has to be refused. This separates it from the row for 0 to 1e15 Hz, where the
         // size of the range is refused first and with a different code.
         const double bad[][2] = {
             {kNaN, 1e6}, {0, kInf}, {-kInf, 0}, {2e6, 1e6}, {1e12, 1e12 + 1e5}};
         int n = 0;
         for (const auto& b : bad) {
           const int r = KVAPI_GetSlowSweep(points, b[0], b[1], &n, 1024, 1, 1);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      // The plan is refused before the LO is: a range of more points than an
      // int holds is a size the sweep cannot serve.
      {"GetSlowSweep(0 to 1e15 Hz)", On::Started,
       [points] {
         int n = 0;
         return KVAPI_GetSlowSweep(points, 0, 1e15, &n, 1024, 1, 1);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetSlowSweep() never started", On::NeverStarted,
       [points] {
         int n = 0;
         // The arguments describe an ordinary 100 kHz sweep, so the missing link is the only
         // reason left to refuse it. The row for the ended pump uses the same ones.
         return KVAPI_GetSlowSweep(points, 100e6, 100.1e6, &n, 1024, 1, 1);
       },
       Is(KVAPI_ERR_LINK)},
      {"GetSlowSweep() pump died", On::PumpDied,
       [points] {
         int n = 0;
         return KVAPI_GetSlowSweep(points, 100e6, 100.1e6, &n, 1024, 1, 1);
       },
       Is(KVAPI_ERR_LINK)},
      // ---- audio spectra
      {"GetAudioFFTSample(-1, 16384, INT_MIN, INT_MAX)", On::NeverStarted,
       [] { return EachGives(0.0, {-1, 16384, INT_MIN, INT_MAX}, KVAPI_GetAudioFFTSample); },
       Is(0.0)},
      // Captures of 512 x 3 pairs are no power of two (no audio spectra), and
      // 65536 pairs the largest that is; imageMode INT_MIN is a high-side sweep.
      {"ActivateAudioFFT(), slow sweeps of 1536 and 65536 pairs a step", On::Started,
       [] {
         return Configured(1, 0, [] {
           // Audio analysis stays switched on until it is deactivated, so both ways out of this
           // lambda after this call switch it off again. Without that, later sweeps would run with
           // it still active.
           KVAPI_ActivateAudioFFT();
           // Each pair is FFT size and block count: 512 x 3 = 1536 pairs a step, then 65536 x 1 =
           // 65536.
           const int sizes[][2] = {{512, 3}, {65536, 1}};
           for (const auto& s : sizes) {
             // The trace is sized by the export's own count, so a sweep that writes even one point
             // more than it announced runs off the end of the vector, where the sanitizer build
             // sees it.
             std::vector<double> out(
                 static_cast<std::size_t>(KVAPI_GetSlowSweepCount(100e6, 100.1e6, s[0])));
             // Starts at a value that no vector size can equal, so a sweep that returns success
             // without writing the count is caught by the comparison below.
             int n = -1;
             const int r = KVAPI_GetSlowSweep(out.data(), 100e6, 100.1e6, &n, s[0], s[1], INT_MIN);
             // The empty check matters because a count of 0 would otherwise agree with a sweep
             // that reported 0 points, and the row would pass without having swept anything.
             if (r != KVAPI_OK || n != static_cast<int>(out.size()) || out.empty()) {
               KVAPI_DeactivateAudioFFT();
               // An error code is passed on as it is. -998.0 means that the call succeeded but its
               // count does not match the size announced beforehand.
               return r != KVAPI_OK ? static_cast<double>(r) : -998.0;
             }
           }
           // The rows after this one read the audio results while other records are current, and
           // they expect finite values. They have to stay below this row so that an analysis has
           // run.
           KVAPI_DeactivateAudioFFT();
           return static_cast<double>(KVAPI_OK);
         });
       },
       Is(KVAPI_OK)},
      {"GetAudioFFTSample(16383) after the analysis", On::NeverStarted,
       [] { return KVAPI_GetAudioFFTSample(16383); }, IsFinite()},
      {"GetFMFFTPK() after the analysis", On::NeverStarted, [] { return KVAPI_GetFMFFTPK(); },
       IsFinite()},
      {"GetAMFFTPK() after the analysis", On::PumpDied, [] { return KVAPI_GetAMFFTPK(); },
       IsFinite()},
      // ---- fast sweep, baseband sweep and post-processing
      {"GetFastSweepCount(fftSize 0, -1, 5, 7, 9, 512, INT_MIN, INT_MAX)", On::NeverStarted,
       [] {
         // Sizes 8 and 256 are accepted elsewhere in this table. 7 and 9 sit on either side of 8,
         // and 512 is the next power of two after 256, so both the shape and the upper limit of
         // the size are tested.
         return EachGives(KVAPI_ERR_ARGUMENT, {0, -1, 5, 7, 9, 512, INT_MIN, INT_MAX},
                          [](int n) { return KVAPI_GetFastSweepCount(100e6, 101e6, n); });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetFastSweepCount(NaN, inf, negative, empty, reversed, beyond 13.1 GHz)", On::NeverStarted,
       [] {
         // Covers both ends of the range: -1 is 1 Hz below zero and 13.2 GHz lies 0.1 GHz above
         // the limit. {1e6, 1e6} is an empty span, which counts as a frequency error here and not
         // as an empty trace.
         const double bad[][2] = {{kNaN, 1e6}, {0, kInf},   {-1, 1e6},  {1e6, 1e6},
                                  {2e6, 1e6},  {0, 1e300},  {0, 13.2e9}};
         for (const auto& b : bad) {
           const int r = KVAPI_GetFastSweepCount(b[0], b[1], 8);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetFastSweep(null, null)", On::Started,
       [points] {
         // The record is put in the mode the fast sweep needs first. Otherwise the call could be
         // refused for its mode, and the null pointers would never be what is tested.
         return Configured(1, 0, [points] {
           int n = 0;
           const int r = KVAPI_GetFastSweep(nullptr, 100e6, 101e6, &n, 8, 1);
           return r != KVAPI_ERR_ARGUMENT
                      ? r
                      : KVAPI_GetFastSweep(points, 100e6, 101e6, nullptr, 8, 1);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetFastSweep(fftSize 0, 5, 512, INT_MIN, INT_MAX; 1 with image rejection below 16 MHz)",
       On::Started,
       [points] {
         return Configured(1, 0, [points] {
           int n = 0;
           // The lambda captures the local count by reference, which is fine because EachGives
           // calls it before returning. FFT size 1 is not in this list: it gets a call of its own
           // below, with a range that makes it invalid.
           const double r =
               EachGives(KVAPI_ERR_ARGUMENT, {0, 5, 512, INT_MIN, INT_MAX},
                         [&](int f) { return KVAPI_GetFastSweep(points, 100e6, 101e6, &n, f, 1); });
           // The last argument is 0, so image rejection is wanted, and the range of 1 to 2 MHz
           // lies below 16 MHz. With FFT size 1 that combination has to be refused as an argument
           // error, although the frequencies are valid in themselves.
           return r != KVAPI_ERR_ARGUMENT ? r : KVAPI_GetFastSweep(points, 1e6, 2e6, &n, 1, 0);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetFastSweep(NaN, inf, negative, empty, beyond 13.1 GHz)", On::Started,
       [points] {
         return Configured(1, 0, [points] {
           // The FFT size of 8 and the mode are both acceptable, so the range is the one thing
           // wrong. A stop of 13.2 GHz would also mean far more points than the array holds, so
           // the refusal has to come before any write.
           const double bad[][2] = {{kNaN, 1e6}, {0, kInf}, {-1e6, 1e6}, {1e6, 1e6}, {0, 13.2e9}};
           int n = 0;
           for (const auto& b : bad) {
             const int r = KVAPI_GetFastSweep(points, b[0], b[1], &n, 8, 1);
             if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_FREQUENCY);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetFastSweep() at decimation 2 and in clock family 1", On::Started,
       [] {
         // The count depends on the range and FFT size passed here and is asked for before the
         // record is configured. The trace is real and large enough, so the mode is the only
         // ground for refusal.
         std::vector<double> out(
             static_cast<std::size_t>(KVAPI_GetFastSweepCount(100e6, 101e6, 8)));
         int n = 0;
         // One sweep used under two configurations. It captures locals by reference, which works
         // because Configured runs it before returning.
         auto sweep = [&] { return KVAPI_GetFastSweep(out.data(), 100e6, 101e6, &n, 8, 1); };
         const double r = Configured(2, 0, sweep);
         // Clock family 1 is tried only after decimation 2 has been refused with the mode error,
         // so the returned code belongs to the first configuration that misbehaved, or to the
         // second if the first was right.
         return r != KVAPI_ERR_ILLEGAL_MODE ? r : Configured(1, 1, sweep);
       },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      // Any nonzero flag is the high-side view; the trace fills exactly the count.
      {"GetFastSweep(fftSize 256, highSideOnly INT_MIN) into exactly the count", On::Started,
       [] {
         return Configured(1, 0, [] {
           std::vector<double> out(
               static_cast<std::size_t>(KVAPI_GetFastSweepCount(100e6, 101e6, 256)));
           // A count of -1 cannot equal the vector's size, so the comparison below fails unless
           // the sweep really wrote its count.
           int n = -1;
           const int r = KVAPI_GetFastSweep(out.data(), 100e6, 101e6, &n, 256, INT_MIN);
           if (r != KVAPI_OK) return static_cast<double>(r);
           // The row is checked against KVAPI_OK, so returning 0.0 for success relies on that code
           // being 0. A wrong or empty count gives -998.0 instead.
           return n == static_cast<int>(out.size()) && !out.empty() ? 0.0 : -998.0;
         });
       },
       Is(KVAPI_OK)},
      {"GetFastSweep() never started", On::NeverStarted,
       [points] {
         int n = 0;
         return KVAPI_GetFastSweep(points, 100e6, 101e6, &n, 8, 1);
       },
       Is(KVAPI_ERR_LINK)},
      {"GetFastSweep() pump died", On::PumpDied,
       [points] {
         int n = 0;
         return KVAPI_GetFastSweep(points, 100e6, 101e6, &n, 8, 1);
       },
       Is(KVAPI_ERR_LINK)},
      {"ProcessData(a null array)", On::Started,
       [i, q, points] {
         // An FFT size of 128 gives 64 points, half the size, so the axis has exactly the needed
         // length. The calls that use it here must be refused and leave it unwritten.
         double axis[64];
         // All four calls are made before any result is looked at, each with one of the four
         // arrays null and everything else valid. The loop afterwards returns the first code that
         // is not the argument error.
         const int r[] = {KVAPI_ProcessData(nullptr, axis, i, q, 100e6, 4096, 128),
                          KVAPI_ProcessData(points, nullptr, i, q, 100e6, 4096, 128),
                          KVAPI_ProcessData(points, axis, nullptr, q, 100e6, 4096, 128),
                          KVAPI_ProcessData(points, axis, i, nullptr, 100e6, 4096, 128)};
         for (int x : r) {
           if (x != KVAPI_ERR_ARGUMENT) return static_cast<double>(x);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcessData(fftSize 0, 1, 3, 131072, INT_MIN, INT_MAX; sampleCount below fftSize + 256)",
       On::Started,
       [i, q, points] {
         double axis[64];
         // Pairs of sample count and FFT size. For size 128 the least count is 128 + 256 = 384, so
         // 383 is one short. With INT_MAX as size the sum no longer fits an int, and with INT_MIN
         // as count subtracting 256 would not either, so the comparison has to hold without
         // wrapping around.
         const int bad[][2] = {{4096, 0},       {4096, 1},       {4096, 3},    {4096, 131072},
                               {4096, INT_MIN}, {4096, INT_MAX}, {383, 128},   {0, 128},
                               {-1, 128},       {INT_MIN, 128},  {INT_MIN, 2}};
         for (const auto& b : bad) {
           const int r = KVAPI_ProcessData(points, axis, i, q, 100e6, b[0], b[1]);
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcessData(NaN, inf)", On::Started,
       [i, q, points] {
         double axis[64];
         // Sample count and FFT size are valid, so the frequency is the only fault. Infinity is
         // tried with both signs, because a check against an upper limit alone would let the
         // negative one through.
         return EachGives(KVAPI_ERR_FREQUENCY, {kNaN, kInf, -kInf}, [&](double f) {
           return KVAPI_ProcessData(points, axis, i, q, f, 4096, 128);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      // Sends nothing: a record without a link or calibration still serves.
      {"ProcessData(sampleCount fftSize + 256) never started", On::NeverStarted,
       [i, q] {
         // Exactly 128 / 2 = 64 points for each output, so a call that wrote one value per FFT bin
         // would run past the end.
         std::vector<double> level(64), axis(64);
         // 384 is the smallest sample count accepted for an FFT size of 128, the partner of the
         // refused 383 above. Together the two rows fix the limit from both sides.
         return KVAPI_ProcessData(level.data(), axis.data(), i, q, 100e6, 384, 128);
       },
       Is(KVAPI_OK)},
      {"ProcessLoopPatch(a null array; I2 null with useSecond)", On::Started,
       [i, q, points] {
         double axis[64];
         // Six calls with one null array each. The last passes INT_MIN | 1 as useSecond: its low
         // byte is 1, so the second capture is asked for and its null Q2 has to be refused. Plain
         // INT_MIN has a low byte of 0 and would not ask for it.
         const int r[] = {
             KVAPI_ProcessLoopPatch(nullptr, axis, i, q, i, q, 100e6, 128, 1),
             KVAPI_ProcessLoopPatch(points, nullptr, i, q, i, q, 100e6, 128, 1),
             KVAPI_ProcessLoopPatch(points, axis, nullptr, q, i, q, 100e6, 128, 1),
             KVAPI_ProcessLoopPatch(points, axis, i, nullptr, i, q, 100e6, 128, 1),
             KVAPI_ProcessLoopPatch(points, axis, i, q, nullptr, q, 100e6, 128, 1),
             KVAPI_ProcessLoopPatch(points, axis, i, q, i, nullptr, 100e6, 128, INT_MIN | 1)};
         for (int x : r) {
           if (x != KVAPI_ERR_REJECTED) return static_cast<double>(x);
         }
         return static_cast<double>(KVAPI_ERR_REJECTED);
       },
       Is(KVAPI_ERR_REJECTED)},
      {"ProcessLoopPatch(fftSize 0, 1, 3, 512, INT_MIN, INT_MAX; NaN, inf)", On::Started,
       [i, q, points] {
         double axis[64];
         // Two groups in one row: the bad sizes at a good frequency, and then, if those were all
         // refused, the bad frequencies at the good size 128. The expected code is the same for
         // both.
         const double r =
             EachGives(KVAPI_ERR_REJECTED, {0, 1, 3, 512, INT_MIN, INT_MAX}, [&](int n) {
               return KVAPI_ProcessLoopPatch(points, axis, i, q, i, q, 100e6, n, 1);
             });
         if (r != KVAPI_ERR_REJECTED) return r;
         return EachGives(KVAPI_ERR_REJECTED, {kNaN, kInf, -kInf}, [&](double f) {
           return KVAPI_ProcessLoopPatch(points, axis, i, q, i, q, f, 128, 1);
         });
       },
       Is(KVAPI_ERR_REJECTED)},
      // Only the flag's low byte counts: 256 leaves the null second capture unread.
      {"ProcessLoopPatch(I2, Q2 null, useSecond 256) never started", On::NeverStarted,
       [] {
         std::vector<int> pairs(256 + 256);
         // Half the FFT size again: 256 / 2 = 128 points for the level and the axis.
         std::vector<double> level(128), axis(128);
         // Success shows that the null second capture was not needed: 256 is 0x100, so its low
         // byte is 0 although the int as a whole is nonzero.
         return KVAPI_ProcessLoopPatch(level.data(), axis.data(), pairs.data(), pairs.data(),
                                       nullptr, nullptr, 100e6, 256, 256);
       },
       Is(KVAPI_OK)},
      {"BBSPSweep(null)", On::Started, [] { return KVAPI_BBSPSweep(nullptr, 500, 600, 0); },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(INT_MIN..INT_MAX)", On::Started,
       [points] { return KVAPI_BBSPSweep(points, INT_MIN, INT_MAX, 0); }, Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(8192..9000, start beyond the command)", On::Started,
       [points] { return KVAPI_BBSPSweep(points, 8192, 9000, 0); }, Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(step mode INT_MIN, INT_MAX, 8, -1)", On::Started,
       [points] {
         // The range of 500 to 600 fits the points array exactly and step mode 0 is accepted in
         // that range by the link rows below, so the mode is what has to be refused here. -1 and 8
         // cover small values on both sides, INT_MIN and INT_MAX the extremes.
         for (int mode : {INT_MIN, INT_MAX, 8, -1}) {
           const int r = KVAPI_BBSPSweep(points, 500, 600, mode);
           if (r != KVAPI_ERR_REJECTED) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_REJECTED);
       },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep(139..600, 600..500)", On::Started,
       [points] {
         // Two range faults: a start that is too low, then a start above the stop. The second is
         // tried only if the first was rejected. The span from 139 to 600 would also need 462
         // points, far more than the array holds.
         const int r = KVAPI_BBSPSweep(points, 139, 600, 0);
         return r != KVAPI_ERR_REJECTED ? r : KVAPI_BBSPSweep(points, 600, 500, 0);
       },
       Is(KVAPI_ERR_REJECTED)},
      {"BBSPSweep() never started", On::NeverStarted,
       [points] { return KVAPI_BBSPSweep(points, 500, 600, 0); }, Is(KVAPI_ERR_LINK)},
      {"BBSPSweep() pump died", On::PumpDied,
       [points] { return KVAPI_BBSPSweep(points, 500, 600, 0); }, Is(KVAPI_ERR_LINK)},
      // ---- i/q packets, i/q filter, integer fft and measurement receiver
      {"GetIQDataPacket(null I, null Q)", On::Started,
       [i, q, frequency] {
         *frequency = 100e6;
         // The two arrays are null in turn while the centre and the count are valid. One packet of
         // 512 pairs is the smallest request the other rows use.
         const int r = KVAPI_GetIQDataPacket(nullptr, q, frequency, 512);
         return r != KVAPI_ERR_ARGUMENT ? r : KVAPI_GetIQDataPacket(i, nullptr, frequency, 512);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetIQDataPacket(count 0, 511, 513, -512, 131072, INT_MIN, INT_MAX)", On::Started,
       [i, q, frequency] {
         *frequency = 100e6;
         return EachGives(KVAPI_ERR_ARGUMENT, {0, 511, 513, -512, 131072, INT_MIN, INT_MAX},
                          [&](int n) { return KVAPI_GetIQDataPacket(i, q, frequency, n); });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetIQDataPacket(null centre; NaN, inf, 1e300, -1e9)", On::Started,
       [i, q, frequency] {
         return Configured(1, 0, [i, q, frequency] {
           const int r = KVAPI_GetIQDataPacket(i, q, nullptr, 512);
           if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           // The lambda writes each value into the shared variable, because the export takes the
           // centre by pointer. The last bad value stays there, which is why the next rows set 100
           // MHz again.
           return EachGives(KVAPI_ERR_FREQUENCY, {kNaN, kInf, 1e300, -1e9}, [&](double f) {
             *frequency = f;
             return KVAPI_GetIQDataPacket(i, q, frequency, 512);
           });
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetIQDataPacket() never started", On::NeverStarted,
       [i, q, frequency] {
         *frequency = 100e6;
         // 4096 pairs are eight packets of 512 and fill the arrays exactly, so this is a valid
         // request that fails for the missing link alone.
         return KVAPI_GetIQDataPacket(i, q, frequency, 4096);
       },
       Is(KVAPI_ERR_LINK)},
      {"GetIQDataPacket() pump died", On::PumpDied,
       [i, q, frequency] {
         *frequency = 100e6;
         return KVAPI_GetIQDataPacket(i, q, frequency, 4096);
       },
       Is(KVAPI_ERR_LINK)},
      {"BuildIQFIR(null, null)", On::Started,
       [&a] {
         // One output is null and the other is real, then the reverse, so the check has to look at
         // both pointers.
         const int r = KVAPI_BuildIQFIR(nullptr, a.firIm.data());
         return r != KVAPI_ERR_ARGUMENT ? r : KVAPI_BuildIQFIR(a.firRe.data(), nullptr);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      // Sends nothing: designed from the record's (here empty) table.
      {"BuildIQFIR() never started", On::NeverStarted,
       [&a] { return KVAPI_BuildIQFIR(a.firRe.data(), a.firIm.data()); }, Is(KVAPI_OK)},
      {"ProcIQ(each array null in turn)", On::Started,
       [&a] {
         // Goes through the eight array arguments and makes one null per round. The row fails if
         // even one of them is accepted.
         for (int null = 0; null < 8; ++null) {
           // Returns null for the argument whose number matches the current round and the real
           // pointer for the rest. The pointer parameter is auto* so that one lambda serves both
           // the int and the double arrays.
           auto at = [null](int k, auto* p) { return k == null ? nullptr : p; };
           const int r = KVAPI_ProcIQ(100e6, at(0, a.outI.data()), at(1, a.outQ.data()),
                                      at(2, a.packetI.data()), at(3, a.packetQ.data()),
                                      at(4, a.historyI.data()), at(5, a.historyQ.data()),
                                      at(6, a.firRe.data()), at(7, a.firIm.data()));
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcIQ(NaN, inf, -inf) never started", On::NeverStarted,
       [&a] {
         // The arrays are valid and of full size, so the frequency alone has to cause the refusal.
         // An infinity or NaN let through would spread into the whole output packet.
         return EachGives(KVAPI_ERR_FREQUENCY, {kNaN, kInf, -kInf}, [&](double f) {
           return KVAPI_ProcIQ(f, a.outI.data(), a.outQ.data(), a.packetI.data(),
                               a.packetQ.data(), a.historyI.data(), a.historyQ.data(),
                               a.firRe.data(), a.firIm.data());
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"ProcIQ(-1e300, 1e300, -1) never started", On::NeverStarted,
       [&a] {
         // The counterpart of the row above: for this export huge and negative frequencies are
         // accepted as long as they are finite, and no link is needed. Do not carry over the range
         // checks of the tuning calls, or this row fails.
         return EachGives(KVAPI_OK, {-1e300, 1e300, -1.0}, [&](double f) {
           return KVAPI_ProcIQ(f, a.outI.data(), a.outQ.data(), a.packetI.data(),
                               a.packetQ.data(), a.historyI.data(), a.historyQ.data(),
                               a.firRe.data(), a.firIm.data());
         });
       },
       Is(KVAPI_OK)},
      {"GetIntFFT(n 0, 1, 3, 6, -2, INT_MIN, INT_MAX; null arrays)", On::NeverStarted,
       [i, q] {
         // Matches the 4096 pairs of the null-array calls below, so in each of those the only
         // fault is the missing pointer.
         std::vector<double> out(4096);
         // 1 is a power of two but is still refused, and 3 and 6 are not powers of two. INT_MIN
         // has a single bit set, so a test on the bits alone would take it for a power of two; the
         // sign has to be checked as well.
         const double r = EachGives(KVAPI_ERR_ARGUMENT, {0, 1, 3, 6, -2, INT_MIN, INT_MAX},
                                    [&](int n) { return KVAPI_GetIntFFT(n, i, q, out.data()); });
         if (r != KVAPI_ERR_ARGUMENT) return r;
         const int nulls[] = {KVAPI_GetIntFFT(4096, nullptr, q, out.data()),
                              KVAPI_GetIntFFT(4096, i, nullptr, out.data()),
                              KVAPI_GetIntFFT(4096, i, q, nullptr)};
         for (int x : nulls) {
           if (x != KVAPI_ERR_ARGUMENT) return static_cast<double>(x);
         }
         return static_cast<double>(KVAPI_ERR_ARGUMENT);
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"RunMeasurementReceiver(null)", On::Started,
       [] { return KVAPI_RunMeasurementReceiver(nullptr); }, Is(KVAPI_ERR_ARGUMENT)},
      {"RunMeasurementReceiver(filters on with cut-off or centre out of range)", On::Started,
       [] {
         // The record is put in the mode the receiver needs, so that the filter settings decide
         // the result. Each loop below switches on one filter and gives it settings that must be
         // refused.
         return Configured(1, 0, [] {
           for (double cutoff : {0.0, -1.0, 243056.0, 1e300, kNaN, kInf}) {
             // The braces value-initialise the structure, so fields that the row does not set hold
             // no leftovers. Here the band-pass fields stay untouched, which leaves the low-pass
             // cut-off as the only fault.
             MeasurementReceiverData data{};
             data.centerFreq = 100e6;
             data.lowpassCutoff = cutoff;
             // Any nonzero flag switches the filter on. INT_MIN is nonzero although its low byte
             // is 0, so this flag must be read as a whole int, unlike the useSecond flag of
             // ProcessLoopPatch.
             data.lowpassOn = INT_MIN;
             const int r = KVAPI_RunMeasurementReceiver(&data);
             if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           }
           // The band-pass centre may be neither zero nor out of range in either direction, so the
           // list has a negative value besides the positive one. The low-pass filter is not
           // switched on in this loop.
           for (double centre : {0.0, 486111.111, -972222.222, kNaN, kInf}) {
             MeasurementReceiverData data{};
             data.centerFreq = 100e6;
             data.bandpassFreq = centre;
             // -1 is the other kind of odd flag: nonzero in all its bits. It too has to count as
             // on, or the bad centre would go unnoticed and the call would return something else.
             data.bandpassOn = -1;
             const int r = KVAPI_RunMeasurementReceiver(&data);
             if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_ARGUMENT);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"RunMeasurementReceiver(centre NaN, inf, 1e300)", On::Started,
       [] {
         return Configured(1, 0, [] {
           // Both filters stay off here, so the tuning frequency is the only thing wrong. The
           // expected code changes accordingly, from the argument error to the frequency error.
           return EachGives(KVAPI_ERR_FREQUENCY, {kNaN, kInf, 1e300}, [](double f) {
             MeasurementReceiverData data{};
             data.centerFreq = f;
             return KVAPI_RunMeasurementReceiver(&data);
           });
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"RunMeasurementReceiver() never started", On::NeverStarted,
       [] {
         MeasurementReceiverData data{};
         // A valid centre and no filters: nothing but the state of the link can refuse this call,
         // and the same goes for the next row.
         data.centerFreq = 100e6;
         return KVAPI_RunMeasurementReceiver(&data);
       },
       Is(KVAPI_ERR_LINK)},
      {"RunMeasurementReceiver() pump died", On::PumpDied,
       [] {
         MeasurementReceiverData data{};
         data.centerFreq = 100e6;
         return KVAPI_RunMeasurementReceiver(&data);
       },
       Is(KVAPI_ERR_LINK)},
      // ---- capture loops (refusals: nothing is sent, no loop starts)
      {"SetupFastSweepLoop(device 8, INT_MAX; never started; pump died) zeroes the count",
       On::Started,
       [] {
         // Each entry pairs a device with the code it must give. The current record is the started
         // one, so a call that ignored its device argument and used the current record would not
         // return these codes.
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {INT_MAX, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         for (const auto& d : devices) {
           // Starts at a nonzero value so that the check can tell a count that was set to 0 from
           // one that was never written.
           int n = 77;
           const int r = KVAPI_SetupFastSweepLoop(100e6, 101e6, &n, 16, 1, 1, d[0]);
           // The entries expect different codes, so the row cannot return a single one. It gives
           // 1.0 if all held and 0.0 at the first that did not, which means a failure does not say
           // which device was at fault.
           if (r != d[1] || n != 0) return 0.0;
         }
         return 1.0;
       },
       Is(1.0)},
      {"SetupFastSweepLoop() at decimation 2 and in clock family 1", On::Started,
       [] {
         int n = 77;
         auto setup = [&] { return KVAPI_SetupFastSweepLoop(100e6, 101e6, &n, 16, 1, 1, -1); };
         // The first refusal is kept so that the count can be checked before the second
         // configuration is tried. The count is captured by reference, so it shows what the setup
         // wrote.
         const double r = Configured(2, 0, setup);
         if (n != 0) return kCountWritten;
         // Decimation 2 must have given the mode error before clock family 1 is tried; otherwise
         // its code is returned as the failure.
         return r != KVAPI_ERR_ILLEGAL_MODE ? r : Configured(1, 1, setup);
       },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"SetupFastSweepLoop(null count; highOnly 2, -1; maxSegments 0, INT_MIN; bad fftSize)",
       On::Started,
       [] {
         return Configured(1, 0, [] {
           int n = 77;
           // The columns are FFT size, highOnly and maxSegments, with one of them bad per entry.
           // The last entry, {16, 1, 1}, is valid in all three and is refused for its longer range
           // instead.
           const int args[][3] = {{16, 2, 1},        {16, -1, 1},      {16, INT_MIN, 1},
                                  {16, 1, 0},        {16, 1, INT_MIN}, {0, 1, 1},
                                  {-1, 1, 1},        {12, 1, 1},       {131072, 1, 1},
                                  {INT_MIN, 1, 1},   {INT_MAX, 1, 1},
                                  {16, 1, 1}};  // 100 MHz to 200 MHz: 501 LO steps
           for (const auto& x : args) {
             // Recognises the one entry with valid settings and gives it the 200 MHz stop. The
             // others keep the short range of 100 to 101 MHz, so their own bad value has to cause
             // the refusal. Adding another {16, 1, 1} entry would get the long range as well.
             const double stop = x[0] == 16 && x[1] == 1 && x[2] == 1 ? 200e6 : 101e6;
             const int r = KVAPI_SetupFastSweepLoop(100e6, stop, &n, x[0], x[1], x[2], -1);
             // The count is checked before the code, so a refusal that leaves it nonzero is
             // reported as kCountWritten even when the code itself was right.
             if (n != 0) return kCountWritten;
             if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           }
           // The null count comes last, with everything else valid, and its code is the row's
           // result. There is no count to inspect in this call.
           return static_cast<double>(
               KVAPI_SetupFastSweepLoop(100e6, 101e6, nullptr, 16, 1, 1, -1));
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"SetupFastSweepLoop(NaN, inf, negative, reversed, beyond 13.1 GHz, low side below 10.6 MHz)",
       On::Started,
       [] {
         return Configured(1, 0, [] {
           // The third column is highOnly. It is 0 only in the last entry, where the range of 1 to
           // 2 MHz is valid for the high side but lies below the 10.6 MHz that the low side needs.
           const double bad[][3] = {{kNaN, 1e6, 1}, {0, kInf, 1},     {-1e6, 1e6, 1},
                                    {2e6, 1e6, 1},  {13.2e9, 13.3e9, 1}, {1e6, 2e6, 0}};
           int n = 77;
           for (const auto& b : bad) {
             const int r =
                 KVAPI_SetupFastSweepLoop(b[0], b[1], &n, 16, static_cast<int>(b[2]), 1, -1);
             if (n != 0) return kCountWritten;
             if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_FREQUENCY);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetFSLoopIQSize(fftSize 0, -1, 12, 131072, INT_MIN, INT_MAX)", On::NeverStarted,
       [] {
         // Needs no link or configuration, so the row runs on the record that was never started.
         // 12 is refused because it is not a power of two, while 16 is the size the neighbouring
         // rows use as a valid one.
         return EachGives(KVAPI_ERR_ARGUMENT, {0, -1, 12, 131072, INT_MIN, INT_MAX},
                          [](int n) { return KVAPI_GetFSLoopIQSize(100e6, 101e6, n); });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetFSLoopIQSize(NaN, inf, negative, reversed, beyond 13.1 GHz)", On::NeverStarted,
       [] {
         const double bad[][2] = {{kNaN, 1e6}, {0, kInf}, {-1e6, 1e6}, {2e6, 1e6}, {0, 13.2e9}};
         for (const auto& b : bad) {
           // A positive result here would be a size and not a code, so anything but the frequency
           // error fails, including a size worked out from a bad range.
           const int s = KVAPI_GetFSLoopIQSize(b[0], b[1], 16);
           if (s != KVAPI_ERR_FREQUENCY) return static_cast<double>(s);
         }
         return static_cast<double>(KVAPI_ERR_FREQUENCY);
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetFSLoopIQ(device 8; never started; pump died)", On::Started,
       [i, q] {
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         for (const auto& d : devices) {
           // The same two arrays are passed for both captures. That is enough here, because a
           // refused call has nothing to store in them.
           const int r = KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, 16, 1, d[0]);
           if (r != d[1]) return 0.0;
         }
         return 1.0;
       },
       Is(1.0)},
      {"GetFSLoopIQ() at decimation 2", On::Started,
       [i, q] {
         return Configured(2, 0, [i, q] {
           return KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, 16, 1, -1);
         });
       },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"GetFSLoopIQ(null arrays; highOnly 2; bad fftSize)", On::Started,
       [i, q] {
         return Configured(1, 0, [i, q] {
           // The first two calls leave out the first capture with highOnly 1. The second capture
           // is made null only with highOnly 0, where both sides are wanted. The last four keep
           // all arrays valid and break highOnly or the FFT size instead.
           const int r[] = {KVAPI_GetFSLoopIQ(nullptr, q, i, q, 100e6, 101e6, 16, 1, -1),
                            KVAPI_GetFSLoopIQ(i, nullptr, i, q, 100e6, 101e6, 16, 1, -1),
                            KVAPI_GetFSLoopIQ(i, q, nullptr, q, 100e6, 101e6, 16, 0, -1),
                            KVAPI_GetFSLoopIQ(i, q, i, nullptr, 100e6, 101e6, 16, 0, -1),
                            KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, 16, 2, -1),
                            KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, 0, 1, -1),
                            KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, INT_MIN, 1, -1),
                            KVAPI_GetFSLoopIQ(i, q, i, q, 100e6, 101e6, INT_MAX, 1, -1)};
           for (int x : r) {
             if (x != KVAPI_ERR_ARGUMENT) return static_cast<double>(x);
           }
           return static_cast<double>(KVAPI_ERR_ARGUMENT);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"GetFSLoopIQ(NaN, inf, reversed, beyond 13.1 GHz)", On::Started,
       [i, q] {
         return Configured(1, 0, [i, q] {
           // The range is checked with a valid FFT size of 16 and valid arrays. The stop of 13.2
           // GHz would ask for a capture much larger than the arrays, so the refusal must come
           // before anything is stored.
           const double bad[][2] = {{kNaN, 1e6}, {0, kInf}, {2e6, 1e6}, {0, 13.2e9}};
           for (const auto& b : bad) {
             const int r = KVAPI_GetFSLoopIQ(i, q, i, q, b[0], b[1], 16, 1, -1);
             if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_FREQUENCY);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      // The trace is worked out on the current record, which must be in the
      // loops' configuration: an unconfigured record is refused.
      {"ProcessFSLoopData() never started", On::NeverStarted,
       [i, q, points] {
         int n = 0;
         return KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, 16, 16, 1);
       },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"ProcessFSLoopData() at decimation 2", On::Started,
       [i, q, points] {
         return Configured(2, 0, [i, q, points] {
           int n = 0;
           return KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, 16, 16, 1);
         });
       },
       Is(KVAPI_ERR_ILLEGAL_MODE)},
      {"ProcessFSLoopData(null arrays; highOnly 2; 2m beyond the capture; bad fftSize)",
       On::Started,
       [i, q, points] {
         return Configured(1, 0, [i, q, points] {
           int n = 0;
           // Six calls with one null pointer each, the count among them, and then four with valid
           // pointers and bad numbers. As in GetFSLoopIQ, the second capture is null only where
           // highOnly is 0.
           const int r[] = {
               KVAPI_ProcessFSLoopData(nullptr, i, q, i, q, 100e6, 101e6, &n, 16, 16, 1),
               KVAPI_ProcessFSLoopData(points, nullptr, q, i, q, 100e6, 101e6, &n, 16, 16, 1),
               KVAPI_ProcessFSLoopData(points, i, nullptr, i, q, 100e6, 101e6, &n, 16, 16, 1),
               KVAPI_ProcessFSLoopData(points, i, q, nullptr, q, 100e6, 101e6, &n, 16, 16, 0),
               KVAPI_ProcessFSLoopData(points, i, q, i, nullptr, 100e6, 101e6, &n, 16, 16, 0),
               KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, nullptr, 16, 16, 1),
               KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, 16, 16, -1),
               KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, 512, 1, 1),
               KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, INT_MIN, 16, 1),
               KVAPI_ProcessFSLoopData(points, i, q, i, q, 100e6, 101e6, &n, 16, INT_MAX, 1)};
           for (int x : r) {
             if (x != KVAPI_ERR_ARGUMENT) return static_cast<double>(x);
           }
           return static_cast<double>(KVAPI_ERR_ARGUMENT);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"ProcessFSLoopData(NaN, inf, reversed, beyond 13.1 GHz)", On::Started,
       [i, q, points] {
         return Configured(1, 0, [i, q, points] {
           const double bad[][2] = {{kNaN, 1e6}, {0, kInf}, {2e6, 1e6}, {0, 13.2e9}};
           int n = 0;
           for (const auto& b : bad) {
             // The points array is much too small for a range up to 13.2 GHz, so the range has to
             // be refused before the trace is worked out.
             const int r = KVAPI_ProcessFSLoopData(points, i, q, i, q, b[0], b[1], &n, 16, 16, 1);
             if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_FREQUENCY);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      // Each range needs slot spectra of its own size; arrays of exactly the
      // documented sizes, so a trace sized for the other range shows.
      {"ProcessFSLoopData() on two ranges in turn", On::Started,
       [] {
         return Configured(1, 0, [] {
           // The FFT size is kept as a double to share the table with the frequencies. The second
           // range is narrower but uses size 256, so both the capture and the trace differ from
           // the first.
           const double ranges[][3] = {{100e6, 101e6, 16}, {500e6, 500.4e6, 256}};
           for (const auto& range : ranges) {
             const int fftSize = static_cast<int>(range[2]);
             const int pairs = KVAPI_GetFSLoopIQSize(range[0], range[1], fftSize);
             const int count = KVAPI_GetFastSweepCount(range[0], range[1], fftSize);
             // Both queries report errors as negative values. Stopping here keeps such a value
             // from being cast to an enormous vector size below.
             if (pairs <= 0 || count <= 0) return -999.0;
             // A capture of zeros is enough, since the row checks the sizes and the count and not
             // the levels. The vector has exactly the announced number of pairs, so reading one
             // too many is seen.
             std::vector<int> silence(static_cast<std::size_t>(pairs));
             std::vector<double> out(static_cast<std::size_t>(count));
             int n = 0;
             // One buffer stands in for all four capture arrays. That works because the call only
             // reads them, and the pointer to const makes the compiler hold it to that.
             const int* capture = silence.data();
             const int r = KVAPI_ProcessFSLoopData(out.data(), capture, capture, capture, capture,
                                                   range[0], range[1], &n, fftSize, fftSize, 0);
             if (r != KVAPI_OK) return static_cast<double>(r);
             // The number of points reported must equal what GetFastSweepCount announced for the
             // same range, since callers size their trace by that count.
             if (n != count) return -998.0;
           }
           return static_cast<double>(KVAPI_OK);
         });
       },
       Is(KVAPI_OK)},
      {"SetupMultiFreqSweepLoop(device 8; never started; pump died; decimation 2)", On::Started,
       [frequency] {
         *frequency = 100e6;
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         // The device cases come first and do not depend on the configuration. The decimation case
         // follows on the started record, so the row gives 1.0 only when all four refusals were
         // right.
         for (const auto& d : devices) {
           if (KVAPI_SetupMultiFreqSweepLoop(1, frequency, d[0]) != d[1]) return 0.0;
         }
         return Configured(2, 0, [frequency] {
           const int r = KVAPI_SetupMultiFreqSweepLoop(1, frequency, -1);
           return r == KVAPI_ERR_ILLEGAL_MODE ? 1.0 : 0.0;
         });
       },
       Is(1.0)},
      {"SetupMultiFreqSweepLoop(null; count 0, 256, -1, INT_MIN, INT_MAX)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           *frequency = 100e6;
           const int r = KVAPI_SetupMultiFreqSweepLoop(1, nullptr, -1);
           if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           // The frequency pointer leads to a single double, so a setup that accepted 256 or
           // INT_MAX would read past it. The count has to be refused before the list is looked at.
           return EachGives(KVAPI_ERR_ARGUMENT, {0, 256, -1, INT_MIN, INT_MAX}, [&](int n) {
             return KVAPI_SetupMultiFreqSweepLoop(n, frequency, -1);
           });
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"SetupMultiFreqSweepLoop(NaN, inf, -1e9, 1e300, 13.2 GHz)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           // 13.2 GHz is the realistic case among these: an ordinary finite number just above the
           // 13.1 GHz that the sweeps allow. The count of 1 matches the single shared value.
           return EachGives(KVAPI_ERR_FREQUENCY, {kNaN, kInf, -1e9, 1e300, 13.2e9}, [&](double f) {
             *frequency = f;
             return KVAPI_SetupMultiFreqSweepLoop(1, frequency, -1);
           });
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      // Frequencies are documented from 0 Hz up; a channel below 0 Hz has no LO.
      {"SetupMultiFreqSweepLoop(-1 Hz, -1 MHz)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           // -1 Hz lies so close to zero that rounding to the nearest tuning step could turn it
           // into a valid one, so the sign has to be judged on the frequency itself.
           return EachGives(KVAPI_ERR_FREQUENCY, {-1.0, -1e6}, [&](double f) {
             *frequency = f;
             return KVAPI_SetupMultiFreqSweepLoop(1, frequency, -1);
           });
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetMultiFreqIQ(device 8; never started; pump died; decimation 2)", On::Started,
       [i, q] {
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         for (const auto& d : devices) {
           if (KVAPI_GetMultiFreqIQ(1, 1, i, q, d[0]) != d[1]) return 0.0;
         }
         return Configured(2, 0, [i, q] {
           return KVAPI_GetMultiFreqIQ(1, 1, i, q, -1) == KVAPI_ERR_ILLEGAL_MODE ? 1.0 : 0.0;
         });
       },
       Is(1.0)},
      {"GetMultiFreqIQ(null; tables or packets 0, beyond, INT_MIN, INT_MAX)", On::Started,
       [i, q] {
         return Configured(1, 0, [i, q] {
           // Pairs of table count and packet count, with the other number at 1. 256 is refused as
           // a count here as it is in the setup, and 129 is one more than the 128 packets a
           // capture may hold.
           const int bad[][2] = {{0, 1},       {256, 1},     {-1, 1},     {INT_MIN, 1},
                                 {INT_MAX, 1}, {1, 0},       {1, 129},    {1, INT_MIN},
                                 {1, INT_MAX}};
           for (const auto& b : bad) {
             const int r = KVAPI_GetMultiFreqIQ(b[0], b[1], i, q, -1);
             if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           }
           const int r = KVAPI_GetMultiFreqIQ(1, 1, nullptr, q, -1);
           return static_cast<double>(
               r != KVAPI_ERR_ARGUMENT ? r : KVAPI_GetMultiFreqIQ(1, 1, i, nullptr, -1));
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"SetupMultiBandSweepLoop(device 8; never started; pump died; decimation 2)", On::Started,
       [frequency] {
         *frequency = 100e6;
         // A local that the lambda further down captures by reference. This is valid because
         // Configured calls the lambda before the row returns.
         const int steps = 1;
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         for (const auto& d : devices) {
           if (KVAPI_SetupMultiBandSweepLoop(1, frequency, &steps, d[0]) != d[1]) return 0.0;
         }
         return Configured(2, 0, [frequency, &steps] {
           return KVAPI_SetupMultiBandSweepLoop(1, frequency, &steps, -1) == KVAPI_ERR_ILLEGAL_MODE
                      ? 1.0
                      : 0.0;
         });
       },
       Is(1.0)},
      {"SetupMultiBandSweepLoop(count 0, 16, -1, INT_MIN, INT_MAX, null arrays too)", On::Started,
       [] {
         return Configured(1, 0, [] {
           // The count has a code of its own, -2. Both arrays are null as well, so getting -2
           // shows that the count is checked before the pointers.
           return EachGives(-2, {0, 16, -1, INT_MIN, INT_MAX}, [](int n) {
             return KVAPI_SetupMultiBandSweepLoop(n, nullptr, nullptr, -1);
           });
         });
       },
       Is(-2)},
      {"SetupMultiBandSweepLoop(steps 0, 126, -1, INT_MIN, INT_MAX)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           *frequency = 100e6;
           // A bad number of steps gives -1, apart from the -2 for a bad band count. 125 steps are
           // accepted by the two-band setup further down, so 126 is the first value too many.
           return EachGives(-1, {0, 126, -1, INT_MIN, INT_MAX}, [&](int steps) {
             return KVAPI_SetupMultiBandSweepLoop(1, frequency, &steps, -1);
           });
         });
       },
       Is(-1)},
      {"SetupMultiBandSweepLoop(null freqs, null steps)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           const int steps = 1;
           // The band count is valid and one array is null, so the general argument error is
           // expected here and neither of the special codes for counts. The second call swaps the
           // null pointer.
           const int r = KVAPI_SetupMultiBandSweepLoop(1, nullptr, &steps, -1);
           return r != KVAPI_ERR_ARGUMENT
                      ? r
                      : KVAPI_SetupMultiBandSweepLoop(1, frequency, nullptr, -1);
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      {"SetupMultiBandSweepLoop(NaN, inf, -1e9; 125 steps past the top LO index)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           // The second column is the number of steps. 13.08 GHz is still below the limit by
           // itself, but 125 steps from there pass the top LO index, so the end of the band has to
           // be checked and not just its start.
           const double bad[][2] = {{kNaN, 1}, {kInf, 1}, {-1e9, 1}, {13.08e9, 125}};
           for (const auto& b : bad) {
             *frequency = b[0];
             const int steps = static_cast<int>(b[1]);
             const int r = KVAPI_SetupMultiBandSweepLoop(1, frequency, &steps, -1);
             if (r != KVAPI_ERR_FREQUENCY) return static_cast<double>(r);
           }
           return static_cast<double>(KVAPI_ERR_FREQUENCY);
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"SetupMultiBandSweepLoop(-1 Hz, -1 MHz)", On::Started,
       [frequency] {
         return Configured(1, 0, [frequency] {
           const int steps = 1;
           // Uses one step, so the band has no extent that could explain the refusal: the negative
           // start is the only fault.
           return EachGives(KVAPI_ERR_FREQUENCY, {-1.0, -1e6}, [&](double f) {
             *frequency = f;
             return KVAPI_SetupMultiBandSweepLoop(1, frequency, &steps, -1);
           });
         });
       },
       Is(KVAPI_ERR_FREQUENCY)},
      {"GetMultiBandIQ(device 8; never started; pump died; decimation 2)", On::Started,
       [i, q] {
         const int devices[][2] = {{8, KVAPI_ERR_DEVICE_INDEX},
                                   {kNeverStarted, KVAPI_ERR_LINK},
                                   {kPumpDied, KVAPI_ERR_LINK}};
         for (const auto& d : devices) {
           // Passes 1 band and 1 packet, although no setup has succeeded on these records. The
           // device and its link therefore have to be judged before the band count is compared
           // with a setup.
           if (KVAPI_GetMultiBandIQ(1, 1, i, q, d[0]) != d[1]) return 0.0;
         }
         return Configured(2, 0, [i, q] {
           return KVAPI_GetMultiBandIQ(1, 1, i, q, -1) == KVAPI_ERR_ILLEGAL_MODE ? 1.0 : 0.0;
         });
       },
       Is(1.0)},
      // After a setup of two bands of 125 steps: bands beyond it, packets whose
      // capture would pass 128 packets, null arrays.
      {"GetMultiBandIQ(bad bands, packets or arrays after a 2-band setup)", On::Started,
       [i, q] {
         return Configured(1, 0, [i, q] {
           const double freqs[] = {100e6, 200e6};
           const int steps[] = {125, 125};
           // The setup has to succeed, because the band counts below are judged against it: 3 is
           // too many only since two bands were set up. If it fails, -999.0 is returned and the
           // refusals are not tried.
           if (KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, -1) != KVAPI_OK) return -999.0;
           // Pairs of bands and packets. {2, 1} is what fits this setup, so {3, 1} has one band
           // too many and {2, 2} one packet too many for the 128-packet limit.
           const int bad[][2] = {{0, 1},       {3, 1},       {-1, 1},     {INT_MIN, 1},
                                 {INT_MAX, 1}, {2, 0},       {2, 2},      {2, -1},
                                 {2, INT_MIN}, {2, INT_MAX}};
           for (const auto& b : bad) {
             const int r = KVAPI_GetMultiBandIQ(b[0], b[1], i, q, -1);
             if (r != KVAPI_ERR_ARGUMENT) return static_cast<double>(r);
           }
           // 2 bands and 1 packet fit the setup above, so the null array is the only thing left to
           // refuse.
           const int r = KVAPI_GetMultiBandIQ(2, 1, nullptr, q, -1);
           return static_cast<double>(
               r != KVAPI_ERR_ARGUMENT ? r : KVAPI_GetMultiBandIQ(2, 1, i, nullptr, -1));
         });
       },
       Is(KVAPI_ERR_ARGUMENT)},
      // ---- last: rows that start or end records
      {"CyclePowerOnExit() never started", On::NeverStarted,
       [] { return KVAPI_CyclePowerOnExit(); }, Is(0)},
      {"CyclePowerOnExit() pump died", On::PumpDied, [] { return KVAPI_CyclePowerOnExit(); },
       Is(0)},
      {"InitializeNext() with no receiver left on the bus", On::Started,
       [] { return KVAPI_InitializeNext(); }, Is(KVAPI_ERR_LINK)},
  };
}

// Opens one simulated receiver as the given record. It writes a scene that lists just this
// receiver, points the simulator at it and then starts the record with factory calibration. The
// caller gets the InitializeEx code unchanged.
int Start(int index, const std::string& serial, bool generator) {
  const std::string path = test::RuntimeDir() + "/scene-" + serial + ".json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the library is told to use it. With a generator, the receiver entry has a second
  // field, tracking_generator, after its serial.
  std::ofstream(path) << R"({ "receivers": [ { "serial": ")" << serial << R"(")"
                      << (generator ? R"(, "tracking_generator": { "serial": "62000009" })" : "")
                      << " } ] }";
  // The 1 lets setenv replace an earlier value, so the second start uses its own scene and not
  // that of the first.
  setenv("KV_SIM_SCENE", path.c_str(), 1);
  // The calibration table is a temporary that lives until the end of this expression, so the
  // pointer is valid during the call.
  return KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), index);
}

// Prepares the three kinds of record and then runs the table from top to bottom. Setup steps use
// ASSERT, since no row means anything without them; the row results use EXPECT, so one failing row
// does not hide the others.
TEST(HostileArguments, EveryExportGivesADocumentedResult) {
  // Has to be set before the first start, so that the library talks to the simulator and not to
  // real hardware.
  setenv("KV_USB", "sim", 1);
  // Keeps a trace setting inherited from the shell from affecting this run.
  unsetenv("KV_SIM_TRACE");
  // Record 1 is started before record 0 on purpose: the scene set last then lists only the
  // receiver that record 0 has open, and the final InitializeNext row finds no other one to start.
  ASSERT_EQ(Start(kPumpDied, "62000002", false), KVAPI_OK);
  // Ends the pump process behind the library's back, without closing the record, so the table
  // still treats it as started. Rows on this record test what calls do when the other side has
  // gone.
  ASSERT_TRUE(platform::EndProcess(library.deviceTable[kPumpDied].pumpProcess));
  ASSERT_EQ(Start(kStarted, "62000001", true), KVAPI_OK);
  // The generator rows need this. Without a generator they could be refused for its absence, and
  // their argument checks would go untested.
  ASSERT_EQ(library.deviceTable[kStarted].tgPresent, 1);
  platform::SleepMs(100);  // the ended pump's pipe reports its peer gone

  // Declared before the loop and outliving it, because the rows hold pointers into it.
  Arrays arrays;
  // Listed in the order of the On enumerators, which are used as indexes into it.
  const int record[] = {kStarted, kPumpDied, kNeverStarted};
  for (const Row& row : Rows(arrays)) {
    // Done before each row, since rows run on different records and the last ones may change which
    // is current. Selecting has to succeed for the ended and the unstarted record too: it needs a
    // valid index, not a working link.
    ASSERT_EQ(KVAPI_SelectDevice(record[static_cast<int>(row.on)]), KVAPI_OK);
    // Read after the record has been selected, so the time for selecting is not counted against
    // the row.
    const std::uint64_t began = platform::TickCountMs();
    const double result = row.call();
    // Prints the row's name, the result and the documented value, which is usually enough to find
    // the row, as the loop gives no index.
    EXPECT_TRUE(row.documented.holds(result))
        << row.what << ": " << result << ", documented " << row.documented.text;
    // Checked for each row, even one whose result was wrong. The clock is read again here, after
    // the call has come back, so this catches a call that returns too late, such as one that sits
    // through repeated timeouts.
    EXPECT_LT(platform::TickCountMs() - began, kCallBoundMs) << row.what;
  }
}

}  // namespace
}  // namespace kv

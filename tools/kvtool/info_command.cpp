// `kvtool info`: a started receiver's identity, temperature and calibration.
#include <cstdio>

#include "kv_api.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"

namespace kvtool {
namespace {

// Opens a session, copies the started receiver's calibration table and prints figures from both; a
// failed open ends the run with the session's own exit code.
int RunInfo(const GlobalOptions& options) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  CalTable table;
  KVAPI_CopyCalTable(table.data(), session.record());
  const kv::protocol::CalTableView cal(table.data());
  const double ratio = cal.OscillatorRatio();
  std::printf("receiver %d\n", session.record());
  std::printf("  serial              %d\n", KVAPI_GetSerNum());
  std::printf("  tracking generator  %s\n", session.hasGenerator() ? "present" : "none");
  std::printf("  temperature         %.2f C\n", static_cast<double>(KVAPI_GetTemperature()));
  // The reference figure is the inverse of the ratio less one, so its sign runs the other way: a
  // ratio of 0.999990000 gives about 0.00001, printed as +10.000 ppm.
  std::printf("  oscillator ratio    %.9f (reference %+.3f ppm)\n", ratio,
              (1.0 / ratio - 1.0) * 1e6);
  std::printf("  reference levels    %.2f dB below 150 MHz, %.2f dB above\n",
              cal.RefLevelLowDb(), cal.RefLevelHighDb());
  std::printf("  IF response         %.2f (path 0, centre), %.2f (path 1)\n",
              cal.IfResponse(0, 25), cal.IfResponse(1, 0));
  std::printf("  start               %.1f s (calibration %s)\n", session.startSeconds(),
              session.fromCache() ? "from the cache" : "read from the receiver");
  return kExitOk;
}

}  // namespace

// The command has no options of its own, so the parser object goes unused and RunInfo itself is
// the run.
RunCommand AddInfoCommand(CLI::App*) { return RunInfo; }

}  // namespace kvtool

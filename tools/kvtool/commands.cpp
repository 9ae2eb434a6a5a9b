#include "tools/kvtool/commands.h"

#include <cstdio>

#include "kv_api.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/measure_settings.h"
#include "tools/kvtool/progress.h"

namespace kvtool {
namespace {

// The sample clock of clock family 1, Hz, before the oscillator ratio.
constexpr double kSampleClockFamily1 = 468750.0;
// The divided LO band reaches up to about 264 MHz, the direct band from about
// 17 MHz up; between them either serves, the divided one up to here.
constexpr double kDividedBandTopHz = 200e6;
const char* kSensitivityNames[] = {"reduced", "nominal", "raised"};

// Sets the front end and tunes the primary LO; the mixer band follows the
// frequency. On success *reached holds the RF the LO reached.
int Tune(int record, double frequencyHz, const FrontEnd& frontEnd, int ifPath, int clockFamily,
         double* reached) {
  const int preferred = frequencyHz < kDividedBandTopHz ? 0 : 1;
  int result = KVAPI_ERR_FREQUENCY;
  for (int band : {preferred, 1 - preferred}) {
    result = KVAPI_Configure(frontEnd.attenuationDb, band, frontEnd.sensitivity, 1, ifPath,
                             clockFamily);
    if (result != KVAPI_OK) return result;
    double wanted = frequencyHz;
    result = KVAPI_SetupLO(&wanted, 0, record);
    if (result == KVAPI_OK) {
      *reached = wanted;
      break;
    }
    if (result != KVAPI_ERR_FREQUENCY) return result;
  }
  if (result != KVAPI_OK) return result;
  if (frontEnd.preamp) {
    if (!KVAPI_IsPreampAvailable()) return KVAPI_ERR_ILLEGAL_MODE;
    KVAPI_SetPreamp(1);
  }
  return KVAPI_OK;
}

}  // namespace

std::string FrontEndText(const FrontEnd& frontEnd) {
  char text[120];
  std::snprintf(text, sizeof text, "attenuation %.0f dB, preamp %s, sensitivity %s",
                frontEnd.attenuationDb, frontEnd.preamp ? "on" : "off",
                kSensitivityNames[frontEnd.sensitivity]);
  return text;
}

void Say(const char* format, const std::string& text) {
  if (!Quiet()) std::fprintf(stderr, format, text.c_str());
}

std::string Describe(double reached, double wanted) {
  char text[160];
  std::snprintf(text, sizeof text, "tuned to %.6f MHz (asked %.6f MHz)", reached / 1e6, wanted / 1e6);
  return text;
}

double OscillatorRatio(int record) {
  CalTable table;
  KVAPI_CopyCalTable(table.data(), record);
  return kv::protocol::CalTableView(table.data()).OscillatorRatio();
}

// The library exports the level correction only inside a channel power, which
// for one sample of full scale (power 1) is the correction alone.
double LevelCorrectionDb(double rf) {
  int i = static_cast<int>(kFullScale), q = 0;
  return KVAPI_GetChannelPower(rf, &i, &q, 1);
}

double StreamSampleClockHz() { return kSampleClockFamily1; }

int TuneForStream(int record, double frequencyHz, const FrontEnd& frontEnd, double* reached) {
  const int tuned = Tune(record, frequencyHz, frontEnd, kStreamIfPath, kStreamClockFamily, reached);
  if (tuned == KVAPI_OK) return kExitOk;
  std::fprintf(stderr, "kvtool: cannot tune to %s: %s\n", FormatFrequency(frequencyHz).c_str(),
               ResultText(tuned).c_str());
  return kExitFailed;
}

PacketStream::PacketStream(int record) : record_(record) { KVAPI_StartStreamingData(record_); }

PacketStream::~PacketStream() { KVAPI_StopStreamingData(record_); }

int PacketStream::Next(int* i, int* q) {
  if (restart_) {
    KVAPI_StopStreamingData(record_);
    KVAPI_StartStreamingData(record_);
    restart_ = false;
  }
  const int result = KVAPI_GetStreamingPacket(i, q, record_);
  restart_ = result == KVAPI_ERR_PACKET_INCOMPLETE;
  return result;
}

}  // namespace kvtool

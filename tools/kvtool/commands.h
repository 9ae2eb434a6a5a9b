// What kvtool's subcommands share: the front end's settings in words, and
// notes on standard error that --quiet silences.
#pragma once

#include <string>

#include "tools/kvtool/output_files.h"
#include "tools/kvtool/receiver.h"
#include "tools/kvtool/values.h"  // ParseSensitivity

namespace kvtool {

// Settings of the receiver's front end that every measuring subcommand takes.
struct FrontEnd {
  double attenuationDb = 10;  // 0, 5, 10 or 15
  bool preamp = false;
  int sensitivity = 1;  // 0 reduced, 1 nominal, 2 raised
};

std::string FrontEndText(const FrontEnd& frontEnd);

// Prints `format` with `text` on standard error unless --quiet.
void Say(const char* format, const std::string& text);

// "tuned to 100.299 MHz (asked 100.300 MHz)".
std::string Describe(double reached, double wanted);

// The oscillator ratio of the started receiver's calibration.
double OscillatorRatio(int record);

// The level correction, dB, at `rf` for the settings in force.
double LevelCorrectionDb(double rf);

// Streams: 4096 pairs a packet, in clock family 1 and IF path 1.
constexpr int kPacketPairs = 4096;
constexpr int kStreamClockFamily = 1;
constexpr int kStreamIfPath = 1;
double StreamSampleClockHz();

// Tunes in the streaming setting. Returns an exit code after saying what failed.
int TuneForStream(int record, double frequencyHz, const FrontEnd& frontEnd, double* reached);

// The packets of a stream. The pump ends a stream that has been idle for
// about 250 ms (the receiver or the bus stalled); after a packet that did not
// arrive the stream is started again, so that a short stall costs a gap in
// the samples, not the rest of the run.
class PacketStream {
 public:
  explicit PacketStream(int record);
  ~PacketStream();
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;

  int Next(int* i, int* q);

 private:
  int record_;
  bool restart_ = false;
};

}  // namespace kvtool

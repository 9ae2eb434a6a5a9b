// The receiver's firmware: decodes the commands of the command interface (with
// the letters and field readers of protocol/receiver_commands.h), keeps the
// receiver's state (synthesizer, front end, digitizer, step sync, LO tables,
// EEPROM write) and turns data requests into jobs for the data side. What each
// command does here:
//
//   'L' w3 w2 w1 w0   synthesizer register word, most significant byte first
//   'D' q             divider chain: 4 direct, 0..3 divided
//   'A' n             attenuator step 0..3
//   'M' s             preamplifier on when s != 0
//   'F' p             IF path (0, or any other value for path 1)
//   'C' c             8 + m: clock family m; 2: is there an external reference
//                     (1-byte reply); 1: switch to it (clock family 1)
//   'I' reg value     digitizer register: 0x0E decimation + 15, 0x06 / 0x0C = 0x80
//                     reduced / raised gain; others accepted
//   'S' n             capture n x 512 pairs: header A5 5A F0 0F, then the pairs
//   'T'               stream: header A5 5A 0F F0, then pairs until '3'
//   '3'               stop a stream, a loop or anything still to come
//   'E' b0 b1 b2 b3   EEPROM read (4-byte reply), write enable, data word, cancel
//   'K' 0x00          temperature (2-byte reply)
//   'O' m             trigger mode: 2 step sync with the generator on, 0 off
//   'G' a(LE16) b(LE16)  step pattern of the step sync
//   'N' first(LE16) second(LE16)  step the LO through LO indices, 512 pairs each
//   'B' 4 bytes       baseband sweep in IF path 1, 512 pairs per step
//   'Y' table count first(LE16)   load an LO table
//   'X' tables packets            loop over the tables with framed captures until '3'
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "protocol/data_format.h"
#include "protocol/receiver_commands.h"
#include "sim/calibration.h"
#include "sim/data_producer.h"
#include "sim/gain_model.h"
#include "sim/scene.h"
#include "sim/signal_path.h"
#include "sim/synthesizer.h"
#include "sim/tracking_generator.h"

namespace kv::sim {

namespace firmware {
using protocol::kCaptureHeader;
using protocol::kStreamHeader;
constexpr auto kPairsPerPacket = static_cast<std::uint64_t>(protocol::kCaptureUnitPairs);
constexpr double kLoIndexHz = 200e3;
// The low-band request puts the LO half a channel above the raster.
constexpr double kLowBandLoOffsetHz = 100e3;
// The synthesizer needs this long after every LO step before data are good.
constexpr double kLoSettleS = 1e-3;
// Framed captures count their 2048-byte units in one byte.
constexpr int kMaxFramedUnits = 256;
constexpr int kEepromWords = 1024;
constexpr int kMaxAttenuatorStep = 3;
}  // namespace firmware

class Firmware {
 public:
  Firmware(const ReceiverSpec& spec, DataProducer* producer, std::deque<std::uint8_t>* replies);

  // Either may stay null: no image loaded yet, no generator attached.
  void AttachEeprom(EepromImage* eeprom) { eeprom_ = eeprom; }
  void AttachGenerator(TrackingGenerator* generator) { generator_ = generator; }

  // Carries out one un-framed command arriving at time `now`. False when it was
  // ignored: unknown letter, too few bytes, or a value it cannot use.
  bool Handle(const std::uint8_t* bytes, std::size_t count, double now);

  // True for commands that ask for data ('S', 'T', 'N', 'B', 'X').
  static bool IsDataRequest(std::uint8_t letter);

  // The state that decides the samples, with a segment's overrides applied.
  Tuning CurrentTuning(const Segment* segment) const;
  double ReferenceScale() const;

  // Replies are bounded so that a host that never reads cannot grow them without end.
  static constexpr std::size_t kMaxReplyBytes = 65536;

 private:
  bool HandleEeprom(const std::uint8_t* command);
  bool StartCapture(int units, double now);
  bool StartStream(double now);
  bool StartSteps(int first, int second, double now);
  bool StartStepSync(double now);
  bool StartBaseband(const protocol::BasebandFields& fields, double now);
  bool StartLoop(int tables, int packets, double now);
  bool Enqueue(std::unique_ptr<Job> job, double now);
  void Reply(const std::uint8_t* bytes, std::size_t count);
  void LoStepped(double now);

  const ReceiverSpec& spec_;
  DataProducer* producer_;
  std::deque<std::uint8_t>* replies_;
  EepromImage* eeprom_ = nullptr;
  TrackingGenerator* generator_ = nullptr;

  Synthesizer synth_;
  int clockFamily_ = 1;
  int decimation_ = 1;
  FrontEnd frontEnd_;
  double loSettledAt_ = 0;
  // Set by 'N', 'B' and 'X': the LO they left behind until the next 'L' or 'D'.
  std::optional<double> steppedLoHz_;
  bool stepSync_ = false;
  int stepPatternA_ = 0;
  int stepPatternB_ = 0;
  struct LoTable {
    bool loaded = false;
    int count = 0;      // LO indices in the table minus 1
    int firstIndex = 0;
  };
  std::array<LoTable, 256> tables_{};
  int eepromWordsLeft_ = 0;  // > 0 while a table write is in progress
  int eepromNextWord_ = 0;
};

}  // namespace kv::sim

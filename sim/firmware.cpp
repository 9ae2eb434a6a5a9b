/*
 * Turns host commands into receiver state, short replies and data jobs. Handle checks the argument
 * count, then updates the state or calls a Start method, which hands a SegmentJob to the producer
 * through Enqueue. A job's maker captures what it needs by value, so later commands do not alter
 * the LOs of queued steps; captures and streams carry no LO and take the one CurrentTuning finds
 * when asked. Finite stepped jobs leave their last LO in steppedLoHz_, which holds until an LO
 * command or a loop clears it.
 */
#include "sim/firmware.h"

#include <cmath>
#include <functional>

namespace kv::sim {
namespace {

using namespace firmware;

// A job whose segment k is computed when it is due.
class SegmentJob final : public Job {
 public:
  using Maker = std::function<bool(std::uint64_t k, Segment* s)>;
  SegmentJob(Maker make, bool endless) : make_(std::move(make)), endless_(endless) {}
  // k_ counts calls, so a maker keeps no position of its own: it must work out the segment from k
  // and its captures, and return false past the end.
  bool Next(Segment* s) override { return make_(k_++, s); }
  bool Endless() const override { return endless_; }

 private:
  Maker make_;
  bool endless_;
  std::uint64_t k_ = 0;
};

std::vector<std::uint8_t> Header(const std::uint8_t (&bytes)[4]) {
  return std::vector<std::uint8_t>(bytes, bytes + 4);
}

}  // namespace

Firmware::Firmware(const ReceiverSpec& spec, DataProducer* producer,
                   std::deque<std::uint8_t>* replies)
    : spec_(spec), producer_(producer), replies_(replies) {}

bool Firmware::IsDataRequest(std::uint8_t letter) {
  return protocol::IsDataRequest(static_cast<protocol::RxLetter>(letter));
}

// Multiplies nominal frequencies into actual ones: an error of 2 ppm gives 1.000002. Family 1
// without an external reference carries the internal error too.
double Firmware::ReferenceScale() const {
  // Clock family 1 runs from the external reference whenever there is one.
  if (clockFamily_ == 1 && spec_.externalReference) return 1.0;
  return 1.0 + spec_.referenceErrorPpm * 1e-6;
}

Tuning Firmware::CurrentTuning(const Segment* segment) const {
  Tuning t;
  t.clockFamily = clockFamily_;
  t.decimation = decimation_;
  t.referenceScale = ReferenceScale();
  t.frontEnd = frontEnd_;
  if (segment != nullptr && segment->ifPath) t.frontEnd.ifPath = *segment->ifPath;
  // The segment's own LO wins, then the one a stepped job left, then the synthesizer's. The first
  // two were scaled when the job was made and must not be scaled again; the synthesizer gets its
  // scale through the reference passed to it.
  if (segment != nullptr && segment->loHz) {
    t.loHz = *segment->loHz;
  } else if (steppedLoHz_) {
    t.loHz = *steppedLoHz_;
  } else {
    t.loHz = synth_.LoHz(clocks::kReferenceHz * t.referenceScale);
  }
  return t;
}

void Firmware::Reply(const std::uint8_t* bytes, std::size_t count) {
  // The limit is tested per byte, so a reply that reaches it is cut there and the rest discarded.
  for (std::size_t i = 0; i < count && replies_->size() < kMaxReplyBytes; ++i) {
    replies_->push_back(bytes[i]);
  }
}

// An 'L' or 'D' takes the LO back from the last stepped job. Captures and streams copy
// loSettledAt_ as their earliest pair time.
void Firmware::LoStepped(double now) {
  steppedLoHz_.reset();
  loSettledAt_ = now + kLoSettleS;
}

bool Firmware::Handle(const std::uint8_t* b, std::size_t n, double now) {
  using protocol::RxLetter;
  if (n == 0) return false;
  const auto letter = static_cast<RxLetter>(b[0]);
  const int wanted = protocol::ArgumentBytes(letter);
  // A negative count rejects the letter. The cases below index b without further checks, so this
  // test must come first; surplus bytes are ignored. n is at least 1 here, which keeps n - 1 from
  // wrapping.
  if (wanted < 0 || n - 1 < static_cast<std::size_t>(wanted)) return false;
  switch (letter) {
    case RxLetter::SynthWord:
      synth_.WriteRegister(protocol::ReadSynthWord(b));
      LoStepped(now);
      return true;
    case RxLetter::DividerChain:
      // A refused code returns before LoStepped, leaving the stepped LO and settling time as they
      // were.
      if (!synth_.SetDividerChain(b[1])) return false;
      LoStepped(now);
      return true;
    case RxLetter::Attenuator:
      if (b[1] > kMaxAttenuatorStep) return false;
      frontEnd_.attenuatorStep = b[1];
      return true;
    case RxLetter::Preamp:
      frontEnd_.preamp = b[1] != 0;
      return true;
    case RxLetter::IfPath:
      frontEnd_.ifPath = b[1] != 0 ? 1 : 0;
      return true;
    case RxLetter::Clock:
      switch (b[1]) {
        case protocol::kClockFamilyCodeBase: clockFamily_ = 0; return true;
        case protocol::kClockFamilyCodeBase + 1: clockFamily_ = 1; return true;
        case protocol::kReferenceSelectCode:
          // Unlike the plain family 1 code, which is accepted either way, this one needs the
          // external reference to be present.
          if (!spec_.externalReference) return false;
          clockFamily_ = 1;
          return true;
        case protocol::kReferenceQueryCode: {
          const std::uint8_t present = spec_.externalReference ? 1 : 0;
          Reply(&present, 1);
          return true;
        }
        default: return false;
      }
    case RxLetter::Digitizer:
      switch (b[1]) {
        case protocol::kDecimationRegister: {
          // The register holds decimation + 15, so 17 selects decimation 2. The range is checked
          // before the store, so a bad value leaves the old decimation in force.
          const int d = b[2] - protocol::kDecimationRegisterOffset;
          if (d < 1 || d > clocks::kMaxDecimation) return false;
          decimation_ = d;
          return true;
        }
        case protocol::kReducedGainRegister:
          // Any value but kRegisterOn switches the mode off; the raised gain register works the
          // same way.
          frontEnd_.reducedGain = b[2] == protocol::kRegisterOn;
          return true;
        case protocol::kRaisedGainRegister:
          frontEnd_.raisedGain = b[2] == protocol::kRegisterOn;
          return true;
        default: return true;  // other digitizer registers change nothing we model
      }
    case RxLetter::Capture: return StartCapture(b[1], now);
    case RxLetter::Stream: return StartStream(now);
    case RxLetter::Stop:
      producer_->Stop(now);
      return true;
    case RxLetter::Eeprom: return HandleEeprom(b);
    case RxLetter::Temperature: {
      if (b[1] != protocol::kTemperatureQuery) return false;
      // 13-bit two's complement in 1/16 degree Celsius.
      const int r = static_cast<int>(std::lround(spec_.temperatureC * 16.0)) & 0x1FFF;
      const std::uint8_t reply[2] = {static_cast<std::uint8_t>(r >> 8),
                                     static_cast<std::uint8_t>(r & 0xFF)};
      Reply(reply, 2);
      return true;
    }
    case RxLetter::TriggerMode:
      // Other modes are accepted and leave stepSync_ unchanged.
      if (b[1] == protocol::kStepSyncOn) stepSync_ = true;
      if (b[1] == protocol::kStepSyncOff) stepSync_ = false;
      return true;
    case RxLetter::StepPattern: {
      const protocol::StepPair pattern = protocol::ReadStepPattern(b);
      stepPatternA_ = pattern.a;
      stepPatternB_ = pattern.b;
      return true;
    }
    case RxLetter::SteppedCapture: {
      // All three conditions must hold, otherwise the command's own positions are used. At least
      // one sweep point is required because StartStepSync reads the last element of its frequency
      // list.
      if (stepSync_ && generator_ != nullptr && generator_->sweepPoints() > 0) {
        return StartStepSync(now);
      }
      const protocol::StepPair positions = protocol::ReadSteppedCapture(b);
      return StartSteps(positions.a, positions.b, now);
    }
    case RxLetter::BasebandSweep: return StartBaseband(protocol::ReadBasebandSweep(b), now);
    case RxLetter::LoTable: {
      const protocol::LoTableFields fields = protocol::ReadLoTable(b);
      // Loading overwrites the slot. A loop already queued has its own copy of the entries and is
      // not affected.
      LoTable& t = tables_[static_cast<std::size_t>(fields.table)];
      t.loaded = true;
      t.count = fields.count;
      t.firstIndex = fields.firstIndex;
      return true;
    }
    case RxLetter::LoopCapture: {
      const protocol::LoopFields loop = protocol::ReadLoopCapture(b);
      return StartLoop(loop.tables, loop.packets, now);
    }
  }
  return false;
}

// A table write is a sequence: write enable, then data words that fill the image from address 0
// upward. The words carry no address, so eepromNextWord_ supplies it; reads in between do not
// disturb the count.
bool Firmware::HandleEeprom(const std::uint8_t* command) {
  if (eeprom_ == nullptr) return false;
  unsigned address = 0;
  switch (protocol::ReadEepromOp(command, &address)) {
    case protocol::EepromOp::Read: {
      std::uint8_t out[4];
      eeprom_->Read(address, out);
      Reply(out, 4);
      return true;
    }
    case protocol::EepromOp::WriteEnable:
      // A second enable during a write starts again at word 0. The 1024 words of 4 bytes cover the
      // 4096-byte image exactly, after which words are refused until the next enable.
      eepromWordsLeft_ = kEepromWords;
      eepromNextWord_ = 0;
      return true;
    case protocol::EepromOp::Cancel:
      eepromWordsLeft_ = 0;  // what was written so far stays
      return true;
    case protocol::EepromOp::Word:
      break;
  }
  if (eepromWordsLeft_ == 0) return false;  // a data word outside a write
  eeprom_->Write(static_cast<unsigned>(eepromNextWord_) * 4, command + 1);
  ++eepromNextWord_;
  --eepromWordsLeft_;
  return true;
}

// Finite jobs may queue behind one another. The stepped Start methods test this result before
// touching steppedLoHz_ or the generator, so a refused request leaves both unchanged.
bool Firmware::Enqueue(std::unique_ptr<Job> job, double now) {
  // A stream or loop runs until '3'; the firmware takes no other data request meanwhile.
  if (producer_->EndlessRunning()) return false;
  producer_->Enqueue(std::move(job), now);
  return true;
}

bool Firmware::StartCapture(int units, double now) {
  const double notBefore = loSettledAt_;
  auto make = [units, notBefore](std::uint64_t k, Segment* s) {
    // A capture is a single segment, so the second call ends the job.
    if (k > 0) return false;
    s->header = Header(kCaptureHeader);
    s->pairs = static_cast<std::uint64_t>(units) * kPairsPerPacket;
    // Uses a fixed time rather than settleS, so the capture waits only for what remains of the
    // last LO command's settling. The value is copied when the request arrives.
    s->notBefore = notBefore;
    return true;
  };
  return Enqueue(std::make_unique<SegmentJob>(make, false), now);
}

bool Firmware::StartStream(double now) {
  const double notBefore = loSettledAt_;
  auto make = [notBefore](std::uint64_t k, Segment* s) {
    if (k > 0) return false;
    s->header = Header(kStreamHeader);
    s->pairs = kEndlessPairs;
    s->notBefore = notBefore;
    return true;
  };
  return Enqueue(std::make_unique<SegmentJob>(make, true), now);
}

bool Firmware::StartSteps(int first, int second, double now) {
  // first <= second: every LO index upward. first > second: the low-band
  // request, upward from second to first with the LO half a channel higher.
  const bool lowBand = first > second;
  // Both orders step upward. first 10 and second 7 give from 7 and count 4, with LOs of 1.5, 1.7,
  // 1.9 and 2.1 MHz before scaling; equal positions give one step.
  const int from = lowBand ? second : first;
  const int count = (lowBand ? first - second : second - first) + 1;
  const double scale = ReferenceScale();
  const double offset = lowBand ? kLowBandLoOffsetHz : 0.0;
  auto make = [from, count, scale, offset](std::uint64_t k, Segment* s) {
    if (k >= static_cast<std::uint64_t>(count)) return false;
    s->pairs = kPairsPerPacket;
    s->settleS = kLoSettleS;
    s->loHz = ((from + static_cast<double>(k)) * kLoIndexHz + offset) * scale;
    return true;
  };
  if (!Enqueue(std::make_unique<SegmentJob>(make, false), now)) return false;
  // Matches the LO of the last segment, so data requested afterwards without an LO of its own
  // stays where the steps ended.
  steppedLoHz_ = ((from + count - 1) * kLoIndexHz + offset) * scale;
  return true;
}

bool Firmware::StartStepSync(double now) {
  // One packet per point of the generator's sweep, whatever the 'N' positions
  // say; the LO sits high-side on the 200 kHz raster nearest the point.
  const int points = generator_->sweepPoints();
  const double scale = ReferenceScale();
  const double ifCentre = clocks::NominalIfCentre(clockFamily_, frontEnd_.ifPath);
  TrackingGenerator* generator = generator_;
  std::vector<double> freqs(static_cast<std::size_t>(points));
  // The points are copied now, so the job does not depend on the generator's sweep settings when
  // its segments come due.
  for (int k = 0; k < points; ++k) freqs[static_cast<std::size_t>(k)] = generator->SweepPointHz(k);
  auto lo = [scale, ifCentre](double f) {
    // Rounding to the raster leaves the tone slightly off centre: 100.07 MHz rounds to 100.0 MHz,
    // which puts it 70 kHz from the IF centre. The segment's generatorHz keeps the exact point.
    return (std::nearbyint(f / kLoIndexHz) * kLoIndexHz + ifCentre) * scale;
  };
  auto make = [freqs, lo](std::uint64_t k, Segment* s) {
    if (k >= freqs.size()) return false;
    s->pairs = kPairsPerPacket;
    s->settleS = kLoSettleS;
    s->loHz = lo(freqs[k]);
    s->generatorHz = freqs[k];
    return true;
  };
  if (!Enqueue(std::make_unique<SegmentJob>(make, false), now)) return false;
  // Leaves the generator on the last point, to agree with the LO stored next.
  generator->TuneToSweepPoint(points - 1);
  steppedLoHz_ = lo(freqs.back());
  return true;
}

bool Firmware::StartBaseband(const protocol::BasebandFields& fields, double now) {
  const int start = fields.startMHz;
  const int code = fields.stepCode;
  const int stop = fields.stopMHz;
  // The start is rounded down to a multiple of the step, and other codes step by 1 MHz. With code
  // 3, start 7 and stop 21, first is 5 and count is 4: 5, 10, 15 and 20 MHz.
  int first = start;
  int step = 1;
  if (code == 2) {
    step = 2;
    first = 2 * (start / 2);
  } else if (code == 3) {
    step = 5;
    first = 5 * (start / 5);
  }
  // Integer division truncates toward zero, so without this test a stop 3 below first at step 5
  // would still count one step.
  if (stop < first) return false;
  const int count = (stop - first) / step + 1;
  const double scale = ReferenceScale();
  // The LO above the step's frequency by the IF of path 1, so the step sits at the centre.
  const double ifCentre = clocks::NominalIfCentre(clockFamily_, 1);
  auto lo = [scale, ifCentre, first, step](std::uint64_t k) {
    return ((first + static_cast<double>(k) * step) * 1e6 + ifCentre) * scale;
  };
  auto make = [count, lo](std::uint64_t k, Segment* s) {
    if (k >= static_cast<std::uint64_t>(count)) return false;
    s->pairs = kPairsPerPacket;
    s->settleS = kLoSettleS;
    s->loHz = lo(k);
    // Must agree with the path used for ifCentre above, whatever 'F' last selected.
    s->ifPath = 1;
    return true;
  };
  if (!Enqueue(std::make_unique<SegmentJob>(make, false), now)) return false;
  steppedLoHz_ = lo(static_cast<std::uint64_t>(count - 1));
  return true;
}

// Flattens tables 0 to tables - 1 into one list of LO steps that the maker repeats endlessly. One
// table that was not loaded refuses the whole request.
bool Firmware::StartLoop(int tables, int packets, double now) {
  if (tables < 1 || packets < 1) return false;
  struct Entry {
    int table;
    int index;      // within the table
    int firstIndex;
    int units;      // 2048-byte units of the table's capture
  };
  std::vector<Entry> cycle;
  for (int t = 0; t < tables; ++t) {
    const LoTable& table = tables_[static_cast<std::size_t>(t)];
    if (!table.loaded) return false;
    // table.count is one less than the number of indices. A count of 3 with 2 packets gives 8
    // units: four steps of 1024 pairs under one header whose last byte is 7.
    const int units = (table.count + 1) * packets;
    if (units > kMaxFramedUnits) return false;  // its length would not fit the header byte
    for (int i = 0; i <= table.count; ++i) cycle.push_back({t, i, table.firstIndex, units});
  }
  const double scale = ReferenceScale();
  const auto pairs = static_cast<std::uint64_t>(packets) * kPairsPerPacket;
  auto make = [cycle, scale, pairs](std::uint64_t k, Segment* s) {
    // The modulo restarts the cycle after its last entry; the checks above guarantee that the list
    // is not empty.
    const Entry& e = cycle[k % cycle.size()];
    // Only a table's first step carries a header, which covers the pairs of all its steps.
    if (e.index == 0) {
      s->header = {protocol::kFramedMark[0], protocol::kFramedMark[1], static_cast<std::uint8_t>(e.table),
                   static_cast<std::uint8_t>(e.units - 1)};
    }
    s->pairs = pairs;
    s->settleS = kLoSettleS;
    s->loHz = (e.firstIndex + e.index) * kLoIndexHz * scale;
    return true;
  };
  if (!Enqueue(std::make_unique<SegmentJob>(make, true), now)) return false;
  // A loop has no final step to hold, so tuning without a segment LO goes back to the synthesizer
  // registers.
  steppedLoHz_.reset();
  return true;
}

}  // namespace kv::sim

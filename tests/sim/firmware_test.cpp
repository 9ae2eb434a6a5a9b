// The library's encoders through the virtual receiver's firmware: what each
// command sets is what the firmware then holds, and what it cannot use it refuses.
#include "sim/firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "protocol/receiver_commands.h"

namespace kv::sim {
namespace {

namespace p = protocol;

// Stands in for the sample source: the tests here look at settings, replies and queue state, so
// zeros at a made-up rate are enough.
class Silence final : public PairSource {
 public:
  double SampleRate(const Segment&) override { return 1e6; }
  // A pair takes four bytes, so count pairs fill 4 * count bytes of out.
  void MakePairs(const Segment&, double, double, std::size_t count, std::uint8_t* out) override {
    std::fill(out, out + 4 * count, 0);
  }
};

// Drives the firmware directly, with no USB layer or real clock. The producer and the firmware are
// handed pointers to sibling members, so a copied or moved rig would still point into the old one.
class FirmwareRig {
 public:
  explicit FirmwareRig(ReceiverSpec spec)
      : spec_(std::move(spec)),
        producer_(Pace::Unpaced, 1 << 20, &silence_),
        firmware_(spec_, &producer_, &replies_) {}

  // Each command is stamped 10 ms after the one before, so firmware time always moves forward and
  // does not depend on how fast the test runs.
  bool Handle(const p::Command& c) { return firmware_.Handle(c.bytes, c.count, now_ += 0.01); }
  Tuning Now() const { return firmware_.CurrentTuning(nullptr); }
  // Empties the queue as it reads, so each call returns just the bytes sent since the last one.
  std::vector<std::uint8_t> TakeReplies() {
    std::vector<std::uint8_t> out(replies_.begin(), replies_.end());
    replies_.clear();
    return out;
  }
  DataProducer& producer() { return producer_; }

 private:
  // Members are built in this order: silence_ must precede producer_, and producer_ and replies_
  // must precede firmware_, which receives their addresses.
  ReceiverSpec spec_;
  Silence silence_;
  DataProducer producer_;
  std::deque<std::uint8_t> replies_;
  Firmware firmware_;
  double now_ = 0;
};

TEST(FirmwareRoundTrip, SettingsLandInTheReceiversState) {
  struct Case {
    const char* name;
    std::vector<p::Command> commands;
    FrontEnd frontEnd;
    int clockFamily;
    int decimation;
  };
  // The first two cases push every setting to opposite values, so one that is ignored fails in at
  // least one of them. The third sends only a decimation that matters, so its other expectations
  // are the start-up state, clock family 1 included.
  const Case cases[] = {
      {"all_up",
       {p::Attenuator(0), p::Preamp(1), p::IfPath(0), p::ClockFamily(0), p::Decimation(16),
        p::ReducedGain(true), p::RaisedGain(true)},
       FrontEnd{0, true, true, true, 0},
       0,
       16},
      {"all_down",
       {p::Attenuator(3), p::Preamp(0), p::IfPath(1), p::ClockFamily(1), p::Decimation(1),
        p::ReducedGain(false), p::RaisedGain(false)},
       FrontEnd{3, false, false, false, 1},
       1,
       1},
      // The reset sequence's registers are not modelled and change nothing.
      {"reset_registers",
       {p::Decimation(5), p::DigitizerRegister(0x00, 0x75), p::DigitizerRegister(0x38, 0x03)},
       FrontEnd{},
       1,
       5},
  };
  for (const Case& c : cases) {
    FirmwareRig rig(ReceiverSpec{});
    for (const p::Command& command : c.commands) {
      EXPECT_TRUE(rig.Handle(command)) << c.name << " letter " << command.letter();
    }
    const Tuning t = rig.Now();
    EXPECT_EQ(t.frontEnd.attenuatorStep, c.frontEnd.attenuatorStep) << c.name;
    EXPECT_EQ(t.frontEnd.preamp, c.frontEnd.preamp) << c.name;
    EXPECT_EQ(t.frontEnd.reducedGain, c.frontEnd.reducedGain) << c.name;
    EXPECT_EQ(t.frontEnd.raisedGain, c.frontEnd.raisedGain) << c.name;
    EXPECT_EQ(t.frontEnd.ifPath, c.frontEnd.ifPath) << c.name;
    EXPECT_EQ(t.clockFamily, c.clockFamily) << c.name;
    EXPECT_EQ(t.decimation, c.decimation) << c.name;
  }
}

// rf 100 MHz at IF 10694444.444 Hz: the LO of N 354, F 15, M 67 behind a
// division by 32, reached directly or through the divider chain.
TEST(FirmwareRoundTrip, SynthesizerWordsTuneTheLo) {
  // (354 + 15/67) / 32 x 10 MHz. This lies about 518 Hz above the requested 110694444.444 Hz, so
  // the 1 mHz tolerance below tells the real LO from the nominal one.
  constexpr double kPrimaryActualHz = 110694962.68656716;
  struct Case {
    const char* name;
    p::Command outputDivider;
    p::Command chain;
  };
  const Case cases[] = {
      {"direct_band", p::SynthWord(0x00D641BC), p::DividerChain(p::kDirectChainCode)},
      {"divided_band", p::SynthWord(0x009641BC), p::DividerChain(1)},
  };
  for (const Case& c : cases) {
    FirmwareRig rig(ReceiverSpec{});
    // The last two words are shared by both cases: (0x08008219 >> 3) & 0xFFF is M = 67, and
    // 0x00B10078 holds N = 354 from bit 15 up and F = 15 in bits 3 to 14.
    for (const p::Command& command :
         {c.outputDivider, c.chain, p::SynthWord(0x08008219), p::SynthWord(0x00B10078)}) {
      EXPECT_TRUE(rig.Handle(command)) << c.name;
    }
    EXPECT_NEAR(rig.Now().loHz, kPrimaryActualHz, 1e-3) << c.name;
  }
}

TEST(FirmwareRoundTrip, QueriesAreAnsweredAndUnusableValuesRefused) {
  ReceiverSpec spec;
  spec.temperatureC = -12.25;
  FirmwareRig rig(spec);
  // -12.25 x 16 = -196, and 8192 - 196 = 7996 = 0x1F3C, sent high byte first.
  ASSERT_TRUE(rig.Handle(p::Temperature()));
  // 13-bit two's complement in 1/16 degree: -196.
  EXPECT_EQ(rig.TakeReplies(), (std::vector<std::uint8_t>{0x1F, 0x3C}));
  ASSERT_TRUE(rig.Handle(p::ReferenceQuery()));
  EXPECT_EQ(rig.TakeReplies(), (std::vector<std::uint8_t>{0}));

  const Tuning before = rig.Now();
  // Several of these sit just past an accepted limit: attenuator 3, decimation 1 and 16, and clock
  // family 1 are taken in the tests above.
  for (const p::Command& refused :
       {p::Attenuator(4), p::Decimation(0), p::Decimation(17), p::DividerChain(5),
        p::ReferenceSelect(), p::ClockFamily(2)}) {
    EXPECT_FALSE(rig.Handle(refused)) << refused.letter() << " " << int{refused.bytes[1]};
  }
  // One comparison after the loop covers all the refusals: none may change the tuning even in
  // part, or send a reply.
  EXPECT_TRUE(rig.Now() == before);
  EXPECT_TRUE(rig.TakeReplies().empty());
}

TEST(FirmwareRoundTrip, DataRequestsQueueWorkUntilStop) {
  FirmwareRig rig(ReceiverSpec{});
  // This table has to outlast every Stop below, because the final loop request depends on it.
  ASSERT_TRUE(rig.Handle(p::LoTable(0, 2, 553)));
  for (const p::Command& request :
       {p::Capture(2), p::SteppedCapture(400, 402), p::BasebandSweep(500, 1, 503), p::Stream()}) {
    EXPECT_TRUE(rig.Handle(request)) << request.letter();
    EXPECT_FALSE(rig.producer().Idle()) << request.letter();
    // Ends each request before the next, so that none is judged while another is still running.
    ASSERT_TRUE(rig.Handle(p::Stop()));
  }
  // A loop over a table that was never loaded is refused.
  EXPECT_FALSE(rig.Handle(p::LoopCapture(2, 1)));
  // The first argument counts tables from 0: two would need table 1 as well, while one needs only
  // the loaded table 0.
  EXPECT_TRUE(rig.Handle(p::LoopCapture(1, 1)));
  EXPECT_TRUE(rig.producer().EndlessRunning());
}

}  // namespace
}  // namespace kv::sim

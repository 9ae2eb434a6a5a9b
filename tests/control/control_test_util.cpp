#include "control_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/link/transport.h"
#include "test_support.h"

namespace kv::test {
namespace {

// A write to a digitizer register the receiver does not have: no call under
// test sends it.
const protocol::Command kMarker = protocol::DigitizerRegister(0x5A, 0xA5);
constexpr int kMarkerWaitMs = 2000;

std::string NextPipePath() {
  // A new number for each session keeps its pipe path apart from those of earlier sessions in the
  // process.
  static int counter = 0;
  return RuntimeDir() + "/ctl-" + std::to_string(++counter);
}

}  // namespace

void ResetRecord(DeviceContext& record) {
  std::memset(record.calTable, 0, sizeof record.calTable);
  record.decimation = 1;
  record.temperatureCorrections.reset();
  record.correctionTemperature = 30.0;
  record.linkOpen = 0;
  record.ifPath = 2;
  record.clockMode = -1;
  record.mixerBand = 0;
  record.preamp = 0;
  record.initialized = 0;
  record.sensitivityMode = -1;
  record.attenuationDb = 10;
  record.oscillatorRatio = 1.0;
}

Session::Session(DeviceContext& record, FakePump::Handler handler)
    : record_(record),
      pump_(std::make_unique<FakePump>(record, NextPipePath(), std::move(handler))) {}

std::vector<Bytes> Session::Commands() {
  EXPECT_TRUE(SendRequest(record_, kMarker, protocol::Opcode::SendOnly, 0));
  const Bytes marked(kMarker.begin(), kMarker.end());
  std::vector<Bytes> all;
  std::size_t marker = seen_;
  for (;; ++marker) {
    if (!pump_->AwaitMessages(marker + 1, kMarkerWaitMs)) {
      ADD_FAILURE() << "the marker request did not arrive";
      return {};
    }
    all = pump_->Messages();
    if (CommandOf(all[marker]) == marked) break;
  }
  std::vector<Bytes> commands;
  requests_.assign(all.begin() + static_cast<std::ptrdiff_t>(seen_),
                   all.begin() + static_cast<std::ptrdiff_t>(marker));
  for (const Bytes& request : requests_) commands.push_back(CommandOf(request));
  seen_ = marker + 1;
  return commands;
}

}  // namespace kv::test

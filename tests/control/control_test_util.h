// Shared by the receiver-control tests: records put back to their constructed
// state, and a fake pump that tells exactly which commands a call sent.
#pragma once

#include <memory>
#include <vector>

#include "api/link/device_table.h"
#include "link/fake_pump.h"

namespace kv::test {

// Sets every field the control code reads or writes back to what the
// constructor leaves, closes no pipe and makes no record current.
void ResetRecord(DeviceContext& record);

// A fake pump on `record`'s pipe (which makes its link open). Commands()
// returns the plain command bytes of everything sent since the last call,
// and nothing more: it sends a marker request of its own and waits (bounded)
// until the marker has arrived.
class Session {
 public:
  explicit Session(DeviceContext& record, FakePump::Handler handler = nullptr);

  std::vector<Bytes> Commands();
  // Raw 16-byte requests of the last Commands() call, for opcode checks.
  const std::vector<Bytes>& Requests() const { return requests_; }
  FakePump& pump() { return *pump_; }

 private:
  DeviceContext& record_;
  std::unique_ptr<FakePump> pump_;
  std::size_t seen_ = 0;
  std::vector<Bytes> requests_;
};

}  // namespace kv::test

// The stream: tuned by its plan, read packet by packet with every loss
// reported as a gap before the packet that follows it, started again after a
// stall, and delivered upright and centred on the frequency asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/fine_tune.h"
#include "host/receivers.h"
#include "kv_host.h"

namespace kv::host {

// Whether a stream runs on `record`: nothing else may be sent to it then.
bool RecordStreams(int record);

class Stream {
 public:
  // Plans and tunes a stream; nothing streams until Start.
  static Outcome Open(int record, double frequencyHz, double rateHz,
                      const KvHostFrontEnd& frontEnd, bool atLoCentre,
                      std::unique_ptr<Stream>* stream);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Outcome Start();
  void Stop();
  Outcome SetFrequency(double frequencyHz);
  // The next packet, upright and shifted, into `i` and `q`
  // (KVHOST_STREAM_PACKET_PAIRS each); a KVHOST_ result.
  int Read(int* i, int* q, KvHostPacket* packet, int timeoutMs);
  // The same as floats at full scale 1.0, interleaved.
  int Read(float* iq, KvHostPacket* packet, int timeoutMs);

  const KvHostTunePlan& plan() const { return plan_; }

 private:
  using Clock = std::chrono::steady_clock;
  Stream(int record, double rateHz, const KvHostFrontEnd& frontEnd, bool atLoCentre);
  Outcome Apply(double frequencyHz);
  // The next whole packet, raw, into i_ and q_.
  int ReadRaw(KvHostPacket* packet, int timeoutMs);

  int record_;
  double rateHz_;
  KvHostFrontEnd frontEnd_;
  bool atLoCentre_;
  KvHostTunePlan plan_{};
  std::optional<FineTune> tune_;
  std::vector<int> i_, q_;
  bool running_ = false;
  bool startedBefore_ = false;
  bool restartDue_ = false;
  bool gapDue_ = false;
  bool restartedDue_ = false;
  int missingInARow_ = 0;
  unsigned long configuration_ = 0;  // the record's configuration this stream made
  Clock::time_point lastWhole_;
  Clock::time_point origin_;  // when pair 0 was made, by the host's clock
  std::uint64_t pairs_ = 0;  // delivered and lost, since the stream was made
};

}  // namespace kv::host

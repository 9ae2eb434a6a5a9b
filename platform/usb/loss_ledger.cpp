#include "platform/usb/loss_ledger.h"

namespace kv::usb {

void LossLedger::Lost(std::uint64_t count) {
  if (count == 0) return;
  if (!gaps_.empty() && gaps_.back().at == stored_) {
    gaps_.back().bytes += count;
  } else {
    gaps_.push_back({stored_, count});
  }
}

void LossLedger::Taken(std::uint64_t count) {
  taken_ += count;
  // A gap at the read position stays until reported: the reader has not yet
  // passed it, only reached it.
  while (!gaps_.empty() && gaps_.front().at < taken_) gaps_.pop_front();
}

void LossLedger::Cleared() {
  taken_ = stored_;
  gaps_.clear();
}

LossLedger::Loss LossLedger::Next() {
  if (gaps_.empty()) return {queued(), 0};
  const Loss loss{gaps_.front().at - taken_, gaps_.front().bytes};
  if (loss.before == 0) gaps_.pop_front();  // reported: the reader now knows of it
  return loss;
}

}  // namespace kv::usb

#include "host/fine_tune.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>

#include "kv_host.h"
#include "platform/c_boundary.h"

namespace kv::host {
namespace {

// Within a block the rotation is carried from pair to pair by one complex
// multiplication; every this many pairs it is taken afresh from the phase
// accumulator, so rounding cannot build up in a long block.
constexpr std::size_t kReanchorPairs = 1024;
constexpr double kTwoPi = 6.283185307179586476925286766559;

double Wrap(double cycles) { return cycles - std::floor(cycles); }

std::complex<double> Rotation(double cycles) { return std::polar(1.0, kTwoPi * cycles); }

}  // namespace

bool FineTune::Accepts(double shiftHz, double rateHz) {
  return std::isfinite(shiftHz) && std::isfinite(rateHz) && rateHz > 0.0 &&
         std::fabs(shiftHz) < rateHz / 2.0;
}

FineTune::FineTune(double shiftHz, double rateHz)
    : shiftHz_(shiftHz), cyclesPerPair_(-shiftHz / rateHz) {}

template <typename Rotate>
void FineTune::Walk(std::size_t count, std::size_t gap, Rotate rotate) {
  // The pairs of a gap would have turned the phase by whole periods plus a
  // remainder: only the remainder counts.
  phaseCycles_ = Wrap(phaseCycles_ + Wrap(cyclesPerPair_ * static_cast<double>(gap)));
  const std::complex<double> step = Rotation(cyclesPerPair_);
  for (std::size_t start = 0; start < count; start += kReanchorPairs) {
    std::complex<double> turn =
        Rotation(phaseCycles_ + cyclesPerPair_ * static_cast<double>(start));
    const std::size_t end = std::min(count, start + kReanchorPairs);
    for (std::size_t k = start; k < end; ++k) {
      rotate(k, turn);
      turn *= step;
    }
  }
  phaseCycles_ = Wrap(phaseCycles_ + Wrap(cyclesPerPair_ * static_cast<double>(count)));
}

void FineTune::Shift(float* iq, std::size_t count, std::size_t gap) {
  Walk(count, gap, [iq](std::size_t k, std::complex<double> turn) {
    const std::complex<double> pair =
        std::complex<double>(iq[2 * k], iq[2 * k + 1]) * turn;
    iq[2 * k] = static_cast<float>(pair.real());
    iq[2 * k + 1] = static_cast<float>(pair.imag());
  });
}

void FineTune::Shift(int* i, int* q, std::size_t count, std::size_t gap) {
  Walk(count, gap, [i, q](std::size_t k, std::complex<double> turn) {
    const std::complex<double> pair = std::complex<double>(i[k], q[k]) * turn;
    i[k] = static_cast<int>(std::lround(pair.real()));
    q[k] = static_cast<int>(std::lround(pair.imag()));
  });
}

}  // namespace kv::host

// The C interface's handle is the object itself.
struct KvHostFineTune {
  kv::host::FineTune tune;
};

extern "C" {

KvHostFineTune* KvHost_FineTuneNew(double shift_hz, double rate) {
  return kv::platform::Guarded(nullptr, nullptr, [&]() -> KvHostFineTune* {
    if (!kv::host::FineTune::Accepts(shift_hz, rate)) return nullptr;
    return new KvHostFineTune{kv::host::FineTune(shift_hz, rate)};
  });
}

void KvHost_FineTuneFree(KvHostFineTune* tune) {
  kv::platform::GuardedVoid([&] { delete tune; });
}

void KvHost_FineTuneFloat(KvHostFineTune* tune, float* iq, size_t count, size_t gap) {
  kv::platform::GuardedVoid([&] {
    if (tune == nullptr || (iq == nullptr && count > 0)) return;
    tune->tune.Shift(iq, count, gap);
  });
}

void KvHost_FineTuneInt(KvHostFineTune* tune, int* i, int* q, size_t count, size_t gap) {
  kv::platform::GuardedVoid([&] {
    if (tune == nullptr || ((i == nullptr || q == nullptr) && count > 0)) return;
    tune->tune.Shift(i, q, count, gap);
  });
}

}  // extern "C"

#include "api/sweep/sweep_window.h"

#include <cstddef>
#include <new>

#include "api/dsp/window.h"

namespace kv {

double* sweepWindow = nullptr;

SweepWindowScope::SweepWindowScope(int n) {
  delete[] sweepWindow;
  sweepWindow = nullptr;
  if (n < 2) return;
  // Memory that cannot be had throws, leaving the slot empty.
  double* w = new double[static_cast<std::size_t>(n)];
  if (!MakeWindow(n, w)) {
    delete[] w;
    return;
  }
  sweepWindow = w;
}

SweepWindowScope::~SweepWindowScope() {
  delete[] sweepWindow;
  sweepWindow = nullptr;
}

}  // namespace kv

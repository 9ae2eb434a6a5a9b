#include "api/sweep/sweep_window.h"

#include <cstddef>
#include <new>

#include "api/dsp/window.h"
#include "api/library_state.h"

namespace kv {

SweepWindowScope::SweepWindowScope(int n) {
  delete[] library.sweepWindow;
  library.sweepWindow = nullptr;
  if (n < 2) return;
  // Memory that cannot be had throws, leaving the slot empty.
  double* w = new double[static_cast<std::size_t>(n)];
  if (!MakeWindow(n, w)) {
    delete[] w;
    return;
  }
  library.sweepWindow = w;
}

SweepWindowScope::~SweepWindowScope() {
  delete[] library.sweepWindow;
  library.sweepWindow = nullptr;
}

}  // namespace kv

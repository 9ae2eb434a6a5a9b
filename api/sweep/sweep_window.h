// The flat-top window of the running sweep: one library-wide slot, filled for
// the length of a sweep (or of an integer FFT) and empty otherwise.
#pragma once

#include "api/library_state.h"

namespace kv {

// Fills library.sweepWindow with the flat-top window of n points for the life of the
// object, and empties it (freeing the window) when the object goes, on every
// path out of the measurement. ok() is false, and the slot stays empty, when
// n is below 2; memory that cannot be had throws std::bad_alloc with the slot
// empty.
class SweepWindowScope {
 public:
  explicit SweepWindowScope(int n);
  ~SweepWindowScope();
  SweepWindowScope(const SweepWindowScope&) = delete;
  SweepWindowScope& operator=(const SweepWindowScope&) = delete;
  bool ok() const { return library.sweepWindow != nullptr; }
};

}  // namespace kv

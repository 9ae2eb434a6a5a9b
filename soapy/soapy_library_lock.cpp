// The one lock around the library, and the turns a reader thread takes at it.
#include <condition_variable>
#include <mutex>

#include "soapy/soapy_device.h"

namespace kv::soapy {
namespace {

// Who waits for the library lock besides the readers, and how many calls
// have had it since the start: a reader between two packets waits until no
// call waits or one has had its turn.
struct LibraryTurns {
  std::mutex lock;
  std::condition_variable changed;
  int callsWaiting = 0;
  unsigned long callsDone = 0;
};

LibraryTurns& Turns() {
  static LibraryTurns turns;
  return turns;
}

}  // namespace

std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

LibraryCall::LibraryCall() {
  LibraryTurns& turns = Turns();
  {
    std::lock_guard<std::mutex> guard(turns.lock);
    ++turns.callsWaiting;
  }
  lock_ = std::unique_lock<std::mutex>(LibraryLock());
  std::lock_guard<std::mutex> guard(turns.lock);
  --turns.callsWaiting;
}

LibraryCall::~LibraryCall() { Unlock(); }

void LibraryCall::Unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  LibraryTurns& turns = Turns();
  {
    std::lock_guard<std::mutex> guard(turns.lock);
    ++turns.callsDone;
  }
  turns.changed.notify_all();
}

std::unique_lock<std::mutex> ReadersTurn() {
  LibraryTurns& turns = Turns();
  {
    std::unique_lock<std::mutex> guard(turns.lock);
    const unsigned long done = turns.callsDone;
    turns.changed.wait(guard, [&] { return turns.callsWaiting == 0 || turns.callsDone != done; });
  }
  return std::unique_lock<std::mutex>(LibraryLock());
}

}  // namespace kv::soapy

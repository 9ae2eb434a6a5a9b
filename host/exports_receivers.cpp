// The C entries of kv_host.h for receivers and the table cache: each turns
// its arguments into the C++ calls of host/receivers.h and host/table_cache.h
// and their outcome into a result and a message; nothing escapes across.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "host/receivers.h"
#include "host/table_cache.h"
#include "kv_host.h"
#include "platform/c_boundary.h"
#include "platform/runtime_dir.h"

namespace {

// An empty text is written too, which is how the entries below clear the buffer on success. Text
// too long for the buffer is cut, with the closing zero kept.
void Say(const std::string& text, char* message, size_t size) {
  if (message == nullptr || size == 0) return;
  std::snprintf(message, size, "%s", text.c_str());
}

int Report(const kv::host::Outcome& outcome, char* message, size_t size) {
  Say(outcome.message, message, size);
  return outcome.result;
}

// A constant array, so naming this failure needs no memory.
constexpr char kOutOfMemory[] = "out of memory";

// The C boundary of the calls with a message: any exception becomes
// KVHOST_OUT_OF_MEMORY or KVHOST_INTERNAL (or `failure` for a call that
// returns a count) with `what` and the reason in the message. The message is
// written without allocating, as memory may be what ran out.
template <typename Body>
int Guarded(const char* what, char* message, size_t size, Body&& body, int outOfMemory,
            int failure) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process;
  // the last one catches what is not a std::exception. bad_alloc has to come first, as it derives
  // from std::exception and would otherwise return `failure`. A caught exception replaces any
  // message the body had already written, for example with "the table was not cached: out of
  // memory".
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s: %s", what, kOutOfMemory);
    return outOfMemory;
  } catch (const std::exception& e) {
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s: %s", what, e.what());
    return failure;
  } catch (...) {
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s", what);
    return failure;
  }
}

// For entries that return a KVHOST_ result. Those that return a count call Guarded directly with
// -1 for both codes, as a positive code could pass for a count.
template <typename Body>
int GuardedResult(const char* what, char* message, size_t size, Body&& body) noexcept {
  return Guarded(what, message, size, body, KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL);
}

}  // namespace

extern "C" {

int KvHost_GeneratorsOnBus(char* message, size_t message_size) {
  // Below any count, so 0 still means a bus that was listed and has no generators. The cause is
  // only in the message.
  constexpr int kFailed = -1;
  return Guarded("the bus cannot be listed", message, message_size, [&] {
    kv::host::BusListing listing;
    const kv::host::Outcome listed = kv::host::ListBus(&listing);
    Say(listed.message, message, message_size);
    return listed.result == KVHOST_OK ? listing.generators : kFailed;
  }, kFailed, kFailed);
}

int KvHost_ListReceivers(KvHostReceiver* receivers, int max, char* message, size_t message_size) {
  constexpr int kFailed = -1;
  return Guarded("the receivers cannot be listed", message, message_size, [&] {
    // A null list is allowed with max 0, which asks only for the number of receivers.
    if (max < 0 || (max > 0 && receivers == nullptr)) {
      Say("room for 0 or more receivers, and a list to write them to", message, message_size);
      return kFailed;
    }
    kv::host::BusListing listing;
    const kv::host::Outcome listed = kv::host::ListBus(&listing);
    if (listed.result != KVHOST_OK) {
      // Only the message is used; the KVHOST_ code is dropped, because the return value is a count
      // here.
      Report(listed, message, message_size);
      return kFailed;
    }
    std::string runtimeDir, error;
    // A missing folder does not fail the listing: the error text is left unused, and the entries
    // merely go without the process id of a holder.
    const bool haveFolder = kv::platform::EnsureRuntimeDir(&runtimeDir, &error);
    const int count = static_cast<int>(listing.receivers.size());
    // Fills no more than the caller has room for, yet the full count is returned: with 5 receivers
    // and max 3, three entries are written and 5 comes back, which tells the caller to ask again
    // with more room.
    for (int i = 0; i < std::min(count, max); ++i) {
      const kv::host::BusReceiver& entry = listing.receivers[i];
      KvHostReceiver& out = receivers[i];
      // Resets what the caller's memory held, so holder_pid is 0 unless a holder is looked up
      // below.
      out = KvHostReceiver{};
      std::snprintf(out.serial, sizeof out.serial, "%s", entry.serial.c_str());
      std::snprintf(out.name, sizeof out.name, "KV receiver %s", entry.serial.c_str());
      out.started_here = kv::host::RecordOpenedHere(entry.serial) >= 0 ? 1 : 0;
      // Means in use by someone else, so it needs started_here from the line above and the two are
      // never both 1. A receiver that is busy because it was opened here shows started_here 1 and
      // in_use 0.
      out.in_use = entry.inUse && !out.started_here ? 1 : 0;
      if (out.in_use && haveFolder) {
        out.holder_pid = kv::host::FindHolder(runtimeDir, entry.serial).pid;
      }
    }
    Say("", message, message_size);
    return count;
  }, kFailed, kFailed);
}

int KvHost_Open(const char* wanted, int flags, KvHostOpened* opened, char* message,
                size_t message_size) {
  return GuardedResult("the receiver did not start", message, message_size, [&] {
    return Report(kv::host::Open(wanted, flags, opened), message, message_size);
  });
}

int KvHost_Close(int record) {
  // The platform's guard, not the one above: it takes no text, and this call has no message
  // buffer.
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&]() -> int {
    return kv::host::Close(record) ? KVHOST_OK : KVHOST_ARGUMENT;
  });
}

int KvHost_CacheFolder(char* folder, size_t folder_size) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&]() -> int {
    const std::string path = kv::host::CacheFolder();
    if (path.empty()) return KVHOST_START_FAILED;
    // The closing zero needs a byte too: a path of 20 characters is refused with a size of 20 and
    // fits in 21. It is refused rather than cut, since a cut path would name another folder.
    if (folder == nullptr || folder_size <= path.size()) return KVHOST_ARGUMENT;
    std::memcpy(folder, path.c_str(), path.size() + 1);
    return KVHOST_OK;
  });
}

int KvHost_StoreTable(const char* serial, const unsigned char* table, char* message,
                      size_t message_size) {
  return GuardedResult("the table was not cached", message, message_size, [&]() -> int {
    if (serial == nullptr || serial[0] == '\0' || table == nullptr) {
      Say("a serial and a table of 4096 bytes", message, message_size);
      return KVHOST_ARGUMENT;
    }
    kv::host::CalTable copy;
    // A bare pointer carries no length, so the caller must supply as many bytes as a CalTable
    // holds.
    std::memcpy(copy.data(), table, copy.size());
    // The caller's own bytes are checked, before AsStoredByReceiver converts them, and a table
    // with a problem never reaches the cache. An empty text means no problem.
    if (const std::string problem = kv::host::TableProblem(copy); !problem.empty()) {
      Say("not a calibration table: " + problem, message, message_size);
      return KVHOST_ARGUMENT;
    }
    // Kept as the receiver holds it once written, which is what a start reads back.
    std::string error;
    if (!kv::host::StoreCachedTable(kv::host::CacheFolder(), serial,
                                    kv::host::AsStoredByReceiver(copy), &error)) {
      Say(error, message, message_size);
      return KVHOST_START_FAILED;
    }
    Say("", message, message_size);
    return KVHOST_OK;
  });
}

int KvHost_CheckTable(const unsigned char* table, char* message, size_t message_size) {
  return GuardedResult("the table was not checked", message, message_size, [&]() -> int {
    if (table == nullptr) {
      Say("no table", message, message_size);
      return KVHOST_ARGUMENT;
    }
    kv::host::CalTable copy;
    std::memcpy(copy.data(), table, copy.size());
    const std::string problem = kv::host::TableProblem(copy);
    // Written either way: the problem found, or an empty text that clears the buffer. It is the
    // same check KvHost_StoreTable makes, without storing anything.
    Say(problem, message, message_size);
    return problem.empty() ? KVHOST_OK : KVHOST_ARGUMENT;
  });
}

// Nothing is reported back: a null serial is ignored, and an exception ends at the guard.
void KvHost_ForgetTable(const char* serial) {
  kv::platform::GuardedVoid([&] {
    if (serial == nullptr) return;
    kv::host::ForgetCachedTable(kv::host::CacheFolder(), serial);
  });
}

}  // extern "C"

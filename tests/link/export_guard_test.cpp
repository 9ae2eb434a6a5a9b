// The C boundary under memory that runs out: each case's call is made again
// and again with its first, second, third ... allocation failing, until a run
// makes no allocation fail. Every run whose allocation failed must return the
// export's out-of-memory result, and no exception may leave an export. The
// program replaces the global allocation functions, so it is one of its own;
// it links the shared libraries as a host program does, which reach the
// replacement through the dynamic linker.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/host_link.h"
#include "kv_api.h"
#include "kv_host.h"

namespace {

// Allocations still to pass before the one that fails; 0: none is to fail.
std::atomic<long> allocationsToPass{0};
std::atomic<bool> allocationFailed{false};

bool ThisAllocationFails() {
  if (allocationsToPass.load() == 0) return false;
  if (allocationsToPass.fetch_sub(1) != 1) return false;
  allocationFailed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (ThisAllocationFails()) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  if (ThisAllocationFails()) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kv {
namespace {

// Far more allocations than any case makes: a sweep that needs more is a
// call that never stops allocating.
constexpr long kMostAllocations = 200000;
constexpr int kFftPoints = 1024;
constexpr int kWelchSettlePairs = 256;
constexpr std::size_t kMessageSize = 256;

struct Case {
  const char* name;
  std::function<int()> call;  // the export's result, as an int
  int normal;                 // its result when memory suffices
  std::vector<int> failed;    // the results allowed when an allocation failed
};

// Makes `call` with its n-th allocation failing, for n = 1, 2, ... until a
// run makes no allocation fail; returns how many runs had one fail.
long SweepAllocations(const Case& c) {
  long failing = 0;
  for (long n = 1; n <= kMostAllocations; ++n) {
    allocationFailed = false;
    allocationsToPass = n;
    int result = 0;
    bool threw = false;
    try {
      result = c.call();
    } catch (...) {
      threw = true;
    }
    allocationsToPass = 0;
    if (threw) {
      ADD_FAILURE() << c.name << ": an exception left the export (allocation " << n << ")";
      return failing;
    }
    if (!allocationFailed) {
      EXPECT_EQ(result, c.normal) << c.name << " with every allocation served";
      return failing;
    }
    ++failing;
    bool allowed = false;
    for (int code : c.failed) allowed = allowed || result == code;
    if (!allowed) {
      ADD_FAILURE() << c.name << ": allocation " << n << " failed, result " << result;
      return failing;
    }
  }
  ADD_FAILURE() << c.name << ": still allocating after " << kMostAllocations << " allocations";
  return failing;
}

// The listings run on the empty bus: the virtual receiver's scene reader
// cannot be swept (the JSON library allocates in its destructors, so memory
// that runs out while it unwinds ends the process).
class ExportGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KV_USB", "null", 1); }
};

TEST_F(ExportGuard, MemoryThatRunsOutIsAResultNotAnException) {
  std::vector<int> i(kFftPoints + kWelchSettlePairs), q(i.size());
  for (std::size_t k = 0; k < i.size(); ++k) {
    i[k] = static_cast<int>(8000 * std::cos(0.3 * static_cast<double>(k)));
    q[k] = static_cast<int>(8000 * std::sin(0.3 * static_cast<double>(k)));
  }
  std::vector<double> spectrum(kFftPoints), levels(kFftPoints / 2), freqs(kFftPoints / 2);
  char message[kMessageSize];
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);  // the post-processing reads the record's table

  const std::vector<Case> cases = {
      {"KVAPI_GetIntFFT",
       [&] { return KVAPI_GetIntFFT(kFftPoints, i.data(), q.data(), spectrum.data()); }, KVAPI_OK,
       {KVAPI_ERR_OUT_OF_MEMORY}},
      {"KVAPI_ProcessData",
       [&] {
         return KVAPI_ProcessData(levels.data(), freqs.data(), i.data(), q.data(), 100e6,
                                  static_cast<int>(i.size()), kFftPoints);
       },
       KVAPI_OK, {KVAPI_ERR_OUT_OF_MEMORY}},
      // The USB layer reports its own failures as a bus that cannot be used
      // or listed; either way no entry is written (checked below).
      {"KVLINK_ListReceivers",
       [&] {
         KvLinkReceiver entries[2];
         std::memset(entries, 0x5A, sizeof entries);
         const int listed = KVLINK_ListReceivers(entries, 2, nullptr, message, sizeof message);
         const auto* bytes = reinterpret_cast<const unsigned char*>(entries);
         for (std::size_t b = 0; listed < 0 && b < sizeof entries; ++b) {
           if (bytes[b] != 0x5A) return 1000;  // a failure wrote an entry
         }
         return listed;
       },
       0, {KVAPI_ERR_OUT_OF_MEMORY, KVLINK_ERR_NO_BUS, KVLINK_ERR_LIST_FAILED}},
      {"KvHost_ListReceivers",
       [&] {
         KvHostReceiver entries[2];
         return KvHost_ListReceivers(entries, 2, message, sizeof message);
       },
       0, {-1}},
      {"KvHost_CheckRange",
       [&] { return KvHost_CheckRange(5e9, 6e9, message, sizeof message); }, KVHOST_ARGUMENT,
       {KVHOST_OUT_OF_MEMORY}},
      {"KvHost_FineTuneNew",
       [] {
         KvHostFineTune* tune = KvHost_FineTuneNew(1e3, 1e6);
         KvHost_FineTuneFree(tune);
         return tune != nullptr ? 1 : 0;
       },
       1, {0}},
  };
  for (const Case& c : cases) {
    // A case whose call allocates nothing would test nothing.
    EXPECT_GT(SweepAllocations(c), 0) << c.name;
  }
}

// A failed allocation inside the host layer's listing is named as such.
TEST_F(ExportGuard, TheHostLayerSaysMemoryRanOut) {
  char message[kMessageSize] = "";
  KvHostReceiver entries[2];
  allocationsToPass = 1;
  const int listed = KvHost_ListReceivers(entries, 2, message, sizeof message);
  allocationsToPass = 0;
  EXPECT_EQ(listed, -1);
  EXPECT_NE(std::string(message).find("out of memory"), std::string::npos) << message;
}

}  // namespace
}  // namespace kv

#include "host/receivers.h"

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "api/host_link.h"
#include "host/table_cache.h"
#include "kv_api.h"
#include "platform/claim_file.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "protocol/pipe_protocol.h"

namespace kv::host {
namespace {

constexpr char kPumpName[] = "KVDATAPUMP";
// Table bytes of a start that reads the receiver's own table: replaced before
// anything is measured.
constexpr unsigned char kUnreadByte = 0x80;
// Room for the library's reason when the bus cannot be used.
constexpr std::size_t kReasonChars = 1024;

// What this process did with each library record. The library starts a record
// once: one that was closed is spent for the life of the process.
struct RecordUse {
  bool spent = false;  // started (open or closed since), or refused as taken
  bool open = false;   // started by Open and not closed since
  std::string serial;
};

std::array<RecordUse, KVAPI_MAX_DEVICES>& Records() {
  static std::array<RecordUse, KVAPI_MAX_DEVICES> records;
  return records;
}

bool UsesVirtualReceiver() {
  const char* chosen = std::getenv("KV_USB");
  return chosen != nullptr && std::string(chosen) == "sim";
}

// The folder the library starts its helper process from: its own.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KVAPI_Initialize), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  // The loader names the library as it was found: relative to the working
  // folder when it was loaded by a relative path.
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return {};
  const std::string path = resolved;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsPosition(const std::string& text) {
  return text.size() == 1 && text[0] >= '0' && text[0] < '0' + KVAPI_MAX_DEVICES;
}

std::string ResultWords(int result) {
  switch (result) {
    case KVAPI_ERR_LINK:
      return "its helper process did not start, its pipe did not open, or no free receiver was "
             "behind it";
    case KVAPI_ERR_NO_DATA: return "the receiver did not answer";
    case KVAPI_ERR_OUT_OF_MEMORY: return "out of memory";
    default: return "result " + std::to_string(result);
  }
}

void EndRecord(int record) {
  if (KVAPI_SelectDevice(record) == KVAPI_OK) KVAPI_CyclePowerOnExit();
  Records()[record].open = false;
}

// Checks a start from the cached table against the receiver: true when the
// words read back are the cache's.
bool CachedTableHolds(int record, const CalTable& cached) {
  const std::vector<unsigned short>& addresses = TableCheckAddresses();
  std::vector<std::uint8_t> words(4 * addresses.size());
  const int read = KVLINK_ReadTableWords(record, addresses.data(),
                                         static_cast<int>(addresses.size()), words.data());
  return read == KVAPI_OK && TableWordsMatch(cached, words);
}

// Starts `serial` as `record`: from the cache when its entry checks out, else
// reading the receiver's table (and caching it). KVAPI_OK, or the library's
// result with the record ended.
int StartRecord(int record, const std::string& serial, bool reread, bool* fromCache,
                std::string* note) {
  const std::string folder = CacheFolder();
  std::optional<CalTable> cached;
  if (!reread) cached = LoadCachedTable(folder, serial);
  CalTable start;
  start.fill(kUnreadByte);
  const int started = KVAPI_InitializeEx(cached ? cached->data() : start.data(), record);
  if (started != KVAPI_OK) return started;
  *fromCache = cached && CachedTableHolds(record, *cached);
  if (*fromCache) return KVAPI_OK;

  // The entry no longer describes the receiver (another program rewrote its
  // table) or there was none: the receiver's own table, read over this link.
  if (cached) ForgetCachedTable(folder, serial);
  if (const int read = KVLINK_ReadTable(record); read != KVAPI_OK) {
    EndRecord(record);
    return read;
  }
  CalTable table;
  KVAPI_CopyCalTable(table.data(), record);
  std::string error;
  if (const std::string problem = TableProblem(table); !problem.empty()) {
    *note = "the calibration table of " + serial + " looks wrong (" + problem + "); it is not kept";
  } else if (!StoreCachedTable(folder, serial, table, &error)) {
    *note = "calibration not cached: " + error;
  }
  return KVAPI_OK;
}

}  // namespace

std::string InUseText(const Holder& holder) {
  if (holder.pid <= 0) return "in use by another program";
  return "in use by process " + std::to_string(holder.pid) +
         (holder.program.empty() ? std::string() : " (" + holder.program + ")");
}

Outcome ListBus(BusListing* listing) {
  // Room for every receiver the library can start; a bus with more is listed
  // again with room for all.
  std::vector<KvLinkReceiver> entries(KVAPI_MAX_DEVICES);
  int generators = 0;
  char reason[kReasonChars] = "";
  int count = 0;
  while ((count = KVLINK_ListReceivers(entries.data(), static_cast<int>(entries.size()),
                                       &generators, reason, sizeof reason)) >
         static_cast<int>(entries.size())) {
    entries.resize(static_cast<std::size_t>(count));
  }
  switch (count) {
    case KVLINK_ERR_NO_BUS:
      return {KVHOST_START_FAILED, UsesVirtualReceiver()
                                       ? std::string("the virtual receiver cannot start: ") + reason
                                       : std::string("USB cannot be used: ") + reason};
    case KVAPI_ERR_OUT_OF_MEMORY:
      return {KVHOST_OUT_OF_MEMORY, "the USB devices cannot be listed: out of memory"};
    default:
      if (count < 0) return {KVHOST_START_FAILED, "the USB devices cannot be listed"};
  }
  listing->receivers.clear();
  for (int i = 0; i < count; ++i) {
    const KvLinkReceiver& entry = entries[static_cast<std::size_t>(i)];
    listing->receivers.push_back({entry.serial, entry.in_use != 0});
  }
  listing->generators = generators;
  return {};
}

Holder FindHolder(const std::string& runtimeDir, const std::string& serial) {
  for (char letter = protocol::kFirstPipeLetter; letter <= protocol::kLastPipeLetter; ++letter) {
    platform::ClaimHolder claim;
    if (!platform::ReadClaim(runtimeDir + "/" + protocol::PumpClaimName(letter), &claim) ||
        claim.pid <= 0 || !platform::ServedProcessRunning(claim)) {
      continue;
    }
    bool serves = platform::ProcessEnvironmentValue(claim.pid, protocol::kWantedSerialVariable) == serial;
    if (!serves) {
      // A helper started without a serial: the lock files of the virtual
      // receiver's interfaces carry the serial in their names.
      for (const std::string& file : platform::ProcessOpenFiles(claim.pid)) {
        serves = serves || file.find(serial) != std::string::npos;
      }
    }
    if (serves) return {claim.served, platform::ProcessName(claim.served)};
  }
  return {};
}

int RecordOpenedHere(const std::string& serial) {
  for (int record = 0; record < KVAPI_MAX_DEVICES; ++record) {
    if (Records()[record].open && Records()[record].serial == serial) return record;
  }
  return -1;
}

Outcome Open(const char* wanted, int flags, KvHostOpened* opened) {
  const std::string asked = wanted != nullptr ? wanted : "";
  std::string runtimeDir, error;
  if (!platform::EnsureRuntimeDir(&runtimeDir, &error)) {
    return {KVHOST_START_FAILED, "the runtime folder cannot be used: " + error};
  }
  const std::string folder = LibraryFolder();
  if (platform::FindHelperProgram(folder, kPumpName).empty()) {
    return {KVHOST_START_FAILED,
            std::string("the helper program ") + kPumpName + " is missing from " +
                (folder.empty() ? "the library's folder" : folder) +
                " (it belongs beside libKV_API.so or in its " + platform::kHelperSubfolder +
                "/ folder)"};
  }

  BusListing listing;
  if (Outcome listed = ListBus(&listing); listed.result != KVHOST_OK) return listed;
  const std::vector<BusReceiver>& receivers = listing.receivers;
  if (receivers.empty()) {
    return {KVHOST_NO_RECEIVER, UsesVirtualReceiver()
                                    ? "the virtual receiver's scene lists no receiver"
                                    : "no receiver found on USB"};
  }
  const int count = static_cast<int>(receivers.size());
  int chosen = -1;
  if (asked.empty()) {
    // The first receiver nobody holds; with none, the first is the one named.
    for (int i = count - 1; i >= 0; --i) {
      if (!receivers[i].inUse) chosen = i;
    }
    if (chosen < 0) chosen = 0;
  } else if (IsPosition(asked)) {
    chosen = asked[0] - '0';
    if (chosen >= count) {
      return {KVHOST_NO_RECEIVER, "no receiver at position " + asked + " (" +
                                      std::to_string(count) + " found, 0 to " +
                                      std::to_string(count - 1) + ")"};
    }
  } else {
    for (int i = 0; i < count; ++i) {
      if (receivers[i].serial == asked) chosen = i;
    }
    if (chosen < 0) {
      std::string found;
      for (const BusReceiver& r : receivers) found += (found.empty() ? "" : " ") + r.serial;
      return {KVHOST_NO_RECEIVER, "no receiver with that serial (found: " + found + ")"};
    }
  }
  const std::string serial = receivers[chosen].serial;
  if (const int here = RecordOpenedHere(serial); here >= 0) {
    return {KVHOST_IN_USE, "receiver " + serial + " is already open in this program (record " +
                               std::to_string(here) + ")"};
  }
  if (receivers[chosen].inUse) {
    return {KVHOST_IN_USE,
            "receiver " + serial + " is " + InUseText(FindHolder(runtimeDir, serial))};
  }

  const auto begin = std::chrono::steady_clock::now();
  for (int record = 0; record < KVAPI_MAX_DEVICES; ++record) {
    RecordUse& use = Records()[record];
    if (use.spent) continue;
    use.spent = true;
    // Its helper process is to serve this receiver, whichever the bus lists
    // first. A record the program started itself through the library is not ours.
    if (KVLINK_WantSerial(record, serial.c_str()) == KVAPI_ALREADY_OPEN) continue;
    bool fromCache = false;
    std::string note;
    const int started =
        StartRecord(record, serial, (flags & KVHOST_REREAD_TABLE) != 0, &fromCache, &note);
    // A record the program started itself through the library is not ours.
    if (started == KVAPI_ALREADY_OPEN) continue;
    if (started != KVAPI_OK) {
      EndRecord(record);
      return {started == KVAPI_ERR_OUT_OF_MEMORY ? KVHOST_OUT_OF_MEMORY : KVHOST_START_FAILED,
              "receiver " + serial + " did not start: " + ResultWords(started)};
    }
    use.open = true;
    use.serial = serial;
    KVAPI_SelectDevice(record);
    const int reported = KVAPI_GetSerNum();
    if (std::to_string(reported) != serial) {
      EndRecord(record);
      return {KVHOST_IN_USE, "receiver " + std::to_string(reported) + " answered instead of " +
                                 serial + "; try again"};
    }
    if (opened != nullptr) {
      *opened = KvHostOpened{};
      opened->record = record;
      std::snprintf(opened->serial, sizeof opened->serial, "%s", serial.c_str());
      opened->from_cache = fromCache ? 1 : 0;
      opened->has_generator = listing.generators > 0 ? 1 : 0;
      opened->start_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    return {KVHOST_OK, note};
  }
  return {KVHOST_NO_RECORD, "this program has used all " + std::to_string(KVAPI_MAX_DEVICES) +
                                " library records (each starts once)"};
}

bool Close(int record) {
  if (record < 0 || record >= KVAPI_MAX_DEVICES || !Records()[record].open) return false;
  EndRecord(record);
  return true;
}

}  // namespace kv::host

// The host layer's cached calibration table: a file in the user's cache folder that
// may be damaged, truncated or someone else's. Only a file that passes every
// check is used, and a used table is exactly what was stored.
// Input: a mode byte, then the file. Mode bit 0 set: the harness writes the
// file's checksum for it, so that the checks behind the checksum are reached.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/table_cache.h"

namespace {

constexpr char kSerial[] = "10001234";
// The file's layout: tag, serial field, table, checksum.
constexpr std::size_t kTagBytes = 8;
constexpr std::size_t kSerialField = 16;
constexpr std::size_t kBody = kTagBytes + kSerialField + kv::protocol::kCalTableSize;

std::uint32_t Fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) && file.size() >= kBody + 4) {
    const std::uint32_t sum = Fnv1a(file.data(), kBody);
    for (int i = 0; i < 4; ++i) file[kBody + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  }
  const std::string folder = kv::fuzz::ScratchDir();
  const std::string path = folder + "/caltable-" + kSerial + ".bin";
  kv::fuzz::WriteFile(path, file.data(), file.size());

  const std::optional<kv::host::CalTable> table = kv::host::LoadCachedTable(folder, kSerial);
  if (!table) return 0;
  KV_FUZZ_CHECK(file.size() == kBody + 4);
  KV_FUZZ_CHECK(std::memcmp(file.data() + kTagBytes, kSerial, sizeof kSerial) == 0);
  KV_FUZZ_CHECK(std::memcmp(table->data(), file.data() + kTagBytes + kSerialField,
                            table->size()) == 0);
  KV_FUZZ_CHECK(kv::host::TableProblem(*table).empty());

  // What is loaded, stored again, makes the same file.
  std::string error;
  KV_FUZZ_CHECK(kv::host::StoreCachedTable(folder, kSerial, *table, &error));
  const std::optional<kv::host::CalTable> again = kv::host::LoadCachedTable(folder, kSerial);
  KV_FUZZ_CHECK(again && *again == *table);
  return 0;
}

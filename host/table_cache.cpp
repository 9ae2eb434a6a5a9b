/*
 * Keeps one calibration table per receiver serial in a file and judges whether a kept table can
 * still be used. Storing packs tag, serial, table and checksum into one buffer, writes it under a
 * temporary name and renames it into place; loading undoes that layout step by step and gives
 * nothing at the first check that fails. A loaded table is only known to be intact, so the caller
 * reads the words at TableCheckAddresses from the receiver and passes them to TableWordsMatch to
 * learn whether it is current.
 */
#include "host/table_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>


namespace kv::host {
namespace {

constexpr char kTag[8] = {'K', 'V', 'C', 'A', 'L', '0', '0', '1'};
constexpr std::size_t kSerialField = 16;
// 8 + 16 + 4096 + 4 = 4124 bytes. Loading and storing both compute their offsets from these parts,
// so a change of layout needs a new tag to keep older files from being misread.
constexpr std::size_t kFileSize = sizeof kTag + kSerialField + kv::protocol::kCalTableSize + 4;
constexpr double kMinIfResponse = 0.3;
constexpr char kFolderName[] = "kvapi";
// Words spread over the table beside the named fields: one every kSpreadStep
// bytes, starting kSpreadFirst bytes in so as not to repeat the fields.
constexpr unsigned short kSpreadFirst = 20;
constexpr unsigned short kSpreadStep = 320;

// Only a regular file is read: a pipe in its place would block the start.
bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string TablePath(const std::string& folder, const std::string& serial) {
  return folder + "/caltable-" + serial + ".bin";
}

// FNV-1a: enough to tell a damaged or truncated file from a good one.
std::uint32_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

bool MakeFolders(const std::string& path, std::string* error) {
  // The search starts at 1 to skip the leading slash. "/home/u/.cache" gives "/home", "/home/u"
  // and, when no slash is left, the whole path. Parents must come first because mkdir creates one
  // level, and EEXIST is the normal result for them.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::string CacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute value counts; an empty or relative one falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + kFolderName;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/" + kFolderName;
  return {};
}

std::string TableProblem(const CalTable& table) {
  bool uniform = true;
  // The cell test below cannot replace this one: a table of 0xFF bytes has large IF responses and
  // would pass it.
  for (std::uint8_t b : table) uniform = uniform && b == table[0];
  if (uniform) {
    char text[80];
    std::snprintf(text, sizeof text, "every byte is 0x%02X (nothing was read)", table[0]);
    return text;
  }
  const kv::protocol::CalTableView view(table.data());
  for (int i = 0; i < kv::protocol::cal::kIfResponseCells; ++i) {
    if (view.IfResponse(0, i) < kMinIfResponse) {
      return "IF response cell " + std::to_string(i) + " is implausibly small";
    }
  }
  return {};
}

std::optional<CalTable> LoadCachedTable(const std::string& folder, const std::string& serial) {
  if (folder.empty() || serial.empty() || serial.size() > kSerialField) return std::nullopt;
  if (!IsRegularFile(TablePath(folder, serial))) return std::nullopt;
  std::ifstream in(TablePath(folder, serial), std::ios::binary);
  // One byte more than a valid file, so that a longer file yields 4125 bytes and fails the size
  // test just as a shorter one does.
  std::vector<std::uint8_t> file(kFileSize + 1);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (in.gcount() != static_cast<std::streamsize>(kFileSize)) return std::nullopt;
  if (std::memcmp(file.data(), kTag, sizeof kTag) != 0) return std::nullopt;
  // The extra zero byte ends a serial that fills all 16 characters of the field.
  char storedSerial[kSerialField + 1] = {};
  std::memcpy(storedSerial, file.data() + sizeof kTag, kSerialField);
  if (serial != storedSerial) return std::nullopt;
  const std::size_t body = sizeof kTag + kSerialField;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first, as StoreCachedTable writes it, whatever the byte order of the machine.
    stored |= static_cast<std::uint32_t>(file[body + kv::protocol::kCalTableSize + i]) << (8 * i);
  }
  if (stored != Checksum(file.data(), body + kv::protocol::kCalTableSize)) return std::nullopt;
  CalTable table;
  std::memcpy(table.data(), file.data() + body, table.size());
  if (!TableProblem(table).empty()) return std::nullopt;
  return table;
}

bool StoreCachedTable(const std::string& folder, const std::string& serial,
                      const CalTable& table, std::string* error) {
  if (folder.empty()) {
    *error = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
    return false;
  }
  if (serial.empty() || serial.size() > kSerialField) {
    *error = "serial '" + serial + "' cannot name a cache file";
    return false;
  }
  if (!MakeFolders(folder, error)) return false;
  // The zero fill pads a short serial: four characters leave 12 zero bytes, which loading relies
  // on to find its end.
  std::vector<std::uint8_t> file(kFileSize, 0);
  std::memcpy(file.data(), kTag, sizeof kTag);
  std::memcpy(file.data() + sizeof kTag, serial.data(), serial.size());
  const std::size_t body = sizeof kTag + kSerialField;
  std::memcpy(file.data() + body, table.data(), table.size());
  const std::uint32_t sum = Checksum(file.data(), body + table.size());
  for (int i = 0; i < 4; ++i) {
    file[body + table.size() + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  }
  const std::string path = TablePath(folder, serial);
  // In the same folder, so that the rename stays within one file system and readers see either the
  // old file or the whole new one. The process id keeps two programs storing the same serial from
  // writing into one temporary file.
  const std::string temporary = path + ".new." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Forces buffered bytes out so that a full disk shows in the stream state before the rename
    // replaces a good file.
    out.flush();
    if (!out) {
      *error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

void ForgetCachedTable(const std::string& folder, const std::string& serial) {
  // An empty folder would otherwise name a file in the root directory.
  if (folder.empty() || serial.empty()) return;
  std::remove(TablePath(folder, serial).c_str());
}

const std::vector<unsigned short>& TableCheckAddresses() {
  static const std::vector<unsigned short> addresses = [] {
    namespace cal = kv::protocol::cal;
    // Rounds down to the start of the 4-byte word holding the field: offset 22 becomes 20.
    auto word = [](std::size_t offset) { return static_cast<unsigned short>(offset & ~3u); };
    std::vector<unsigned short> list = {
        word(cal::kIfPathOffsetLow),          word(cal::kIfResponseBytes0),
        word(cal::kIfResponseBytes0 + 24),    word(cal::kIfResponseBytes1),
        word(cal::kIfResponseBytes1 + 24),    word(cal::kReducedGainOffset),
        word(cal::kRefLevelHigh),             word(cal::kOscillatorTrim)};
    // Gives 20, 340 and so on up to 3860, 13 addresses. Start and step are multiples of 4, so
    // these need no rounding.
    for (unsigned short at = kSpreadFirst; at < kv::protocol::kCalTableSize; at += kSpreadStep) {
      list.push_back(at);
    }
    return list;
  }();
  return addresses;
}

bool TableWordsMatch(const CalTable& cached, const std::vector<std::uint8_t>& words) {
  const std::vector<unsigned short>& addresses = TableCheckAddresses();
  // A short or failed read-back counts as a mismatch. Words are paired with addresses by position,
  // so the caller must keep the list's order.
  if (words.size() != 4 * addresses.size()) return false;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    if (std::memcmp(&cached[addresses[k]], &words[4 * k], 4) != 0) return false;
  }
  return true;
}

CalTable AsStoredByReceiver(const CalTable& written) {
  CalTable stored = written;
  for (std::size_t at = 0; at < stored.size(); at += 4) {
    std::uint8_t command[kv::protocol::kEepromCommandBytes];
    kv::protocol::EepromWriteCommand(&written[at], command);
    // The command's second byte is the word's first byte as sent; the other three are kept from
    // `written`. Caching `written` itself could make TableWordsMatch fail on a replaced word.
    stored[at] = command[1];
  }
  return stored;
}

}  // namespace kv::host

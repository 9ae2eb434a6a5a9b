/*
 * Keeps each receiver's calibration table in a file per serial under the user's cache folder, and
 * offers the checks that decide whether such a copy may still be used. A file is a tag, the
 * zero-padded serial, the table and a checksum over all three; storing and loading must agree on
 * that layout byte for byte. Loading answers any doubt with "no table" and no reason, while
 * storing reports why it failed. The last functions compare a cached table with a sample of words,
 * given in the order TableCheckAddresses lists them.
 */
#include "host/table_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/runtime_dir.h"

namespace kv::host {
namespace {

constexpr char kTag[8] = {'K', 'V', 'C', 'A', 'L', '0', '0', '1'};
constexpr std::size_t kSerialField = 16;
// The closing 4 bytes are the checksum. A change to any field size changes this total, and files
// of the old size are then refused on loading.
constexpr std::size_t kFileSize = sizeof kTag + kSerialField + kv::protocol::kCalTableSize + 4;
constexpr double kMinIfResponse = 0.3;
constexpr char kFolderName[] = "kvapi";
// Words spread over the table beside the named fields: one every kSpreadStep
// bytes, starting kSpreadFirst bytes in so as not to repeat the fields.
constexpr unsigned short kSpreadFirst = 20;
constexpr unsigned short kSpreadStep = 320;

constexpr char kFolderWhat[] = "table cache folder";

// Reads the whole cache file, or nothing: only a regular file of this user,
// not through a link (a pipe in its place would block the start, and a file
// another user could have written is not ours to trust).
bool ReadOwnFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::size_t most) {
  // O_NONBLOCK lets the open of a pipe return at once, so that the type check can refuse it;
  // O_NOFOLLOW guards the last part of the path only.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  // Asked of the open descriptor, not of the path, so the file checked is the very one read.
  bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
  bytes->clear();
  // Stops once more than `most` bytes are in, so a huge file is not read to its end. An oversized
  // file still returns true, up to one chunk too long; the caller has to compare the size.
  while (ok && bytes->size() <= most) {
    std::uint8_t chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  close(fd);
  return ok;
}

// Writes `bytes` to a new file of its own in `folder` (created exclusively,
// never through a link, mode 0600) and returns its path, or empty.
std::string WriteNewFile(const std::string& folder, const std::vector<std::uint8_t>& bytes) {
  std::string name = folder + "/.caltable-XXXXXX";
  // mkstemp replaces the six X's in place, so `name` holds the real path from here on.
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  // The data are forced to disk before the caller renames the file; otherwise a crash could leave
  // the final name on a file without its contents.
  const bool whole = done == bytes.size() && fsync(fd) == 0;
  // close comes first in the test so that it runs in either case; its own failure also discards
  // the file.
  if (close(fd) != 0 || !whole) {
    unlink(name.c_str());
    return {};
  }
  return name;
}

std::string TablePath(const std::string& folder, const std::string& serial) {
  return folder + "/caltable-" + serial + ".bin";
}

// FNV-1a: enough to tell a damaged or truncated file from a good one.
std::uint32_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    // The product wraps modulo 2^32, as the hash requires. Xor before multiply is part of the
    // format too: the other order would make every stored file fail its check.
    hash *= 16777619u;
  }
  return hash;
}

// Creates every missing folder along the path, outermost first: for /home/u/.cache/kvapi it tries
// /home, /home/u, /home/u/.cache and then the whole. The search starts at 1 to skip the leading
// slash. Folders already there pass as EEXIST and keep their mode.
bool MakeFolders(const std::string& path, std::string* error) {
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

// A relative or empty variable is passed over, since the cache would otherwise move with the
// working directory. An empty result means no cache: loading finds nothing, storing reports an
// error and forgetting does nothing.
std::string CacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + kFolderName;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/" + kFolderName;
  return {};
}

// Returns an empty string for a plausible table, else the reason. LoadCachedTable applies it even
// after the checksum matched, because the checksum shows only that the file is as it was written,
// not that the table was good then.
std::string TableProblem(const CalTable& table) {
  bool uniform = true;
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
  std::string untrusted;
  if (!kv::platform::CheckPrivateFolder(folder, kFolderWhat, &untrusted)) return std::nullopt;
  std::vector<std::uint8_t> file;
  if (!ReadOwnFile(TablePath(folder, serial), &file, kFileSize)) return std::nullopt;
  // This exact comparison catches the short file as well as the overlong one, and makes the fixed
  // offsets below valid.
  if (file.size() != kFileSize) return std::nullopt;
  if (std::memcmp(file.data(), kTag, sizeof kTag) != 0) return std::nullopt;
  // One byte longer than the field and zeroed, so that a serial filling all 16 bytes still ends in
  // a zero.
  char storedSerial[kSerialField + 1] = {};
  std::memcpy(storedSerial, file.data() + sizeof kTag, kSerialField);
  if (serial != storedSerial) return std::nullopt;
  const std::size_t body = sizeof kTag + kSerialField;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first, put together by shifts, so the file reads the same whatever the machine's
    // byte order. StoreCachedTable writes it the same way.
    stored |= static_cast<std::uint32_t>(file[body + kv::protocol::kCalTableSize + i]) << (8 * i);
  }
  if (stored != Checksum(file.data(), body + kv::protocol::kCalTableSize)) return std::nullopt;
  CalTable table;
  std::memcpy(table.data(), file.data() + body, table.size());
  if (!TableProblem(table).empty()) return std::nullopt;
  return table;
}

// `error` must not be null; it is written only on failure. The finished file goes to a temporary
// name and is then renamed, so a failed write leaves an earlier table in place.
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
  // Follows MakeFolders because the folder may have existed before, with an owner or mode this
  // process did not choose.
  if (!kv::platform::CheckPrivateFolder(folder, kFolderWhat, error)) return false;
  // The zero fill pads the serial: "10001234" takes 8 of the 16 bytes, and the zeros after it end
  // the string on loading.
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
  const std::string temporary = WriteNewFile(folder, file);
  if (temporary.empty()) {
    *error = "cannot write a new table file in " + folder + ": " + std::strerror(errno);
    return false;
  }
  // The temporary file lies in the same folder, so the rename replaces the old table in one step:
  // a reader opens either the old file or the new one, never a half-written one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The result of the removal is ignored: a file that was not there leaves the same state.
void ForgetCachedTable(const std::string& folder, const std::string& serial) {
  if (folder.empty() || serial.empty()) return;
  std::remove(TablePath(folder, serial).c_str());
}

// Built once, on the first call, and the same for the rest of the run. The order counts, because
// TableWordsMatch pairs words with addresses by position.
const std::vector<unsigned short>& TableCheckAddresses() {
  static const std::vector<unsigned short> addresses = [] {
    namespace cal = kv::protocol::cal;
    // Rounds down to the start of the 4-byte word that holds the field: offset 26 becomes 24.
    auto word = [](std::size_t offset) { return static_cast<unsigned short>(offset & ~3u); };
    std::vector<unsigned short> list = {
        word(cal::kIfPathOffsetLow),          word(cal::kIfResponseBytes0),
        word(cal::kIfResponseBytes0 + 24),    word(cal::kIfResponseBytes1),
        word(cal::kIfResponseBytes1 + 24),    word(cal::kReducedGainOffset),
        word(cal::kRefLevelHigh),             word(cal::kOscillatorTrim)};
    // Visits 20, 340, 660 and so on; both constants are multiples of 4, so these addresses are
    // word starts without rounding.
    for (unsigned short at = kSpreadFirst; at < kv::protocol::kCalTableSize; at += kSpreadStep) {
      list.push_back(at);
    }
    return list;
  }();
  return addresses;
}

// `words` holds 4 bytes for each address, the word for address k at 4 * k, so the third one sits
// in bytes 8 to 11. A list of another length counts as no match. Only the sampled words are
// compared: a difference elsewhere in the table goes unseen.
bool TableWordsMatch(const CalTable& cached, const std::vector<std::uint8_t>& words) {
  const std::vector<unsigned short>& addresses = TableCheckAddresses();
  if (words.size() != 4 * addresses.size()) return false;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    if (std::memcmp(&cached[addresses[k]], &words[4 * k], 4) != 0) return false;
  }
  return true;
}

// Works on a copy: the first byte of each 4-byte word becomes the one the write command carries in
// command[1], and the other three stay as written. TableWordsMatch compares all four bytes, so a
// table kept just as written would fail to match wherever that first byte differs.
CalTable AsStoredByReceiver(const CalTable& written) {
  CalTable stored = written;
  for (std::size_t at = 0; at < stored.size(); at += 4) {
    std::uint8_t command[kv::protocol::kEepromCommandBytes];
    kv::protocol::EepromWriteCommand(&written[at], command);
    stored[at] = command[1];
  }
  return stored;
}

}  // namespace kv::host

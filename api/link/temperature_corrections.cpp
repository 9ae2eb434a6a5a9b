/*
 * Turns a receiver's temperature-correction file into the tables of TemperatureCorrections. Load
 * checks the file and reads it whole, then hands the image to Parse, which walks it once from
 * front to back with a single cursor. Nothing in the image marks where a table begins, so the
 * order of the loops in Parse is the file format.
 */
#include "api/link/temperature_corrections.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kv {
namespace {

// Reads little-endian doubles off a byte cursor.
class DoubleReader {
 public:
  explicit DoubleReader(const std::uint8_t* bytes) : p_(bytes) {}
  double Next() {
    std::uint64_t bits;
    std::memcpy(&bits, p_, sizeof bits);
    bits = le64toh(bits);
    p_ += sizeof bits;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* p_;
};

}  // namespace

void TemperatureCorrections::Parse(const std::uint8_t* file) {
  DoubleReader in(file);
  // A record takes 104 + 2,304 + 1,152 + 6 + 15 = 3,581 doubles, or 28,648 bytes. DoubleReader has
  // no end check, so the loops must keep to this sum.
  for (int t = 0; t < kTemperatureRecords; ++t) {
    for (int j = 0; j < kShortCurvePoints; ++j) {
      shortCurveA[t][j] = in.Next();
      shortCurveB[t][j] = in.Next();
    }
    // The file holds the whole grid for one attenuator step after another, while the arrays have
    // the step as their last index.
    for (int k = 0; k < kAttenuatorSteps; ++k) {
      for (int m = 0; m < kLowGridPoints; ++m) levelLow[t][m][k] = in.Next();
      for (int m = 0; m < kHighGridPoints; ++m) levelHigh[t][m][k] = in.Next();
    }
    for (double& v : lowBandExtra[t]) v = in.Next();
    for (double& v : preampDelta[t]) v = in.Next();
    for (double& v : ifPath0Low[t]) v = in.Next();
    for (double& v : ifPath0High[t]) v = in.Next();
    for (auto& scalars : recordScalars) scalars[t] = in.Next();
    for (int j = 0; j < kTailValues - 1; ++j) tailValues[t][j] = in.Next();
  }
  loaded = 1;
}

bool TemperatureCorrections::Load(const char* path) {
  if (path == nullptr) return false;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the
  // regular-file check below could turn it away. On a regular file the flag
  // changes nothing.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != kTemperatureFileBytes) {
    close(fd);
    return false;
  }
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[kTemperatureFileBytes]);
  std::size_t got = 0;
  while (got < kTemperatureFileBytes) {
    const ssize_t n = read(fd, file.get() + got, kTemperatureFileBytes - got);
    if (n < 0 && errno == EINTR) continue;
    // A 0 here means the file became shorter after fstat; the tables are still untouched.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != kTemperatureFileBytes) return false;
  Parse(file.get());
  return true;
}

}  // namespace kv

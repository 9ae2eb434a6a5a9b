/*
 * Checks how a file of temperature corrections is loaded and which files are refused. The helper
 * writes files whose values equal their own position, so a table entry tells directly which file
 * position it was read from. The refusal tests then look for a false result and tables that still
 * hold zeros.
 */
#include "api/link/temperature_corrections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <memory>
#include <vector>

#include "test_support.h"

namespace kv {
namespace {

// Value n of the file is the number n, stored as an 8-byte double with the low byte first. When
// the size is not a multiple of 8, the bytes left over stay zero.
std::string WriteCountingFile(const std::string& name, std::size_t bytes) {
  std::vector<std::uint8_t> file(bytes);
  for (std::size_t n = 0; n * 8 + 8 <= bytes; ++n) {
    const double value = static_cast<double>(n);
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int b = 0; b < 8; ++b) file[n * 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  const std::string path = test::RuntimeDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  return path;
}

TEST(TemperatureCorrections, EveryValueLandsWhereTheFileFormatPutsIt) {
  auto tables = std::make_unique<TemperatureCorrections>();
  ASSERT_TRUE(tables->Load(WriteCountingFile("counting.bin", kTemperatureFileBytes).c_str()));
  EXPECT_EQ(tables->loaded, 1);
  // Curves A and B alternate in the file: positions 0 and 1 are the first point of each, and
  // position 2 is A's second point.
  EXPECT_EQ(tables->shortCurveA[0][0], 0);
  EXPECT_EQ(tables->shortCurveB[0][0], 1);
  EXPECT_EQ(tables->shortCurveA[0][1], 2);
  EXPECT_EQ(tables->levelLow[0][0][0], 104);
  EXPECT_EQ(tables->levelLow[0][1][0], 105);
  EXPECT_EQ(tables->levelHigh[0][0][0], 254);
  EXPECT_EQ(tables->levelLow[0][0][1], 680);
  EXPECT_EQ(tables->lowBandExtra[0][0], 2408);
  EXPECT_EQ(tables->preampDelta[0][0], 2558);
  EXPECT_EQ(tables->ifPath0Low[0][0], 2984);
  EXPECT_EQ(tables->ifPath0High[0][0], 3134);
  EXPECT_EQ(tables->temperatures()[0], 3562);
  EXPECT_EQ(tables->tailValues[0][0], 3566);
  EXPECT_EQ(tables->tailValues[0][14], 3580);
  EXPECT_EQ(tables->tailValues[0][15], 0) << "the 16th is never written";
  // One temperature takes 3581 values, 0 to 3580, so the second starts at 3581. The sixteenth ends
  // at 15 * 3581 + 3580 = 57295.
  EXPECT_EQ(tables->shortCurveA[1][0], 3581);
  EXPECT_EQ(tables->tailValues[15][14], 57295);  // the file's last value
}

TEST(TemperatureCorrections, WrongFilesLeaveTheTablesUnchanged) {
  auto tables = std::make_unique<TemperatureCorrections>();
  // One object takes the four loads in turn, a byte too few, a byte too many, no file and a
  // directory, so anything a refused load stored would remain visible.
  for (const std::string& path :
       {WriteCountingFile("short.bin", kTemperatureFileBytes - 1),
        WriteCountingFile("long.bin", kTemperatureFileBytes + 1),
        test::RuntimeDir() + "/missing.bin", test::RuntimeDir()}) {
    EXPECT_FALSE(tables->Load(path.c_str())) << path;
    EXPECT_EQ(tables->loaded, 0);
    // Would be 105 if a file of the wrong size had been stored even in part.
    EXPECT_EQ(tables->levelLow[0][1][0], 0);
  }
  EXPECT_FALSE(tables->Load(nullptr));
}

TEST(TemperatureCorrections, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally waits until someone opens it for writing.
  const std::string fifo = test::RuntimeDir() + "/corrections.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto tables = std::make_unique<TemperatureCorrections>();
  // The load gets its own thread so that the test can give up on it after five seconds.
  std::future<bool> load =
      std::async(std::launch::async, [&] { return tables->Load(fifo.c_str()); });
  if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Free the waiting load (a writer's open lets it go on) so the test ends.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    // A future from std::async waits for its task when destroyed, so leaving the test with the
    // load still blocked would hang the program.
    load.wait();
    FAIL() << "the load waited on the FIFO";
  }
  EXPECT_FALSE(load.get());
  EXPECT_EQ(tables->loaded, 0);
}

}  // namespace
}  // namespace kv

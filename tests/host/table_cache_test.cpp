// The shared calibration-table cache: its files, its sanity check and the
// words a start reads back to check an entry against the receiver.
#include "host/table_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace kv::host {
namespace {

CalTable FactoryLikeTable() {
  CalTable table;
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(k * 7);
  for (int c = 0; c < kv::protocol::cal::kIfResponseCells; ++c) {
    table[kv::protocol::cal::kIfResponseBytes0 + c] = 86;
  }
  return table;
}

TEST(TableCache, StoresPerSerialAndRefusesDamagedFiles) {
  const std::string folder = kv::test::RuntimeDir() + "/cache/kvapi";
  const CalTable table = FactoryLikeTable();
  std::string error;
  ASSERT_TRUE(StoreCachedTable(folder, "10000001", table, &error)) << error;
  ASSERT_TRUE(LoadCachedTable(folder, "10000001").has_value());
  EXPECT_EQ(*LoadCachedTable(folder, "10000001"), table);
  EXPECT_FALSE(LoadCachedTable(folder, "10000002").has_value());

  // One flipped byte, a truncated file, a file of another serial: read again.
  const std::string path = folder + "/caltable-10000001.bin";
  std::string bytes = kv::test::ReadText(path);
  for (int damage = 0; damage < 3; ++damage) {
    std::string changed = bytes;
    if (damage == 0) changed[100] = static_cast<char>(changed[100] ^ 1);
    if (damage == 1) changed.resize(changed.size() - 1);
    if (damage == 2) changed[8] = '2';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
    EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value()) << damage;
  }
  ForgetCachedTable(folder, "10000001");
  EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value());
  EXPECT_FALSE(StoreCachedTable("", "10000001", table, &error));
}

// A cache folder that others may write, or that another user owns, is not
// trusted: nothing is read from it and nothing written to it. A table file
// that is a link is not followed, and storing replaces the link itself.
TEST(TableCache, RefusesAFolderOthersControlAndLinksInIt) {
  const std::string folder = kv::test::RuntimeDir() + "/shared-cache/kvapi";
  const CalTable table = FactoryLikeTable();
  std::string error;
  ASSERT_TRUE(StoreCachedTable(folder, "10000001", table, &error)) << error;
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value());
  EXPECT_FALSE(StoreCachedTable(folder, "10000001", table, &error));
  EXPECT_NE(error.find("open to group or others"), std::string::npos) << error;
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_TRUE(LoadCachedTable(folder, "10000001").has_value());

  const std::string victim = kv::test::RuntimeDir() + "/victim.txt";
  std::ofstream(victim) << "the victim's own file";
  const std::string path = folder + "/caltable-10000001.bin";
  ASSERT_EQ(std::rename(path.c_str(), victim.c_str()), 0);  // a good table, but behind a link
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value());
  std::ofstream(victim, std::ios::trunc) << "the victim's own file";
  ASSERT_TRUE(StoreCachedTable(folder, "10000001", table, &error)) << error;
  EXPECT_EQ(kv::test::ReadText(victim), "the victim's own file");
  EXPECT_TRUE(LoadCachedTable(folder, "10000001").has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"caltable-10000001.bin"});  // no temporary left

  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value());
  EXPECT_FALSE(StoreCachedTable(folder, "10000001", table, &error));
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
  const std::string file = folder + "/caltable-10000001.bin";
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(LoadCachedTable(folder, "10000001").has_value());  // a file planted by another user
}

TEST(TableCache, TablesThatFailTheSanityCheck) {
  CalTable unread;
  unread.fill(0x80);  // what a start leaves when no EEPROM reply came
  EXPECT_FALSE(TableProblem(unread).empty());
  CalTable erased;
  erased.fill(0xFF);
  EXPECT_FALSE(TableProblem(erased).empty());
  CalTable dead = FactoryLikeTable();
  dead[kv::protocol::cal::kIfResponseBytes0 + 10] = 0;
  EXPECT_FALSE(TableProblem(dead).empty());
  EXPECT_TRUE(TableProblem(FactoryLikeTable()).empty());
  // A table that fails is not used from the cache either.
  const std::string folder = kv::test::RuntimeDir() + "/cache-bad";
  std::string error;
  ASSERT_TRUE(StoreCachedTable(folder, "1", unread, &error)) << error;
  EXPECT_FALSE(LoadCachedTable(folder, "1").has_value());
}

TEST(TableCache, WrittenTableAsTheReceiverStoresIt) {
  CalTable table = FactoryLikeTable();
  const std::uint8_t words[12] = {0xFF, 0x01, 0x20, 0x30, 0xFF, 0x00, 0xFF, 0x00,
                                  0xFF, 0x02, 0x20, 0x30};
  std::copy(words, words + 12, table.begin() + 16);
  const CalTable stored = AsStoredByReceiver(table);
  EXPECT_EQ(stored[16], 0xFE);  // looks like a read
  EXPECT_EQ(stored[20], 0xFE);  // the cancel code
  EXPECT_EQ(stored[24], 0xFF);  // neither
  EXPECT_EQ(stored[17], 0x01);
}

TEST(TableCache, FolderIsSharedByEveryHostProgram) {
  const std::string xdg = kv::test::RuntimeDir() + "/xdg";
  setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  EXPECT_EQ(CacheFolder(), xdg + "/kvapi");
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(CacheFolder(), "/home/someone/.cache/kvapi");
  unsetenv("HOME");
  EXPECT_EQ(CacheFolder(), "");
}

TEST(TableCache, CheckWordsCoverTheFieldsAndTheWholeTable) {
  const std::vector<unsigned short>& addresses = TableCheckAddresses();
  // About 8 ms an exchange: the check stays a small part of a start.
  EXPECT_GE(addresses.size(), 16u);
  EXPECT_LE(addresses.size(), 24u);
  for (unsigned short at : addresses) {
    EXPECT_EQ(at % 4, 0) << at;
    EXPECT_LT(at, kv::protocol::kCalTableSize) << at;
  }
  // The reference levels, IF path offsets and oscillator trim are among them,
  // and no quarter of the table goes unchecked.
  for (std::size_t field : {kv::protocol::cal::kRefLevelHigh, kv::protocol::cal::kRefLevelLow,
                            kv::protocol::cal::kIfPathOffsetLow,
                            kv::protocol::cal::kIfPathOffsetHigh,
                            kv::protocol::cal::kOscillatorTrim}) {
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                            [&](unsigned short at) { return field >= at && field < at + 4u; }))
        << field;
  }
  for (std::size_t quarter = 0; quarter < 4; ++quarter) {
    const std::size_t low = quarter * kv::protocol::kCalTableSize / 4;
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(), [&](unsigned short at) {
      return at >= low && at < low + kv::protocol::kCalTableSize / 4;
    })) << quarter;
  }
}

TEST(TableCache, ReadBackWordsMatchOnlyTheirOwnTable) {
  const CalTable table = FactoryLikeTable();
  const std::vector<unsigned short>& addresses = TableCheckAddresses();
  std::vector<std::uint8_t> words;
  for (unsigned short at : addresses) words.insert(words.end(), &table[at], &table[at] + 4);
  EXPECT_TRUE(TableWordsMatch(table, words));
  // One byte of one word changed, anywhere among them, is a mismatch.
  for (std::size_t k = 0; k < words.size(); k += 7) {
    std::vector<std::uint8_t> changed = words;
    changed[k] ^= 0x40;
    EXPECT_FALSE(TableWordsMatch(table, changed)) << k;
  }
  words.pop_back();
  EXPECT_FALSE(TableWordsMatch(table, words)) << "a short read";
}

}  // namespace
}  // namespace kv::host

// The one file lock of the runtime folder: one holder at a time, across
// descriptors of one process and across processes; probes that never take or
// make it; no symbolic link followed.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lock_holder.h"
#include "test_support.h"

namespace kv::platform {
namespace {

// Plays FileLock objects against one another on files in a folder obtained before each test, using
// FileLockHeld as an independent view of the same lock. Conflicts inside one process come from two
// FileLock objects on one path. Those between processes come from a LockHolder child, which
// reports its result through a pipe and keeps what it got until Stop.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::TestFolder();
    // A fatal failure here makes gtest skip the test body; with an empty folder the paths would
    // land in the root, as "/one.lock".
    ASSERT_FALSE(folder_.empty());
  }
  std::string folder_;
};

TEST_F(FileLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string path = folder_ + "/one.lock";
  FileLock first;
  FileLock second;
  ASSERT_EQ(first.Acquire(path), LockResult::Acquired);
  EXPECT_TRUE(first.held());
  EXPECT_GE(first.fd(), 0);
  EXPECT_EQ(second.Acquire(path), LockResult::HeldElsewhere)
      << "a second holder in the same process must see the first";
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.fd(), -1);
  EXPECT_TRUE(FileLockHeld(path));

  FileLock other;
  EXPECT_EQ(other.Acquire(folder_ + "/two.lock"), LockResult::Acquired)
      << "another file is another lock";

  first.Release();
  EXPECT_FALSE(FileLockHeld(path));
  // The object refused earlier is used again, so a refusal must leave it able to acquire.
  EXPECT_EQ(second.Acquire(path), LockResult::Acquired);
}

TEST_F(FileLockTest, ProbingNeitherCreatesNorDisturbsALock) {
  const std::string path = folder_ + "/probed.lock";
  EXPECT_FALSE(FileLockHeld(path));
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the probe made the lock file";

  FileLock holder;
  ASSERT_EQ(holder.Acquire(path), LockResult::Acquired);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the lock file is the owner's alone";
  // Closing the probe's descriptor must not drop this process's own lock.
  EXPECT_TRUE(FileLockHeld(path));
  // The first probe is over by now. POSIX record locks vanish when their process closes any
  // descriptor of the file, and this second answer would then be false.
  EXPECT_TRUE(FileLockHeld(path));
  FileLock intruder;
  EXPECT_EQ(intruder.Acquire(path), LockResult::HeldElsewhere);
}

TEST_F(FileLockTest, WhatCannotBeOpenedIsUnavailableWithItsReason) {
  // A symbolic link is never followed, whether it points at a file or nowhere.
  const std::string target = folder_ + "/target";
  const std::string link = folder_ + "/link.lock";
  const std::string dangling = folder_ + "/dangling.lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((folder_ + "/nowhere").c_str(), dangling.c_str()), 0);
  // With the target locked, following link.lock would give HeldElsewhere and a true probe instead
  // of Unavailable and false.
  FileLock targetLock;
  ASSERT_EQ(targetLock.Acquire(target), LockResult::Acquired);

  const struct {
    std::string path;
    int reason;
  } cases[] = {
      {folder_ + "/absent/x.lock", ENOENT},
      {link, ELOOP},
      {dangling, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileLock lock;
    int reason = 0;
    EXPECT_EQ(lock.Acquire(c.path, &reason), LockResult::Unavailable);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(FileLockHeld(c.path)) << "the probe must not follow the link either";
  }
  struct stat st {};
  // Creating a file through a dangling link makes the file it names, so "nowhere" must still be
  // absent.
  EXPECT_NE(lstat((folder_ + "/nowhere").c_str(), &st), 0) << "a link made its target";
}

TEST_F(FileLockTest, ALockOfAnotherProcessShowsUntilItEnds) {
  const std::string path = folder_ + "/shared.lock";
  test::LockHolder child;
  // Start returns after the child has reported, so 'A' means the lock is already in place.
  ASSERT_EQ(child.Start(path), 'A');
  EXPECT_TRUE(FileLockHeld(path));
  FileLock mine;
  int reason = 0;
  EXPECT_EQ(mine.Acquire(path, &reason), LockResult::HeldElsewhere);
  // POSIX allows either errno for a conflicting record lock.
  EXPECT_TRUE(reason == EAGAIN || reason == EACCES) << reason;

  // Stop returns after waitpid, so the child's lock is gone before the next probe.
  ASSERT_TRUE(child.Stop());
  EXPECT_FALSE(FileLockHeld(path));
  EXPECT_EQ(mine.Acquire(path), LockResult::Acquired);

  test::LockHolder late;
  // A refused child also waits for the go byte, so Stop still succeeds.
  EXPECT_EQ(late.Start(path), 'H') << "and now the other process is refused";
  EXPECT_TRUE(late.Stop());
}

}  // namespace
}  // namespace kv::platform

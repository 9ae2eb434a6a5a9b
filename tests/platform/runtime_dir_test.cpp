/*
 * Checks how the runtime folder is chosen, created and vetted, using real folders under the test
 * run's own runtime folder. Each test points KV_RUNTIME_DIR at a case of its own, or removes it,
 * and the fixture puts it back. The environment and the working folder belong to the whole
 * process, so these tests can't share it with others running at the same time.
 */
#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace kv::platform {
namespace {

// Points KV_RUNTIME_DIR elsewhere for one test and back afterwards.
class RuntimeDirTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test early, so the next test starts from the
  // shared folder.
  void TearDown() override { setenv("KV_RUNTIME_DIR", test::RuntimeDir().c_str(), 1); }
  static std::string Scratch(const char* name) { return test::RuntimeDir() + "/" + name; }
};

TEST_F(RuntimeDirTest, CreatesAPrivateFolder) {
  const std::string dir = Scratch("fresh");
  setenv("KV_RUNTIME_DIR", dir.c_str(), 1);
  std::string path, error;
  ASSERT_TRUE(EnsureRuntimeDir(&path, &error)) << error;
  EXPECT_EQ(path, dir);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsureRuntimeDir(&path, &error)) << "an existing good folder is taken as it is";
}

TEST_F(RuntimeDirTest, RefusesFoldersOthersCanUse) {
  const std::string open = Scratch("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // mkdir filters its mode through the umask, while chmod sets exactly these bits.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string file = Scratch("plainfile");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // One path is a folder with too wide a mode, the other is no folder at all.
  for (const std::string& dir : {open, file}) {
    setenv("KV_RUNTIME_DIR", dir.c_str(), 1);
    std::string path, error;
    EXPECT_FALSE(EnsureRuntimeDir(&path, &error)) << dir;
    EXPECT_NE(error.find(dir), std::string::npos) << "the message names the folder: " << error;
  }
  // Giving a folder to another user takes root, so other users skip this case. Its mode is 0700,
  // which leaves the owner as the only reason to refuse.
  if (geteuid() == 0) {
    const std::string foreign = Scratch("foreign");
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("KV_RUNTIME_DIR", foreign.c_str(), 1);
    std::string path, error;
    EXPECT_FALSE(EnsureRuntimeDir(&path, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

TEST_F(RuntimeDirTest, ARelativeFolderIsResolvedFromTheWorkingFolder) {
  // One relative name from two working folders is two folders; two names of
  // one folder are one.
  for (const char* name : {"here", "there", "here/rt", "there/rt"}) {
    // Parents stand before their children in the list, or creating here/rt would fail.
    ASSERT_EQ(mkdir(Scratch(name).c_str(), 0700), 0) << name;
  }
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  std::string fromHere, fromThere, error;
  setenv("KV_RUNTIME_DIR", "rt", 1);
  ASSERT_EQ(chdir(Scratch("here").c_str()), 0);
  EXPECT_EQ(RuntimeDirPath(), Scratch("here") + "/rt");
  EXPECT_TRUE(EnsureRuntimeDir(&fromHere, &error)) << error;
  ASSERT_EQ(chdir(Scratch("there").c_str()), 0);
  EXPECT_TRUE(EnsureRuntimeDir(&fromThere, &error)) << error;
  // Seen from "there", this climbs out and back to here/rt; the dot and the last slash must vanish
  // from the result.
  setenv("KV_RUNTIME_DIR", "../here/./rt/", 1);
  std::string again;
  EXPECT_TRUE(EnsureRuntimeDir(&again, &error)) << error;
  ASSERT_EQ(chdir(saved), 0);

  EXPECT_EQ(fromHere, Scratch("here/rt"));
  EXPECT_EQ(fromThere, Scratch("there/rt"));
  EXPECT_EQ(again, fromHere);
  EXPECT_EQ(ResolvedFolder("rt", Scratch("there")), fromThere);
  // An absolute name ignores the base, so a base that does not exist does no harm.
  EXPECT_EQ(ResolvedFolder(Scratch("here/../there/rt"), "/nowhere"), fromThere);
  EXPECT_EQ(ResolvedFolder("missing", Scratch("here")), "") << "nothing to resolve";
}

TEST_F(RuntimeDirTest, DefaultsFollowTheEnvironment) {
  unsetenv("KV_RUNTIME_DIR");
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  const std::string saved = xdg ? xdg : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(RuntimeDirPath(), "/run/user/1234/kvapi");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(RuntimeDirPath(), "/tmp/kvapi-" + std::to_string(getuid()));
  // An unset variable was saved as an empty string and stays unset.
  if (!saved.empty()) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kv::platform

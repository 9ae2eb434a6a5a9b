#include "platform/claim_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "test_support.h"

namespace kv::platform {
namespace {

TEST(ClaimFile, OneHolderAtATimeNamingWhomItServes) {
  const std::string path = test::RuntimeDir() + "/claim-one";
  ClaimHolder holder;
  std::string error;
  EXPECT_FALSE(ReadClaim(path, &holder)) << "never claimed";

  std::unique_ptr<ClaimFile> claim = ClaimFile::Take(path, getpid(), &holder, &error);
  ASSERT_NE(claim, nullptr) << error;
  ASSERT_TRUE(ReadClaim(path, &holder));
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_EQ(holder.served, getpid());
  EXPECT_EQ(holder.servedStart, ProcessStartTime(getpid()));
  EXPECT_TRUE(ServedProcessRunning(holder));

  // A second claim fails even from this process, and names the holder.
  ClaimHolder other;
  EXPECT_EQ(ClaimFile::Take(path, getpid(), &other, &error), nullptr);
  EXPECT_EQ(other.pid, getpid());
  EXPECT_NE(error.find(std::to_string(getpid())), std::string::npos) << error;

  // Serving a process that then ends leaves a claim that serves nobody.
  pid_t child = 0;
  ASSERT_TRUE(StartProgram("/bin/sleep", {"30"}, &child, &error)) << error;
  ASSERT_TRUE(claim->SetServed(child));
  ASSERT_TRUE(ReadClaim(path, &holder));
  EXPECT_EQ(holder.served, child);
  EXPECT_TRUE(ServedProcessRunning(holder));
  ASSERT_TRUE(EndProcess(child));
  ASSERT_TRUE(ReadClaim(path, &holder));
  EXPECT_FALSE(ServedProcessRunning(holder));
  ClaimHolder reused = holder;
  reused.servedStart += 1;  // the same id with another start time is another process
  reused.served = getpid();
  EXPECT_FALSE(ServedProcessRunning(reused));

  // Released (as when the holder ends), the file reads as free and is taken over.
  claim.reset();
  EXPECT_FALSE(ReadClaim(path, &holder));
  EXPECT_NE(ClaimFile::Take(path, getpid(), &holder, &error), nullptr) << error;
}

}  // namespace
}  // namespace kv::platform

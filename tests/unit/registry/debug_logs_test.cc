#include <gtest/gtest.h>

#include <filesystem>

#include "registry/tav_api.h"
#include "support/process.h"

namespace nuvsec {
namespace {

// The client creates its dump folder without raising; whether a failure matters is its owner's
// call, so the failure is kept for the owner to read.
TEST(DebugLogs, FolderFailureIsKeptNotRaised) {
  test::TempDir dir;
  test::WriteFile(dir.File("plain-file"), "x");
  TTAVApi blocked;
  blocked.SetDebugLogsRoot(dir.File("plain-file") + "/DebugLogs");
  EXPECT_NO_THROW(blocked.SetDebug(true));
  EXPECT_TRUE(blocked.Debug());
  EXPECT_TRUE(blocked.DebugLogsError());

  TTAVApi fine;
  fine.SetDebugLogsRoot(dir.File("DebugLogs"));
  fine.SetDebug(true);
  EXPECT_FALSE(fine.DebugLogsError());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("DebugLogs")));
}

}  // namespace
}  // namespace nuvsec

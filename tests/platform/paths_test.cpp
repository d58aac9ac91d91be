#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/test_util.h"

namespace orvelle {
namespace {

TEST(Paths, TheRunningExecutable) {
  EXPECT_FALSE(install_dir().has_value());  // a development build
  EXPECT_EQ(std::filesystem::path(executable_dir()),
            std::filesystem::canonical("/proc/self/exe").parent_path());
}

// A package upgrade replaces the program file under a running agent, which still loads its
// plugins from beside it: a copy of this test program deletes its own file, then says where it
// lives.
TEST(Paths, AProgramWhoseFileWasReplacedStillKnowsItsFolder) {
  if (const char* report = std::getenv("ORVELLE_PATHS_REPORT")) {
    std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
    std::ofstream(report) << executable_dir();
    return;
  }
  const testing::TempDir dir("orvelle-paths");
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/proc/self/exe", bin / "paths-copy");
  std::filesystem::permissions(bin / "paths-copy", std::filesystem::perms::owner_all);
  const testing::ScopedEnv report("ORVELLE_PATHS_REPORT", dir.file("report"));
  testing::ChildProcess child(
      {(bin / "paths-copy").string(),
       "--gtest_filter=Paths.AProgramWhoseFileWasReplacedStillKnowsItsFolder"});
  ASSERT_EQ(child.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(bin / "paths-copy"));
  EXPECT_EQ(testing::read_file(dir.file("report")), std::filesystem::canonical(bin).string());
}

}  // namespace
}  // namespace orvelle

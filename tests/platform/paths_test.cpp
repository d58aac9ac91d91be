#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvelle {
namespace {

TEST(Paths, TheRunningExecutable) {
  EXPECT_FALSE(install_dir().has_value());  // a development build
  EXPECT_EQ(std::filesystem::path(executable_dir()),
            std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace orvelle

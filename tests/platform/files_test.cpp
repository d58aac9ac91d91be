// Owner-only directories and whole-file reading on the real file system.
#include "platform/files.h"

#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(PrivateDirs, NewLevelsAreTheOwnersOnlyAndExistingOnesKeepTheirMode) {
  TempDir dir;
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  const ::mode_t old_umask = ::umask(0777);  // the mode is set again after mkdir
  create_private_dirs(dir.file("kept/new/deeper/"));
  create_private_dirs(dir.file("kept/new/deeper"));  // all there already: nothing to do
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir / "kept/new"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept/new/deeper"), 0700u);
}

TEST(PrivateDirs, AFileInTheWayIsReportedWithItsReason) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  for (const std::string& target : {dir.file("file"), dir.file("file/below")}) {
    SCOPED_TRACE(target);
    try {
      create_private_dirs(target);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), std::generic_category());
      EXPECT_EQ(e.code().value(), ENOTDIR) << e.code();
      EXPECT_EQ(std::string(e.what()).rfind("cannot create directory " + target + ":", 0), 0u)
          << e.what();
    }
  }
}

TEST(PrivateFiles, RestrictToOwnerNarrowsAFileInPlaceAndLeavesAMissingOneMissing) {
  TempDir dir;
  std::ofstream(dir / "wide") << "kept";
  fs::permissions(dir / "wide", fs::perms(0664));
  restrict_to_owner(dir.file("wide"));
  EXPECT_EQ(mode_of(dir / "wide"), 0600u);
  EXPECT_EQ(read_file(dir.file("wide")).bytes, "kept");
  restrict_to_owner(dir.file("missing"));  // nothing there: nothing made, nothing said
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ReadFile, RegularFilesOnlyWithTheSystemsReason) {
  TempDir dir;
  const std::string bytes("a\0b\xff\n", 5);
  std::ofstream(dir / "data", std::ios::binary) << bytes;
  std::ofstream(dir / "empty").flush();
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must be refused, not waited on
  struct Case {
    const char* name;
    bool ok;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"data", true, bytes, ""},
      {"empty", true, "", ""},
      {"missing", false, "", "No such file or directory"},
      {"dir", false, "", "Is a directory"},
      {"fifo", false, "", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRead r = orvelle::read_file(dir.file(c.name));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace orvelle

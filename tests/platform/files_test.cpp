// Owner-only directories and files, their replacement, and whole-file reading on the real file
// system.
#include "platform/files.h"

#include "support/failing_disk.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using testing::SmallDisk;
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

// The names in a directory, but the filler of a small disk.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "filler") names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(PrivateFiles, ReplacedWholeOwnerOnlyThroughALinkAndKeepingTheOwner) {
  TempDir dir;
  const std::string file = dir.file("agent.toml");
  std::ofstream(file) << "old content, longer than the new";
  fs::permissions(file, fs::perms(0644));
  const bool root = ::geteuid() == 0;
  // A user's file saved by root (an administrator's `-c` on it) stays the user's.
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  }
  const ::mode_t old_umask = ::umask(0777);  // the mode is set again after creation
  write_private_file(file, "new");
  ::umask(old_umask);
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }

  // A settings file kept elsewhere (with the user's dotfiles) behind a link: the link stays.
  fs::create_directory(dir / "dotfiles");
  std::ofstream(dir / "dotfiles/agent.toml") << "old";
  fs::create_symlink("dotfiles/agent.toml", dir / "link.toml");
  write_private_file(dir.file("link.toml"), "through the link");
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  EXPECT_EQ(testing::read_file(dir.file("dotfiles/agent.toml")), "through the link");
  EXPECT_EQ(mode_of(dir / "dotfiles/agent.toml"), 0600u);

  write_private_file(dir.file("new.jpg"), std::string(100000, 'j'));
  EXPECT_EQ(fs::file_size(dir / "new.jpg"), 100000u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"agent.toml", "dotfiles", "link.toml", "new.jpg"}));
  EXPECT_EQ(names_in(dir / "dotfiles"), (std::set<std::string>{"agent.toml"}));
}

// However a replacement fails, the old file stays byte for byte, the temporary file is gone and
// the error names the file and the reason.
TEST(PrivateFiles, AFailedReplacementLeavesTheOldFileByteForByteAndNothingElse) {
  const std::string old_bytes = "server_url = \"https://old\"\napi_token = \"t\u00f6ken\"\n";
  const std::string new_bytes(256 * 1024, 'n');  // more than the room any case leaves
  const struct {
    const char* name;
    int error;
    bool needs_small_disk;
  } cases[] = {
      {"the disk fills up", ENOSPC, true},
      {"the file size limit is reached", EFBIG, false},
      {"a directory takes the name meanwhile", EISDIR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallDisk disk(dir.file("disk"));
    if (c.needs_small_disk && !disk.mounted()) {
      std::cout << "skipped \"" << c.name << "\": mounting a tmpfs needs root\n";
      continue;
    }
    const fs::path where = dir / "disk";
    const std::string file = (where / "agent.toml").string();
    std::ofstream(file, std::ios::binary) << old_bytes;
    std::optional<testing::FileSizeLimit> limit;
    if (c.error == ENOSPC) disk.fill();
    if (c.error == EFBIG) limit.emplace(4096);
    if (c.error == EISDIR) {
      // Rather than disturb the write, the rename fails: a directory where the file belongs.
      fs::remove(file);
      fs::create_directories(where / "agent.toml/inside");
    }
    try {
      write_private_file(file, new_bytes);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "cannot write " + file + ": " + std::generic_category().message(c.error));
    }
    limit.reset();
    if (c.error == EISDIR) {
      EXPECT_TRUE(fs::is_directory(where / "agent.toml/inside"));
    } else {
      const std::string now = testing::read_file(file);
      EXPECT_TRUE(now == old_bytes) << now.size() << " bytes now: " << now.substr(0, 60);
    }
    EXPECT_EQ(names_in(where), (std::set<std::string>{"agent.toml"}));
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

// A file handed to a more privileged program (KWin runs the agent's script) must be one that no
// other user can have changed.
TEST(ChangeableOnlyByOwner, ModesLinksAndOwners) {
  const testing::TempDir dir("orvelle-owner");
  std::ofstream(dir / "script.js") << "x";
  fs::create_symlink(dir / "script.js", dir / "link.js");
  const struct {
    fs::path path;
    fs::perms mode;
    bool expected;
  } cases[] = {
      {dir / "script.js", fs::perms(0644), true},
      {dir / "script.js", fs::perms(0600), true},
      {dir / "script.js", fs::perms(0664), false},
      {dir / "script.js", fs::perms(0646), false},
      {dir.path(), fs::perms(0755), true},
      {dir.path(), fs::perms(0777), false},
      {dir / "link.js", fs::perms(0644), false},
      {dir / "missing.js", fs::perms(0644), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(static_cast<int>(c.mode)));
    std::error_code ec;
    fs::permissions(c.path, c.mode, ec);
    EXPECT_EQ(changeable_only_by_owner_or_root(c.path), c.expected);
  }
  fs::permissions(dir.path(), fs::perms(0700));
  // A file of another user (not root) is not this user's to vouch for.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "script.js").c_str(), 65534, 65534), 0);
    fs::permissions(dir / "script.js", fs::perms(0644));
    EXPECT_FALSE(changeable_only_by_owner_or_root(dir / "script.js"));
  }
}

}  // namespace
}  // namespace orvelle

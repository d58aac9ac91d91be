// The single-instance lock and the lock that keeps synchronisations apart, between real
// processes.
#include "platform/instance_lock.h"
#include "platform/file_lock.h"

#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace orvelle {
namespace {

using testing::TempDir;

TEST(InstanceLock, HeldByAnotherProcessUntilItExits) {
  TempDir dir;
  const std::string path = dir.file("agent.lock");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock until the parent closes its end of `release`.
    ::close(ready[0]);
    ::close(release[1]);
    const char ok = acquire_instance_lock(path) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(testing::read_file(path), std::to_string(child));

  EXPECT_FALSE(acquire_instance_lock(path));
  EXPECT_EQ(testing::read_file(path), "");  // emptied before the attempt

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(acquire_instance_lock(path));
  EXPECT_EQ(testing::read_file(path), std::to_string(::getpid()));
}

TEST(InstanceLock, AFileThatCannotBeOpenedThrows) {
  TempDir dir;
  const std::string path = dir.file("missing/agent.lock");
  try {
    acquire_instance_lock(path);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("cannot open " + path + ":", 0), 0u) << e.what();
  }
}

// Another process holding the lock is played by util-linux's flock(1), which takes the same kind
// of lock.
int flock_tool(const std::string& path, const std::string& command) {
  return std::system(("flock -n '" + path + "' -c '" + command + "'").c_str());
}

TEST(FileLock, ExcludesOtherHoldersHereAndInOtherProcessesUntilLetGo) {
  TempDir dir;
  const std::string path = dir.file("buffer.db.sync-lock");
  FileLock mine(path), other(path);
  ASSERT_TRUE(mine.try_lock());
  EXPECT_TRUE(mine.try_lock());  // held already
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(other.try_lock());
  EXPECT_FALSE(other.lock_within(0.2));
  EXPECT_NE(flock_tool(path, "true"), 0);
  mine.unlock();
  EXPECT_EQ(flock_tool(path, "true"), 0);

  // A holder in another process that lets go after a while is waited for.
  testing::ChildProcess holder({"flock", path, "sleep", "0.5"});
  ASSERT_TRUE(testing::eventually([&] { return flock_tool(path, "true") != 0; }));
  EXPECT_TRUE(other.lock_within(10));
  EXPECT_FALSE(mine.try_lock());
  other.unlock();

  EXPECT_TRUE(FileLock("").try_lock());  // nothing shared: always granted
  FileLock nowhere(dir.file("missing/x.sync-lock"));
  EXPECT_THROW((void)nowhere.try_lock(), std::system_error);
}

}  // namespace
}  // namespace orvelle

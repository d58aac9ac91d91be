// The single-instance lock between real processes.
#include "platform/instance_lock.h"

#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace orvelle

/*
 * Checks that a forked child's random Uuid differs from the parent's: the child writes its 16
 * bytes into a pipe and exits, and the parent compares them with its own next draw.
 */
#include "kit/support/Uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

TEST(UuidTest, AForkedChildDrawsOtherIdsThanItsParent) {
  Uuid::random(); // the parent's generator is in use before the fork
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Uuid drawn = Uuid::random();
    (void)!::write(pipe[1], drawn.bytes.data(), drawn.bytes.size());
    ::_exit(0);
  }
  Uuid inChild;
  ::close(pipe[1]);
  ASSERT_EQ(::read(pipe[0], inChild.bytes.data(), inChild.bytes.size()), 16);
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(inChild, Uuid::random());
}

} // namespace kestrova::test

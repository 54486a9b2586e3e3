/*
 * Checks that the guard restores status flags changed within its scope.
 */
#include "plaxen/status_flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>


namespace plaxen {
namespace {

TEST(StatusFlagsGuard, PutsTheFlagsBack) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    const StatusFlagsGuard guard(ends[0]);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  }
  // The pipe end started out blocking, so once the guard is destroyed O_NONBLOCK must be clear
  // again.
  EXPECT_EQ(::fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace plaxen

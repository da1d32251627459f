/*
 * Checks the descriptor owner on a real pipe: moves pass the descriptor on, the last owner closes
 * it, and release gives it up.
 */
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace ferrowind::util {
namespace {

// Asks for the descriptor's flags, which fails once it is closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesOnceAndReleaseHandsItOn) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueFd read_end(ends[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), ends[0]);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
  int released = -1;
  {
    UniqueFd write_end(ends[1]);
    released = write_end.release();
  }
  // Still open after its former owner is gone, so the test closes it itself.
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
}  // namespace ferrowind::util

#include "lib/file_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace orbelune::lib {
namespace {

rlimit current() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

// Restores the process's limit whatever the test did.
class FileLimitTest : public ::testing::Test {
 protected:
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlimit saved_ = current();
};

TEST_F(FileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit low = saved_;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raise_open_file_limit(), std::nullopt);
  EXPECT_EQ(current().rlim_cur, saved_.rlim_max);
  EXPECT_EQ(current().rlim_max, saved_.rlim_max);
  // More descriptors than the old soft limit can now be open.
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const bool all_open = std::ranges::none_of(fds, [](int fd) { return fd < 0; });
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(all_open);
  // Already at the hard limit: nothing to do, nothing to say.
  EXPECT_EQ(raise_open_file_limit(), std::nullopt);
}

}  // namespace
}  // namespace orbelune::lib

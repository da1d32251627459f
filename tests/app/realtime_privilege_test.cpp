#include "lib/realtime_privilege.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace orbelune::lib {
namespace {

// As WebKit promotes its threads.
constexpr int kWebKitPriority = 5;

bool thread_goes_realtime() {
  bool got = false;
  std::thread([&got] {
    sched_param param{};
    param.sched_priority = kWebKitPriority;
    got = ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
  }).join();
  return got;
}

// A program run from here, as WebKit runs its web and network processes.
bool program_goes_realtime() {
  const std::string priority = std::to_string(kWebKitPriority);
  const char* argv[] = {"chrt", "--rr", priority.c_str(), "/bin/true", nullptr};
  // Its refusal is the expected outcome, not a message for the test's output.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "chrt", &quiet, nullptr, const_cast<char**>(argv), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Way {
  const char* name;
  bool (*goes_realtime)();
};

constexpr Way kWays[] = {{"a thread started later", thread_goes_realtime},
                         {"a program run later", program_goes_realtime}};

// Runs in a process of its own, since the drop cannot be undone; every failure is written out
// and counted in the exit status.
[[noreturn]] void drop_and_check() {
  int failures = 0;
  auto fail = [&failures](const char* what, const char* way) {
    std::fprintf(stderr, "%s: %s\n", what, way);
    ++failures;
  };
  // Where a thread may go real-time before the drop (root, an RLIMIT_RTPRIO), a program run
  // from here may too: otherwise the check of programs after the drop would hold trivially.
  if (thread_goes_realtime() && !program_goes_realtime())
    fail("before the drop only a thread went real-time, not", kWays[1].name);
  if (const auto failure = drop_realtime_privilege()) {
    std::fprintf(stderr, "drop failed: %s\n", failure->c_str());
    ++failures;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0)
    fail("RLIMIT_RTPRIO is not 0", "soft and hard");
  for (const auto& way : kWays)
    if (way.goes_realtime()) fail("went real-time after the drop", way.name);
  // Nothing is left to drop the second time.
  if (drop_realtime_privilege()) fail("a second drop failed", "");
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(RealtimePrivilegeDeathTest, NeitherALaterThreadNorALaterProgramGoesRealTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(drop_and_check(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace orbelune::lib

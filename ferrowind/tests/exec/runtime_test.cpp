/*
 * Each test creates a Runtime, gives its executor a coroutine or handlers, and learns from
 * latches, promises and weak pointers what ran and what was released. Between them they pin down
 * what shutdown reports and frees, how long the context outlives its owner, and how the threads
 * are named and survive a throw. The waits on futures are bounded, so a broken runtime fails a
 * check there and does not hang the run.
 */
#include "exec/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <exception>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace ferrowind::exec {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksStillPendingAtShutdownAreReleased) {
  auto runtime = Runtime::create({.threads = 2});
  ASSERT_TRUE(runtime);
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::latch waiting(1);
  asio::co_spawn(
      (*runtime)->executor(),
      [token = std::move(token), &waiting]() -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        waiting.count_down();
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  waiting.wait();
  EXPECT_TRUE((*runtime)->shutdown(10s));
  // The runtime object is still in scope here, so it is shutdown, not the destructor, that has to
  // have destroyed the task.
  EXPECT_TRUE(watch.expired()) << "the suspended task's frame went with the runtime";
}

TEST(Runtime, AThreadThatOutlivesTheGraceStillRunsOnALiveContext) {
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  auto runtime = Runtime::create({.threads = 2, .hold = std::move(hold)});
  ASSERT_TRUE(runtime);
  auto executor = (*runtime)->executor();
  std::latch busy(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // The handler holds its own shares of the future and the promise, so set_value does not depend
  // on the test's copies while the test goes on.
  asio::post(executor, [executor, &busy, released, finished] {
    busy.count_down();
    released.wait_for(60s);
    // Touches the context after the shutdown stopped waiting for this thread.
    asio::post(executor, [] {});
    finished->set_value();
  });
  // Without this wait, shutdown could find both threads idle and finish within its 20 ms, and the
  // false expected below would not come.
  busy.wait();
  EXPECT_FALSE((*runtime)->shutdown(20ms));
  runtime->reset();
  EXPECT_FALSE(held.expired()) << "the late thread's context keeps what it was given to hold";
  release.set_value();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  // The thread lets the context go after its last handler; a bounded wait for that.
  for (int i = 0; i < 6000 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
  // The loop gives up after 6000 sleeps of 10 ms, about 60 s, in line with the other bounds.
  EXPECT_TRUE(held.expired());
}

// The system lists the runtime's threads under its name, as top -H shows them.
TEST(Runtime, ItsThreadsAreListedUnderItsName) {
  // The name has 15 characters, the most Linux keeps for a thread, so it can be compared whole.
  auto runtime = Runtime::create({.threads = 1, .thread_name = "airplay runtime"});
  ASSERT_TRUE(runtime);
  std::promise<std::string> listed;
  asio::post((*runtime)->executor(), [&listed] {
    std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    std::string line;
    // The kernel ends comm with a newline, which getline drops.
    std::getline(comm, line);
    listed.set_value(line);
  });
  auto got = listed.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get(), "airplay runtime");
}

// A handler that throws goes to the runtime's failure report, on the thread that ran it, and
// the thread goes on with the next.
TEST(Runtime, AHandlerThatThrowsIsReportedAndTheThreadGoesOn) {
  auto reported = std::make_shared<std::promise<std::string>>();
  // With a single thread, the second handler can run only if that thread survived the first one's
  // exception.
  auto runtime = Runtime::create({.threads = 1, .on_failure = [reported](std::exception_ptr failure) {
                                    try {
                                      std::rethrow_exception(failure);
                                    } catch (const std::exception& e) {
                                      // A promise takes one value, so a second report of a failure
                                      // would throw here.
                                      reported->set_value(e.what());
                                    }
                                  }});
  ASSERT_TRUE(runtime);
  asio::post((*runtime)->executor(), [] { throw std::runtime_error("stream table corrupt"); });
  std::promise<void> ran;
  asio::post((*runtime)->executor(), [&ran] { ran.set_value(); });
  auto text = reported->get_future();
  ASSERT_EQ(text.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(text.get(), "stream table corrupt");
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace ferrowind::exec

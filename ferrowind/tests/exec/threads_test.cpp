#include "exec/threads.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace ferrowind::exec {
namespace {

using namespace std::chrono_literals;

// Waits until the thread is asked to stop (or a minute passes, so a broken stop fails rather
// than hangs).
void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, 60s, [] { return false; });
}

TEST(OwnedThreads, StoppingAsksEveryThreadAndWaitsForIt) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  OwnedThreads threads;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.start([ended](std::stop_token stop) {
      wait_for_stop(stop);
      if (stop.stop_requested()) ++*ended;
    }));
  }
  EXPECT_TRUE(threads.stop_and_wait());
  EXPECT_EQ(*ended, 3) << "each body saw its stop and had returned when the wait ended";
}

// What a body owns goes before its thread counts as ended.
TEST(OwnedThreads, ABodysCapturesAreGoneOnceItsThreadHasEnded) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  OwnedThreads threads;
  ASSERT_TRUE(threads.start([held = std::move(held)](std::stop_token) {}));
  EXPECT_TRUE(threads.stop_and_wait());
  EXPECT_TRUE(watch.expired());
}

// A thread still busy at the end of a bounded wait is not lost: the process's owner keeps it
// and it runs to its end.
TEST(OwnedThreads, ABoundedWaitHandsALateThreadOnAndItStillEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    OwnedThreads threads;
    ASSERT_TRUE(threads.start([released, finished](std::stop_token) {
      released.wait_for(60s);
      finished->set_value();
    }));
    EXPECT_FALSE(threads.stop_and_wait(20ms));
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

// The last owner may go on the thread it owns: the set neither waits for itself nor loses the
// other threads.
TEST(OwnedThreads, LetGoOnItsOwnThreadItWaitsForTheOthersOnly) {
  auto threads = std::make_shared<OwnedThreads>();
  auto other_ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(threads->start([other_ended](std::stop_token stop) {
    wait_for_stop(stop);
    *other_ended = true;
  }));
  std::promise<bool> result;
  auto outcome = result.get_future();
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<OwnedThreads> threads;
  };
  auto slot = std::make_shared<Slot>();
  ASSERT_TRUE(threads->start([slot, &result, other_ended](std::stop_token) {
    std::shared_ptr<OwnedThreads> last;
    {
      std::unique_lock lock(slot->mutex);
      slot->cv.wait_for(lock, 60s, [&] { return slot->threads != nullptr; });
      last = std::move(slot->threads);
    }
    last.reset();
    result.set_value(other_ended->load());
  }));
  {
    std::lock_guard lock(slot->mutex);
    slot->threads = std::move(threads);
  }
  slot->cv.notify_all();
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(outcome.get()) << "the other thread had been stopped and joined";
}

// Every thread is asked to stop before the owner waits for any: here each body ends only once
// all of them have seen their stop, which a stop and join one by one would never give. A start
// the system refuses half-way (threads made to ask for more stack than there is) leaves the
// threads started before it held, and the owner joins them all.
TEST(OwnedThreads, TheOwnerStopsAllThenJoinsEveryThreadItStartedAlsoWhenAStartFails) {
  constexpr int kThreads = 3;
  auto stopped = std::make_shared<std::latch>(kThreads);
  auto ended = std::make_shared<std::atomic<int>>(0);
  OwnedThreads threads;
  const auto body = [stopped, ended](std::stop_token stop) {
    wait_for_stop(stop);
    stopped->count_down();
    // Bounded, so that an owner that joins one before it stops the next fails rather than hangs.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!stopped->try_wait() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (stopped->try_wait()) ++*ended;
  };
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(threads.start(body));

  pthread_attr_t usual;
  ASSERT_EQ(::pthread_getattr_default_np(&usual), 0);
  pthread_attr_t huge;
  ::pthread_attr_init(&huge);
  ::pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  const bool refused_started = threads.start([](std::stop_token) {});
  ASSERT_EQ(::pthread_setattr_default_np(&usual), 0);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&usual);
  EXPECT_FALSE(refused_started) << "the system refused the thread";

  EXPECT_TRUE(threads.stop_and_wait(60s));
  EXPECT_EQ(ended->load(), kThreads) << "every body saw all the stops and had returned when the wait ended";
}

TEST(Runtime, TasksStillPendingAtShutdownAreReleased) {
  auto runtime = Runtime::create({.threads = 2});
  ASSERT_TRUE(runtime);
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::latch waiting(1);
  asio::co_spawn((*runtime)->executor(),
                 [token = std::move(token), &waiting]() -> asio::awaitable<void> {
                   asio::steady_timer forever(co_await asio::this_coro::executor,
                                              asio::steady_timer::time_point::max());
                   waiting.count_down();
                   co_await forever.async_wait(asio::use_awaitable);
                 },
                 asio::detached);
  waiting.wait();
  EXPECT_TRUE((*runtime)->shutdown(10s));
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
  asio::post(executor, [executor, &busy, released, finished] {
    busy.count_down();
    released.wait_for(60s);
    // Touches the context after the shutdown stopped waiting for this thread.
    asio::post(executor, [] {});
    finished->set_value();
  });
  busy.wait();
  EXPECT_FALSE((*runtime)->shutdown(20ms));
  runtime->reset();
  EXPECT_FALSE(held.expired()) << "the late thread's context keeps what it was given to hold";
  release.set_value();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  // The thread lets the context go after its last handler; a bounded wait for that.
  for (int i = 0; i < 6000 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held.expired());
}

// The system lists the runtime's threads under its name, as top -H shows them.
TEST(Runtime, ItsThreadsAreListedUnderItsName) {
  auto runtime = Runtime::create({.threads = 1, .thread_name = "airplay runtime"});
  ASSERT_TRUE(runtime);
  std::promise<std::string> listed;
  asio::post((*runtime)->executor(), [&listed] {
    std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    std::string line;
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
  auto runtime = Runtime::create({.threads = 1, .on_failure = [reported](std::exception_ptr failure) {
                                    try {
                                      std::rethrow_exception(failure);
                                    } catch (const std::exception& e) {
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

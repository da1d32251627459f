#include "exec/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

}  // namespace
}  // namespace ferrowind::exec

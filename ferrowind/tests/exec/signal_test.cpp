#include "exec/signal.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "exec/task.hpp"
#include "support/loopback.hpp"

namespace ferrowind::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestRuntime;

constexpr auto kBound = 10s;

// A notify before a wait, none, or one from another thread during it; each wait ends at its
// deadline or at the notify, whichever came first, and a notify is taken once.
struct WaitCase {
  const char* name;
  int notifies_before;
  bool notify_during;
  Clock::duration ahead;
  bool taken;
  bool kept_after;
};

const WaitCase kWaitCases[] = {
    {"a notify kept is taken at once", 1, false, kBound, true, false},
    {"two notifies count as one", 2, false, kBound, true, false},
    {"a kept notify is taken even past the deadline", 1, false, -1ms, true, false},
    {"none came: the deadline ends the wait", 0, false, 5ms, false, false},
    {"a deadline already passed ends the wait at once", 0, false, -1ms, false, false},
    {"a notify from another thread ends a long wait", 0, true, Clock::duration::max() / 2, true, false},
};

// What a notify from another thread does, given once the wait is under way.
void notify_soon(std::function<void()> notify) {
  std::thread([notify = std::move(notify)] {
    std::this_thread::sleep_for(2ms);
    notify();
  }).detach();
}

TEST(TaskSignal, EachWaitEndsAtItsDeadlineOrAtANotifyWhicheverCameFirst) {
  for (const auto& c : kWaitCases) {
    auto signal = std::make_shared<TaskSignal>();
    for (int i = 0; i < c.notifies_before; ++i) signal->notify();
    asio::io_context io;
    std::optional<bool> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto deadline = c.ahead == Clock::duration::max() / 2 ? Clock::time_point::max()
                                                                      : Clock::now() + c.ahead;
          if (c.notify_during) notify_soon([signal] { signal->notify(); });
          got = co_await signal->wait_until(deadline);
        },
        asio::detached);
    io.run_for(kBound);
    ASSERT_TRUE(got.has_value()) << c.name << ": the wait did not end";
    EXPECT_EQ(*got, c.taken) << c.name;
    EXPECT_EQ(signal->try_take(), c.kept_after) << c.name;
  }
}

TEST(ThreadSignal, EachWaitEndsAtItsDeadlineOrAtANotifyWhicheverCameFirst) {
  for (const auto& c : kWaitCases) {
    auto signal = std::make_shared<ThreadSignal>();
    for (int i = 0; i < c.notifies_before; ++i) signal->notify();
    if (c.notify_during) notify_soon([signal] { signal->notify(); });
    const auto deadline = c.ahead == Clock::duration::max() / 2 ? Clock::time_point::max() : Clock::now() + c.ahead;
    EXPECT_EQ(signal->wait_until(deadline), c.taken) << c.name;
    EXPECT_EQ(signal->try_take(), c.kept_after) << c.name;
  }
}

TEST(ThreadSignal, ANotifyBetweenWaitsIsKeptForTheNextAndTakenOnce) {
  ThreadSignal signal;
  EXPECT_FALSE(signal.try_take());
  signal.notify();
  EXPECT_TRUE(signal.try_take());
  EXPECT_FALSE(signal.try_take()) << "taken once";
  signal.notify();
  EXPECT_TRUE(signal.wait_for(0s));
  EXPECT_FALSE(signal.wait_for(1ms));
  EXPECT_FALSE(signal.wait_for(-1ms)) << "a time-out already run out";
}

// The wait a notify ends lets the signal go at once, while the notify may still be in it; and
// a task's wait ends its context at once, on the context's own thread. Run many times, with
// deadlines that meet the notifies, so that the sanitizers see every order.
TEST(ThreadSignal, ANotifyIsDoneWithTheSignalBeforeTheWaitItEndsReturns) {
  constexpr int kRounds = 300;
  int taken = 0;
  const auto give_up = Clock::now() + kBound;
  for (int i = 0; i < kRounds && Clock::now() < give_up; ++i) {
    auto signal = std::make_unique<ThreadSignal>();
    std::thread notifier([raw = signal.get()] { raw->notify(); });
    // The notifier's end is the test's: the waiter lets the signal go as soon as it returns.
    const bool woken = signal->wait_until(Clock::now() + 10s);
    signal.reset();
    notifier.join();
    taken += woken ? 1 : 0;
  }
  EXPECT_GT(taken, 0);
}

TEST(TaskSignal, ANotifyRacingTheWaitersContextsDestructionLeavesNothingBehind) {
  constexpr int kRounds = 300;
  const auto give_up = Clock::now() + kBound;
  auto signal = std::make_shared<TaskSignal>();
  int ended = 0;
  for (int i = 0; i < kRounds && Clock::now() < give_up; ++i) {
    auto io = std::make_unique<asio::io_context>();
    auto frame = std::make_shared<int>(0);
    std::weak_ptr<int> held = frame;
    bool done = false;
    asio::co_spawn(
        *io,
        [&, frame = std::move(frame)]() -> asio::awaitable<void> {
          // Deadlines from at once to past the notify, so the wait ends either way or is left
          // waiting for the context's destruction.
          co_await signal->wait_until(Clock::now() + std::chrono::microseconds(i % 7 * 20));
          done = true;
        },
        asio::detached);
    std::thread notifier([signal, spin = i % 5] {
      for (int k = 0; k < spin * 50; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
      signal->notify();
    });
    // Every third context goes with the wait maybe still under way.
    if (i % 3 == 0) {
      io->poll();
    } else {
      io->run_for(kBound);
    }
    io.reset();
    notifier.join();
    EXPECT_TRUE(held.expired()) << "round " << i << ": the waiting frame went with its context";
    ended += done ? 1 : 0;
    signal->try_take();
  }
  EXPECT_GT(ended, 0);
}

// Notifies from other threads end the waits: every one is followed by a wait's end, none is
// lost between two waits, and a notify before a wait ends that wait at once.
TEST(TaskSignal, WakesItsWaiterForEveryNotifyFromAnyThread) {
  TestRuntime runtime;
  TaskSignal signal;
  signal.notify();
  std::atomic<int> queued{0};
  std::atomic<int> seen{0};
  constexpr int kNotifies = 2000;
  std::promise<void> done;
  auto waiter = spawn_task(runtime.executor(), "waiter", [&](TaskScope&) -> asio::awaitable<void> {
    co_await signal.wait_until(std::chrono::steady_clock::time_point::max());
    while (seen < kNotifies) {
      seen = queued.load();
      if (seen < kNotifies) co_await signal.wait_until(std::chrono::steady_clock::time_point::max());
    }
    done.set_value();
  });
  std::thread producer([&] {
    for (int i = 0; i < kNotifies; ++i) {
      ++queued;
      signal.notify();
    }
  });
  producer.join();
  EXPECT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(seen, kNotifies);
  EXPECT_TRUE(waiter.wait_for(kBound));
}

// A deadline ends a wait with nothing taken, and a notify that meets the deadline is taken by
// that wait or by the next: waits with deadlines far shorter than the gaps between notifies,
// from another thread, still see the last one.
TEST(TaskSignal, ItsDeadlineEndsTheWaitAndLosesNoNotifyThatMeetsIt) {
  TestRuntime runtime;
  TaskSignal signal;
  std::promise<std::vector<bool>> first;
  auto waits = spawn_task(runtime.executor(), "first waits", [&](TaskScope&) -> asio::awaitable<void> {
    const auto now = std::chrono::steady_clock::now();
    std::vector<bool> got;
    got.push_back(co_await signal.wait_until(now));
    got.push_back(co_await signal.wait_until(std::chrono::steady_clock::now() + 2ms));
    signal.notify();
    signal.notify();
    got.push_back(co_await signal.wait_until(now));
    got.push_back(co_await signal.wait_until(now));
    first.set_value(std::move(got));
  });
  auto answers = first.get_future();
  ASSERT_EQ(answers.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(answers.get(), (std::vector<bool>{false, false, true, false}))
      << "none held, none came in time, two given before the wait count as one";

  constexpr int kNotifies = 300;
  std::atomic<int> queued{0};
  std::atomic<int> seen{0};
  std::promise<void> done;
  auto waiter = spawn_task(runtime.executor(), "waiter", [&](TaskScope&) -> asio::awaitable<void> {
    const auto give_up = std::chrono::steady_clock::now() + kBound;
    while (seen < kNotifies && std::chrono::steady_clock::now() < give_up) {
      if (co_await signal.wait_until(std::chrono::steady_clock::now() + 50us)) seen = queued.load();
    }
    done.set_value();
  });
  std::thread producer([&] {
    for (int i = 0; i < kNotifies; ++i) {
      ++queued;
      signal.notify();
      std::this_thread::sleep_for(std::chrono::microseconds(37 * (i % 5)));
    }
  });
  producer.join();
  EXPECT_EQ(done.get_future().wait_for(2 * kBound), std::future_status::ready);
  EXPECT_EQ(seen, kNotifies) << "the last notify was taken";
  EXPECT_TRUE(waiter.wait_for(kBound));
  EXPECT_TRUE(waits.wait_for(kBound));
}

// A task that keeps one timer for its waits: each wait ends at its own deadline or at a
// notify, whatever the waits before it left behind, and the timer is left unarmed. A runtime
// that goes while the task waits lets its frame go.
TEST(TaskSignal, TimedByTheWaitersOwnTimerEndsEachWaitOnItsOwn) {
  TestRuntime runtime;
  TaskSignal signal;
  struct Ended {
    bool taken;
    std::chrono::steady_clock::duration took;
    bool unarmed;
  };
  std::promise<std::vector<Ended>> ended;
  std::promise<void> waiting_long;
  auto waits = spawn_task(runtime.executor(), "paced", [&](TaskScope&) -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    std::vector<Ended> got;
    const auto wait = [&](std::chrono::steady_clock::duration ahead) -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      const bool taken = co_await signal.wait_until(start + ahead, pace);
      got.push_back({taken, std::chrono::steady_clock::now() - start, pace.cancel() == 0});
    };
    co_await wait(20ms);
    waiting_long.set_value();
    co_await wait(kBound);
    co_await wait(20ms);
    co_await wait(5ms);
    ended.set_value(std::move(got));
  });
  ASSERT_EQ(waiting_long.get_future().wait_for(kBound), std::future_status::ready);
  std::thread([&] {
    std::this_thread::sleep_for(30ms);
    signal.notify();
  }).join();
  auto answers = ended.get_future();
  ASSERT_EQ(answers.wait_for(kBound), std::future_status::ready);
  const auto got = answers.get();
  ASSERT_EQ(got.size(), 4U);
  for (std::size_t i : {0U, 2U, 3U}) {
    EXPECT_FALSE(got[i].taken) << "wait " << i;
    EXPECT_GE(got[i].took, i == 3 ? 5ms : 20ms) << "wait " << i << " ended before its deadline";
    EXPECT_LT(got[i].took, 5s) << "wait " << i << " waited for an earlier wait's deadline";
  }
  EXPECT_TRUE(got[1].taken);
  EXPECT_LT(got[1].took, 5s) << "the notify ended the long wait";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].unarmed) << "wait " << i;
  EXPECT_TRUE(waits.wait_for(kBound));

  auto io = std::make_unique<asio::io_context>();
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = released;
  auto waiter = spawn_task(io->get_executor(), "left waiting",
                           [&signal, held = std::move(released)](TaskScope&) -> asio::awaitable<void> {
                             asio::steady_timer pace(co_await asio::this_coro::executor);
                             co_await signal.wait_until(std::chrono::steady_clock::time_point::max(), pace);
                           });
  io->poll();
  waiter = {};
  io.reset();
  EXPECT_TRUE(watch.expired()) << "the waiting frame and what it holds went with the runtime";
}

// An I/O context's executor that lets one thread act after a function was handed to the
// context and before the hand-over returns: where a notify's post still holds the strand of
// the wait it resumes.
struct PostHook {
  std::atomic<std::thread::id> thread;
  std::function<void()> after;
};

// How long a post is held for the destruction of its context.
constexpr auto kHold = 500ms;

class HookedExecutor {
 public:
  HookedExecutor(asio::io_context::executor_type inner, std::shared_ptr<PostHook> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HookedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class Function>
  void execute(Function&& f) const {
    asio::execution::execute(asio::require(inner_, asio::execution::blocking.never), std::forward<Function>(f));
    if (std::this_thread::get_id() == hook_->thread.load()) hook_->after();
  }

  bool operator==(const HookedExecutor& other) const noexcept { return inner_ == other.inner_ && hook_ == other.hook_; }

 private:
  asio::io_context::executor_type inner_;
  std::shared_ptr<PostHook> hook_;
};

// The wait a notify ends may end its context at once, on the context's own thread, while the
// notify is still in its post. Here the post is held, once it has handed the resumption over,
// until the context is destroyed, then goes on; it must not find the context's strands freed.
// (The destruction waits for the notify instead, so the hold ends at its bound.)
TEST(TaskSignal, ItsNotifyIsDoneWithItsWaitersContextBeforeTheContextGoes) {
  auto hook = std::make_shared<PostHook>();
  auto io = std::make_unique<asio::io_context>();
  TaskSignal signal;
  bool woken = false;
  auto waiter = spawn_task(HookedExecutor(io->get_executor(), hook), "waiter",
                           [&](TaskScope&) -> asio::awaitable<void> {
                             woken = co_await signal.wait_until(std::chrono::steady_clock::time_point::max());
                           });
  // Until the wait is suspended.
  io->poll();
  std::promise<void> destroyed;
  std::thread notifier([&hook, &signal, gone = destroyed.get_future()]() mutable {
    hook->after = [&gone] { gone.wait_for(kHold); };
    hook->thread = std::this_thread::get_id();
    signal.notify();
  });
  io->run();
  waiter.reset();
  io.reset();
  destroyed.set_value();
  notifier.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace ferrowind::exec

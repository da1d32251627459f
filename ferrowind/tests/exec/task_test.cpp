#include "exec/task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "util/log.hpp"

namespace ferrowind::exec {
namespace {

using test::TestRuntime;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A task that waits for datagrams and counts them until it is stopped; its end is reported
// through `ended`.
struct Reader {
  std::atomic<int> received{0};
  std::promise<void> ended;
  asio::ip::udp::endpoint endpoint;
};

TaskHandle spawn_reader(const asio::any_io_executor& executor, Reader& reader) {
  asio::ip::udp::socket socket(executor, {kLoopback, 0});
  reader.endpoint = socket.local_endpoint();
  return spawn_task(executor, "reader",
                    [socket = std::move(socket), &reader](TaskScope& scope) mutable -> asio::awaitable<void> {
                      scope.close_on_stop(socket);
                      std::array<std::uint8_t, 64> buffer{};
                      while (!scope.stopping()) {
                        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), use_tuple);
                        if (ec) break;
                        ++reader.received;
                      }
                      reader.ended.set_value();
                    });
}

void send_datagram(const asio::ip::udp::endpoint& to) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {kLoopback, 0});
  const std::uint8_t byte = 1;
  socket.send_to(asio::buffer(&byte, 1), to);
}

TEST(Task, StoppingOrDroppingTheHolderEndsAReadInProgress) {
  enum class How { Stop, Drop, GroupStop, GroupDrop, MoveOver };
  for (const How how : {How::Stop, How::Drop, How::GroupStop, How::GroupDrop, How::MoveOver}) {
    SCOPED_TRACE(static_cast<int>(how));
    TestRuntime runtime;
    Reader reader;
    auto handle = spawn_reader(runtime.executor(), reader);
    send_datagram(reader.endpoint);
    for (int i = 0; i < 2000 && reader.received == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(reader.received, 1);
    EXPECT_FALSE(handle.finished());

    auto group = std::make_unique<TaskGroup>();
    switch (how) {
      case How::Stop:
        handle.stop();
        EXPECT_TRUE(handle.wait_for(kBound));
        EXPECT_TRUE(handle.finished());
        break;
      case How::Drop: handle.reset(); break;
      case How::GroupStop:
        group->add(std::move(handle));
        group->stop();
        EXPECT_TRUE(group->wait_for(kBound));
        EXPECT_EQ(group->running(), 0u);
        break;
      case How::GroupDrop:
        group->add(std::move(handle));
        group.reset();
        break;
      case How::MoveOver: handle = TaskHandle(); break;
    }
    EXPECT_EQ(reader.ended.get_future().wait_for(kBound), std::future_status::ready);
  }
}

TEST(Task, StopBeforeTheBodyRunsAndAfterTheGroupStoppedStillEndsIt) {
  // One thread, blocked while the stops are made: the bodies start only after them.
  TestRuntime runtime(1);
  std::promise<void> release;
  asio::post(runtime.executor(), [f = release.get_future().share()] { f.wait(); });

  Reader early;
  auto handle = spawn_reader(runtime.executor(), early);
  handle.stop();

  TaskGroup group;
  group.stop();
  Reader late;
  group.add(spawn_reader(runtime.executor(), late));
  EXPECT_TRUE(group.stopped());

  release.set_value();
  EXPECT_TRUE(handle.wait_for(kBound));
  EXPECT_TRUE(group.wait_for(kBound));
  EXPECT_EQ(early.received, 0);
  EXPECT_EQ(late.received, 0);
}

TEST(Task, CoroutinesAwaitTheEndOfATaskAndOfAGroup) {
  TestRuntime runtime;
  Reader one;
  Reader two;
  auto handle = spawn_reader(runtime.executor(), one);
  auto group = std::make_shared<TaskGroup>();
  group->add(spawn_reader(runtime.executor(), two));

  std::promise<void> awaited;
  asio::co_spawn(
      runtime.executor(),
      [&handle, group]() -> asio::awaitable<void> {
        co_await handle.wait();
        co_await group->wait();
      },
      [&awaited](std::exception_ptr) { awaited.set_value(); });
  auto done = awaited.get_future();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  handle.stop();
  group->stop();
  EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
  // Waiting for what has finished completes at once.
  EXPECT_TRUE(handle.wait_for(0s));
  EXPECT_TRUE(TaskHandle().finished());
}

TEST(Task, SleepEndsAtTheStopAndTasksThatEndedAreLetGo) {
  TestRuntime runtime;
  std::promise<bool> slept;
  auto sleeper = spawn_task(runtime.executor(), "sleeper", [&slept](TaskScope& scope) -> asio::awaitable<void> {
    const bool full = co_await scope.sleep_for(1h);
    slept.set_value(full);
  });
  sleeper.stop();
  auto result = slept.get_future();
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(result.get());

  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    group.add(spawn_task(runtime.executor(), "quick", [](TaskScope&) -> asio::awaitable<void> { co_return; }));
  }
  EXPECT_TRUE(group.wait_for(kBound));
  EXPECT_EQ(group.running(), 0u);
}

TEST(Task, BodyThatThrowsIsLoggedAndCountsAsFinished) {
  log::ScopedCapture capture(log::Level::Warn);
  TestRuntime runtime;
  auto handle = spawn_task(runtime.executor(), "thrower", [](TaskScope&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  EXPECT_TRUE(handle.wait_for(kBound));
  const auto failed = capture.sink().find("Task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.size(), 2u);
}

TEST(Task, WhatTheBodyOwnsIsReleasedBeforeItCountsAsFinished) {
  TestRuntime runtime;
  // Released on the runtime, while a holder that saw the end may already look.
  struct Owned {
    std::atomic<bool>* released;
    ~Owned() { released->store(true); }
  };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "returned");
    std::atomic<bool> released{false};
    auto handle = spawn_task(runtime.executor(), "owner",
                             [owned = std::make_unique<Owned>(&released), stopped](TaskScope& scope)
                                 -> asio::awaitable<void> { co_await scope.sleep_for(stopped ? 1h : 1ms); });
    if (stopped) handle.stop();
    ASSERT_TRUE(handle.wait_for(kBound));
    EXPECT_TRUE(released.load());
  }
}

// A thread waits on a plain condition that its stop token's one callback wakes, as the
// library's threads do; each way its holder ends it ends the wait, and a thread let go of has
// been joined.
TEST(Task, AThreadIsStoppedAndAwaitedLikeATaskAndJoinedWhenLetGo) {
  enum class How { Stop, Drop, GroupStop, GroupDrop, MoveOver, Returns };
  for (const How how : {How::Stop, How::Drop, How::GroupStop, How::GroupDrop, How::MoveOver, How::Returns}) {
    SCOPED_TRACE(static_cast<int>(how));
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      bool started = false;
      bool quit = false;
      std::atomic<bool> returned{false};
    };
    auto shared = std::make_shared<Shared>();
    auto spawned = spawn_thread("waiter", [shared](std::stop_token stop) {
      const std::stop_callback wake(stop, [&] {
        { std::lock_guard lock(shared->mutex); }
        shared->changed.notify_all();
      });
      std::unique_lock lock(shared->mutex);
      shared->started = true;
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return stop.stop_requested() || shared->quit; });
      shared->returned = true;
    });
    ASSERT_TRUE(spawned.has_value());
    TaskHandle handle = std::move(*spawned);
    {
      std::unique_lock lock(shared->mutex);
      ASSERT_TRUE(shared->changed.wait_for(lock, kBound, [&] { return shared->started; }));
    }
    EXPECT_FALSE(handle.finished());
    EXPECT_FALSE(handle.wait_for(10ms)) << "it waits until its holder ends it";

    auto group = std::make_unique<TaskGroup>();
    switch (how) {
      case How::Stop:
        handle.stop();
        EXPECT_TRUE(handle.wait_for(kBound));
        break;
      case How::Drop: handle.reset(); break;
      case How::GroupStop:
        group->add(std::move(handle));
        group->stop();
        EXPECT_TRUE(group->wait_for(kBound));
        EXPECT_EQ(group->running(), 0u);
        break;
      case How::GroupDrop:
        group->add(std::move(handle));
        group.reset();
        break;
      case How::MoveOver: handle = TaskHandle(); break;
      case How::Returns: {
        {
          std::lock_guard lock(shared->mutex);
          shared->quit = true;
        }
        shared->changed.notify_all();
        EXPECT_TRUE(handle.wait_for(kBound));
        break;
      }
    }
    // A holder that saw the end, or dropped the thread, saw its body return.
    EXPECT_TRUE(shared->returned);
    EXPECT_TRUE(handle.finished());
  }
}

TEST(Task, AThreadThatThrowsIsLoggedAndCoroutinesAwaitAThread) {
  log::ScopedCapture capture(log::Level::Warn);
  auto thrower = spawn_thread("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thrower.has_value());
  EXPECT_TRUE(thrower->wait_for(kBound));
  EXPECT_EQ(capture.sink().find("Task failed").size(), 1u);

  TestRuntime runtime;
  std::promise<void> release;
  auto waiter = spawn_thread("released", [f = release.get_future()](std::stop_token) mutable { f.wait(); });
  ASSERT_TRUE(waiter.has_value());
  std::promise<void> awaited;
  asio::co_spawn(
      runtime.executor(), [&waiter]() -> asio::awaitable<void> { co_await waiter->wait(); },
      [&awaited](std::exception_ptr) { awaited.set_value(); });
  auto done = awaited.get_future();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
}

// One deadline serves the waits for several threads: one passed already finds them running,
// time_point::max() waits without one. A thread's handle tells that thread apart from others,
// where its last holder must not let it go; a task's and an empty handle hold no thread.
TEST(Task, AThreadIsAwaitedToADeadlineAndKnowsItsOwnHandle) {
  struct Waiter {
    std::promise<const TaskHandle*> handle;
    std::promise<bool> own;
    std::promise<void> release;
  };
  // The promises go first when the case ends early, so no thread waits on for them.
  std::array<TaskHandle, 2> threads;
  std::array<Waiter, 2> waiters;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    auto spawned = spawn_thread("deadline", [&waiter = waiters[i], &other = threads[1 - i],
                                             handle = waiters[i].handle.get_future(),
                                             release = waiters[i].release.get_future()](std::stop_token) mutable {
      const TaskHandle* own = handle.get();
      waiter.own.set_value(own->holds_calling_thread() && !other.holds_calling_thread());
      release.wait();
    });
    ASSERT_TRUE(spawned.has_value());
    threads[i] = std::move(*spawned);
  }
  for (std::size_t i = 0; i < threads.size(); ++i) waiters[i].handle.set_value(&threads[i]);
  for (auto& waiter : waiters) {
    auto own = waiter.own.get_future();
    ASSERT_EQ(own.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(own.get()) << "each thread finds its own handle and not the other's";
  }
  EXPECT_FALSE(threads[0].holds_calling_thread()) << "asked from another thread";
  EXPECT_FALSE(TaskHandle().holds_calling_thread());
  {
    TestRuntime runtime;
    auto task = spawn_task(runtime.executor(), "task",
                           [](TaskScope&) -> asio::awaitable<void> { co_return; });
    EXPECT_FALSE(task.holds_calling_thread());
    EXPECT_TRUE(task.wait_for(kBound));
  }

  const auto passed = std::chrono::steady_clock::now();
  for (const auto& thread : threads) EXPECT_FALSE(thread.wait_until(passed)) << "still waiting for its release";
  for (auto& waiter : waiters) waiter.release.set_value();
  for (const auto& thread : threads) EXPECT_TRUE(thread.wait_until(std::chrono::steady_clock::time_point::max()));
  EXPECT_TRUE(TaskHandle().wait_until(passed));
}

// The system lists a thread under its name, as top -H shows it: a long name by its first 15
// bytes, never by part of a character.
TEST(Task, AThreadIsListedByTheSystemUnderItsName) {
  struct Case {
    std::string name;
    std::string listed;
  };
  const Case cases[] = {
      {"dacp browse", "dacp browse"},
      {"buffered audio delivery", "buffered audio "},
      {"fourteen bytes\xc3\xa9", "fourteen bytes"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> listed;
    auto thread = spawn_thread(c.name, [&listed](std::stop_token) {
      std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
      std::string line;
      std::getline(comm, line);
      listed.set_value(line);
    });
    ASSERT_TRUE(thread.has_value());
    auto got = listed.get_future();
    ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(got.get(), c.listed) << c.name;
  }
}

// Notifies from other threads end the waits: every one is followed by a wait's end, none is
// lost between two waits, and a notify before a wait ends that wait at once.
TEST(Task, ASignalWakesItsWaiterForEveryNotifyFromAnyThread) {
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
TEST(Task, ASignalsDeadlineEndsTheWaitAndLosesNoNotifyThatMeetsIt) {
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
TEST(Task, ASignalTimedByTheWaitersOwnTimerEndsEachWaitOnItsOwn) {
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

  bool operator==(const HookedExecutor& other) const noexcept {
    return inner_ == other.inner_ && hook_ == other.hook_;
  }

 private:
  asio::io_context::executor_type inner_;
  std::shared_ptr<PostHook> hook_;
};

// The wait a notify ends may end its context at once, on the context's own thread, while the
// notify is still in its post. Here the post is held, once it has handed the resumption over,
// until the context is destroyed, then goes on; it must not find the context's strands freed.
// (The destruction waits for the notify instead, so the hold ends at its bound.)
TEST(Task, ASignalsNotifyIsDoneWithItsWaitersContextBeforeTheContextGoes) {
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

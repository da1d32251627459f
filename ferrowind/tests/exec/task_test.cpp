/*
 * Checks how coroutine tasks and threads end through whoever holds them: by a stop, by dropping or
 * overwriting the handle, through a group, by returning and by throwing. The bodies run on a test
 * runtime or on a thread of their own and report back through promises, atomics or a mutex-guarded
 * struct, on which the test thread waits with a bound. Much of that state lives in the test's own
 * frame and is captured by reference, so a body must have ended before the frame unwinds, and the
 * order of declarations matters. Several cases first make sure that the body is blocked, then end
 * it, then compare the handle's view with what the body itself reported.
 */
#include "exec/task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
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

// The limit for waits that should succeed. Such a wait returns as soon as its condition holds, so
// a large value costs time only when a test fails.
constexpr auto kBound = 10s;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A task that waits for datagrams and counts them until it is stopped; its end is reported
// through `ended`.
struct Reader {
  // Atomic because the test thread polls it while a runtime thread counts.
  std::atomic<int> received{0};
  std::promise<void> ended;
  asio::ip::udp::endpoint endpoint;
};

// The body keeps a reference to `reader`, so the Reader must stay in place until `ended` is set.
TaskHandle spawn_reader(const asio::any_io_executor& executor, Reader& reader) {
  asio::ip::udp::socket socket(executor, {kLoopback, 0});
  // Port 0 lets the system choose a free port. It has to be read here, before the socket moves
  // into the body.
  reader.endpoint = socket.local_endpoint();
  return spawn_task(executor, "reader",
                    [socket = std::move(socket), &reader](TaskScope& scope) mutable -> asio::awaitable<void> {
                      // Ties the socket to the stop, so that a receive already in progress
                      // completes with an error instead of waiting for another datagram.
                      scope.close_on_stop(socket);
                      std::array<std::uint8_t, 64> buffer{};
                      // A task stopped before its body first runs skips the loop, so it receives
                      // nothing but still reaches the promise below.
                      while (!scope.stopping()) {
                        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), use_tuple);
                        if (ec) break;
                        ++reader.received;
                      }
                      // Both ways out of the loop lead here, and exactly once: a second set_value
                      // on the same promise would throw.
                      reader.ended.set_value();
                    });
}

// The send is synchronous, so the local io_context never has to run.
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
    // Polls for about two seconds at least before giving up. The datagram cannot come too early:
    // the socket was bound before spawn_reader returned, so the system queues it until the body
    // asks.
    for (int i = 0; i < 2000 && reader.received == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(reader.received, 1);
    EXPECT_FALSE(handle.finished());

    // Held by pointer so that GroupDrop can destroy the group in the middle of the case.
    auto group = std::make_unique<TaskGroup>();
    switch (how) {
      case How::Stop:
        handle.stop();
        EXPECT_TRUE(handle.wait_for(kBound));
        EXPECT_TRUE(handle.finished());
        break;
      // With the handle gone nothing is left to ask, so the promise checked after the switch is
      // the only evidence that the task ended.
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
  // Occupies the runtime's single thread until `release` is set, which keeps both reader bodies
  // queued.
  asio::post(runtime.executor(), [f = release.get_future().share()] { f.wait(); });

  Reader early;
  auto handle = spawn_reader(runtime.executor(), early);
  handle.stop();

  TaskGroup group;
  // The group is stopped while empty, so the task added next can only get its stop from add
  // itself.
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
  // The coroutine refers to `handle` in the test's frame, so the handle must not be moved or
  // dropped while it waits. The completion handler sets the promise whether the coroutine returned
  // or threw.
  asio::co_spawn(
      runtime.executor(),
      [&handle, group]() -> asio::awaitable<void> {
        co_await handle.wait();
        co_await group->wait();
      },
      [&awaited](std::exception_ptr) { awaited.set_value(); });
  auto done = awaited.get_future();
  // Both readers are still receiving, so a wait that completed within these 20 ms would have
  // returned too early.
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
    // The hour is far beyond kBound, so the result can only arrive in time if the stop cuts the
    // sleep short, and then it is false.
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
  // Declared before the runtime and so destroyed after it, which keeps the capture in place while
  // the runtime can still log.
  log::ScopedCapture capture(log::Level::Warn);
  TestRuntime runtime;
  auto handle = spawn_task(runtime.executor(), "thrower", [](TaskScope&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // plain call of the lambda rather than when the body is awaited.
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
    // Declared before the handle, because the destructor of Owned writes to it from the runtime.
    std::atomic<bool> released{false};
    auto handle = spawn_task(
        runtime.executor(), "owner",
        [owned = std::make_unique<Owned>(&released), stopped](TaskScope& scope) -> asio::awaitable<void> {
          // With `stopped` the hour can only be ended by the stop; otherwise the body returns by
          // itself after a millisecond. The pointer belongs to the lambda object, so that object
          // too must be gone before the task counts as finished.
          co_await scope.sleep_for(stopped ? 1h : 1ms);
        });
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
      // Read after the switch without the mutex, hence atomic.
      std::atomic<bool> returned{false};
    };
    auto shared = std::make_shared<Shared>();
    auto spawned = spawn_thread("waiter", [shared](std::stop_token stop) {
      // A stop is requested without holding the mutex, so it could fall between the waiter's check
      // of its predicate and its going to sleep. Taking and releasing the mutex before the notify
      // closes that gap; without it the wake-up could be lost.
      const std::stop_callback wake(stop, [&] {
        { std::lock_guard lock(shared->mutex); }
        shared->changed.notify_all();
      });
      // Locked only after the callback is registered: if the stop has already been requested, the
      // callback runs inside its constructor and takes this same mutex. On the way out the lock is
      // released first, so the callback's destructor never waits for a callback that is itself
      // waiting for the mutex.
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
      // The same condition variable carries news both ways, `started` to the test and the stop or
      // `quit` to the thread, which is why each side uses notify_all with a predicate.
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
          // Set under the mutex, so the waiter either sees it in its predicate or is already
          // asleep when the notify comes.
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
    // Holds in two ways: a handle that was reset, moved from or overwritten is empty and counts as
    // finished, while after Stop and Returns it still refers to a thread that has ended.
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
  // The body ignores its stop token, so only `release` ends it. It must be set before `waiter`
  // goes out of scope.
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
  // Carries one thread's exchange with the test: the address of its handle goes in, its answer
  // comes out, and `release` lets it return.
  struct Waiter {
    std::promise<const TaskHandle*> handle;
    std::promise<bool> own;
    std::promise<void> release;
  };
  // The promises go first when the case ends early, so no thread waits on for them.
  std::array<TaskHandle, 2> threads;
  // Destroying an unset promise makes its future ready with an error, which ends the `get` and
  // `wait` in the thread bodies before the handles join them.
  std::array<Waiter, 2> waiters;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Each body also refers to the other slot: 1 - i gives 1 for thread 0 and 0 for thread 1.
    auto spawned = spawn_thread("deadline",
                                [&waiter = waiters[i], &other = threads[1 - i], handle = waiters[i].handle.get_future(),
                                 release = waiters[i].release.get_future()](std::stop_token) mutable {
                                  const TaskHandle* own = handle.get();
                                  waiter.own.set_value(own->holds_calling_thread() && !other.holds_calling_thread());
                                  release.wait();
                                });
    ASSERT_TRUE(spawned.has_value());
    threads[i] = std::move(*spawned);
  }
  // Done only after both slots are filled. The threads touch `threads` only once they have this
  // address, so they cannot read a handle while it is being assigned.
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
    auto task = spawn_task(runtime.executor(), "task", [](TaskScope&) -> asio::awaitable<void> { co_return; });
    EXPECT_FALSE(task.holds_calling_thread());
    EXPECT_TRUE(task.wait_for(kBound));
  }

  const auto passed = std::chrono::steady_clock::now();
  for (const auto& thread : threads) EXPECT_FALSE(thread.wait_until(passed)) << "still waiting for its release";
  for (auto& waiter : waiters) waiter.release.set_value();
  for (const auto& thread : threads) EXPECT_TRUE(thread.wait_until(std::chrono::steady_clock::time_point::max()));
  // An empty handle has nothing to wait for, so even a deadline already passed gives true.
  EXPECT_TRUE(TaskHandle().wait_until(passed));
}

// The system lists a thread under its name, as top -H shows it: a long name by its first 15
// bytes, never by part of a character.
TEST(Task, AThreadIsListedByTheSystemUnderItsName) {
  struct Case {
    std::string name;
    std::string listed;
  };
  // "buffered audio delivery" is cut after 15 bytes, which keeps the space after "audio". The last
  // name has 14 plain bytes and a two-byte character, 16 in all; a cut at 15 would split that
  // character, so it is dropped whole and 14 bytes remain.
  const Case cases[] = {
      {"dacp browse", "dacp browse"},
      {"buffered audio delivery", "buffered audio "},
      {"fourteen bytes\xc3\xa9", "fourteen bytes"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> listed;
    auto thread = spawn_thread(c.name, [&listed](std::stop_token) {
      // The thread reads its own entry, so the entry surely exists while it is read; getline drops
      // the newline that ends it.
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

}  // namespace
}  // namespace ferrowind::exec

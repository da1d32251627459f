#pragma once

// A wake-up that other threads give one waiter: a notify ends the wait in progress, or is kept
// for the next wait when none is, and notifies in between count as one. A task waits on a
// TaskSignal, a thread that must block on a ThreadSignal; each wait ends at its deadline or at a
// notify, whichever comes first, and a notify that meets the deadline is taken by that wait or
// kept for the next one, never lost.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ferrowind::exec {

// Waited for by one task on its strand, notified from any thread. A wait is a timer of the
// waiting task's own, armed to the deadline; a notify posts that timer's cancel to the waiter's
// executor, all under the signal's mutex, which the wait takes before it goes on: so the post
// is done before the waiter's context can go, and a notify never outlives the wait it ends.
// Between waits the signal holds none of the runtime's executors.
class TaskSignal {
 public:
  TaskSignal();
  ~TaskSignal();
  TaskSignal(const TaskSignal&) = delete;
  TaskSignal& operator=(const TaskSignal&) = delete;

  void notify();
  // Takes a notify kept, without waiting.
  bool try_take();
  // True with a notify taken; false when the deadline came first (time_point::max() waits
  // without one) or the awaiting operation was cancelled with none kept.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // The same, timed by a timer of the waiting task's own on its strand, which a task that waits
  // on the signal pass after pass keeps for its life rather than have one made for each wait.
  // The timer is left unarmed.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline, asio::steady_timer& timer);

  struct Wait;

 private:
  asio::awaitable<bool> wait_with(std::chrono::steady_clock::time_point deadline, asio::steady_timer& timer);

  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<Wait> wait_;
};

// The same for a thread that must block: a wait returns at a notify or at its deadline. A
// notify is done with the signal before the wait it ends returns, so the waiter may destroy the
// signal at once. Several threads may wait; a notify is taken by one of them.
class ThreadSignal {
 public:
  ThreadSignal() = default;
  ThreadSignal(const ThreadSignal&) = delete;
  ThreadSignal& operator=(const ThreadSignal&) = delete;

  void notify();
  bool try_take();
  // True with a notify taken; false when the deadline came first (time_point::max() waits
  // without one).
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

}  // namespace ferrowind::exec

#pragma once

// The parties waiting for a condition that their owner guards with its own mutex: room or a
// packet in the media queue, the readiness report, a set of a session's end reason. Each is
// waited on from both sides, by coroutines on a runtime and by threads that block, so one list
// serves suspended asio operations and blocked threads alike. A stop is not waited for here: a
// thread waits on its stop token, a task on its scope (net/task.hpp).
//
// A wake-up is taken under the owner's mutex and given after it is released: a waiter woken
// while the waker still holds the mutex would only block on it again. Nothing is lost in
// between, since whoever waits is already on the list (or in the condition variable's wait)
// when the waker takes its wake-up, and whoever comes later tests its condition after the
// waker's change.

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace orbelune::airplay {

using SteadyClock = std::chrono::steady_clock;

enum class WaitResult : std::uint8_t { Woken, TimedOut, Cancelled };

class WakeList;

// The waiters one take_all found, to be woken once the owner's mutex is released. The owner of
// the list must outlive it; giving it on destruction means one that is forgotten still wakes.
class [[nodiscard]] Wake {
 public:
  struct Node;

  Wake() = default;
  Wake(Wake&& other) noexcept;
  Wake& operator=(Wake&& other) noexcept;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() { give(); }

  // Wakes what was taken, once; the caller holds no mutex the waiters take.
  void give();

 private:
  friend class WakeList;
  // Null when no thread was blocked.
  std::condition_variable* threads_ = nullptr;
  // The suspended coroutines, linked through their nodes.
  std::shared_ptr<Node> coroutines_;
};

class WakeList {
 public:
  WakeList();
  ~WakeList();
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // The caller holds the owner's mutex, and gives the result after releasing it: every party
  // waiting now then wakes and tests its condition again. Empty when none waits.
  Wake take_all();

  // Blocks until woken or the deadline; `lock` holds the owner's mutex and is held again on
  // return. A spurious wake-up reads as Woken, so callers test their condition in a loop.
  WaitResult wait_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline);

  // Suspends the calling coroutine until woken, the deadline or cancellation of the awaiting
  // operation. `ready` is tested under `owner` when the wait begins, so a wake-up given
  // between the caller's own test and the suspension is not lost. Takes `owner` itself: the
  // caller must not hold it.
  asio::awaitable<WaitResult> async_wait_until(std::mutex& owner, std::function<bool()> ready,
                                               SteadyClock::time_point deadline);

 private:
  using Node = Wake::Node;
  void remove(const std::shared_ptr<Node>& node);

  std::condition_variable cv_;
  // Both guarded by the owner's mutex: the threads blocked on `cv_`, and the suspended
  // coroutines linked through their nodes, the latest first.
  std::size_t threads_waiting_ = 0;
  std::shared_ptr<Node> coroutines_;
};

}  // namespace orbelune::airplay

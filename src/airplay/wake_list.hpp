#pragma once

// The parties waiting for a condition that their owner guards with its own mutex: room or a
// packet in the media queue, the readiness report, a set of a session's end reason. Each is
// waited on from both sides, by coroutines on a runtime and by threads that block, so one list
// serves suspended asio operations and blocked threads alike. A stop is not waited for here: a
// thread waits on its stop token, a task on its scope (net/task.hpp).

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orbelune::airplay {

using SteadyClock = std::chrono::steady_clock;

enum class WaitResult : std::uint8_t { Woken, TimedOut, Cancelled };

class WakeList {
 public:
  WakeList();
  ~WakeList();
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // The caller holds the owner's mutex. Every waiter wakes and tests its condition again.
  void wake_all();

  // Blocks until woken or the deadline; `lock` holds the owner's mutex and is held again on
  // return. A spurious wake-up reads as Woken, so callers test their condition in a loop.
  WaitResult wait_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline);

  // Suspends the calling coroutine until woken, the deadline or cancellation of the awaiting
  // operation. `ready` is tested under `owner` when the wait begins, so a wake-up given
  // between the caller's own test and the suspension is not lost. Takes `owner` itself: the
  // caller must not hold it.
  asio::awaitable<WaitResult> async_wait_until(std::mutex& owner, std::function<bool()> ready,
                                               SteadyClock::time_point deadline);

  struct Node;

 private:
  void remove(const std::shared_ptr<Node>& node);

  std::condition_variable cv_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace orbelune::airplay

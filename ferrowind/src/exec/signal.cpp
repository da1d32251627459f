#include "exec/signal.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace ferrowind::exec {

using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// The wait in progress, as a notify finds it. Shared with the cancel a notify posts, which may
// run after the wait has ended and its timer gone, and on another thread than the wait's when
// its executor is no strand: the mutex orders the cancel with the wait's arming and its end,
// and `armed` tells the cancel whether the timer is still this wait's.
struct TaskSignal::Wait {
  Wait(asio::any_io_executor ex, asio::steady_timer& t) : executor(std::move(ex)), timer(&t) {}
  asio::any_io_executor executor;
  asio::steady_timer* timer;
  std::mutex mutex;
  bool armed = true;
  // The cancel came, maybe before the timer was armed: the arming then ends the wait at once.
  bool cancelled = false;
  // A notify posts one cancel a wait.
  bool cancel_posted = false;
};

TaskSignal::TaskSignal() = default;

TaskSignal::~TaskSignal() = default;

void TaskSignal::notify() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  if (!wait_ || std::exchange(wait_->cancel_posted, true)) return;
  asio::post(wait_->executor, [wait = wait_] {
    std::lock_guard held(wait->mutex);
    wait->cancelled = true;
    if (wait->armed) wait->timer->cancel();
  });
}

bool TaskSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

asio::awaitable<bool> TaskSignal::wait_until(Clock::time_point deadline) {
  // A wait that ends at once makes no timer.
  if (try_take()) co_return true;
  if (deadline <= Clock::now()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_return co_await wait_with(deadline, timer);
}

asio::awaitable<bool> TaskSignal::wait_until(Clock::time_point deadline, asio::steady_timer& timer) {
  return wait_with(deadline, timer);
}

asio::awaitable<bool> TaskSignal::wait_with(Clock::time_point deadline, asio::steady_timer& timer) {
  if (try_take()) co_return true;
  if (deadline <= Clock::now()) co_return false;
  // (Awaited apart: g++ 12 mistranslates an await inside an initializer.)
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(executor, timer);
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(pending_, false)) co_return true;
    wait_ = wait;
  }
  // Also when the frame goes with its runtime, unresumed: no notify reaches the wait after it.
  struct Forget {
    TaskSignal& signal;
    Wait& wait;
    ~Forget() {
      {
        std::lock_guard lock(wait.mutex);
        wait.armed = false;
      }
      std::lock_guard lock(signal.mutex_);
      signal.wait_.reset();
    }
  };
  {
    const Forget forget{*this, *wait};
    // The timer's own wait, armed under the wait's mutex so that a cancel never meets it half
    // armed.
    co_await asio::async_initiate<decltype(kAsTuple), void(std::error_code)>(
        [&armed = *wait, deadline](auto handler) {
          std::lock_guard lock(armed.mutex);
          armed.timer->expires_at(armed.cancelled ? Clock::time_point::min() : deadline);
          armed.timer->async_wait(std::move(handler));
        },
        kAsTuple);
  }
  // Whatever ended the wait, a notify kept is taken: one that came as the deadline passed too.
  co_return try_take();
}

void ThreadSignal::notify() {
  // Under the mutex: the wait it ends cannot return, and let the signal go, before it is done.
  std::lock_guard lock(mutex_);
  pending_ = true;
  woken_.notify_all();
}

bool ThreadSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool ThreadSignal::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto given = [this] { return pending_; };
  if (deadline == Clock::time_point::max()) {
    woken_.wait(lock, given);
  } else if (!woken_.wait_until(lock, deadline, given)) {
    return false;
  }
  pending_ = false;
  return true;
}

bool ThreadSignal::wait_for(Clock::duration timeout) {
  const auto now = Clock::now();
  return wait_until(timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout);
}

}  // namespace ferrowind::exec

#include "airplay/wake_list.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace orbelune::airplay {

// One suspended wait. A wake-up, the deadline and cancellation race to complete it; the first
// takes the handler, so the coroutine resumes exactly once.
struct WakeList::Node {
  std::atomic<bool> done{false};
  std::move_only_function<void(WaitResult)> resume;

  void complete(WaitResult result) {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    auto fn = std::move(resume);
    fn(result);
  }
  // The runtime is going away without ever completing the wait: dropping the handler lets the
  // runtime destroy the coroutine frame and everything it holds.
  void abandon() {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    resume = nullptr;
  }
};

namespace {

class TimerHandler {
 public:
  explicit TimerHandler(std::shared_ptr<WakeList::Node> node) : node_(std::move(node)) {}
  TimerHandler(TimerHandler&&) noexcept = default;
  TimerHandler& operator=(TimerHandler&&) noexcept = default;
  ~TimerHandler() {
    if (node_) node_->abandon();
  }
  void operator()(std::error_code ec) {
    if (!ec) node_->complete(WaitResult::TimedOut);
  }

 private:
  std::shared_ptr<WakeList::Node> node_;
};

}  // namespace

WakeList::WakeList() = default;

WakeList::~WakeList() {
  for (auto& node : nodes_) node->complete(WaitResult::Cancelled);
}

void WakeList::wake_all() {
  cv_.notify_all();
  for (auto& node : nodes_) node->complete(WaitResult::Woken);
  nodes_.clear();
}

WaitResult WakeList::wait_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline) {
  return cv_.wait_until(lock, deadline) == std::cv_status::timeout ? WaitResult::TimedOut : WaitResult::Woken;
}

void WakeList::remove(const std::shared_ptr<Node>& node) {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it != nodes_.end()) nodes_.erase(it);
}

asio::awaitable<WaitResult> WakeList::async_wait_until(std::mutex& owner, std::function<bool()> ready,
                                                        SteadyClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  auto node = std::make_shared<Node>();

  auto initiate = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_executor = asio::get_associated_executor(handler, executor);
    // Never resumed inline: wakers call this with the owner's mutex held.
    node->resume = [h = std::move(handler), handler_executor](WaitResult result) mutable {
      asio::post(handler_executor, [h = std::move(h), result]() mutable { std::move(h)(result); });
    };
    // Everything is armed under the owner's mutex, so the resumed coroutine (which takes it
    // first) never meets a half-initiated wait.
    std::lock_guard lock(owner);
    if (ready()) {
      node->complete(WaitResult::Woken);
      return;
    }
    nodes_.push_back(node);
    if (slot.is_connected()) {
      slot.assign([n = node](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) n->complete(WaitResult::Cancelled);
      });
    }
    // Armed even without a deadline: if the runtime is destroyed first, the timer's handler is
    // what lets go of the coroutine.
    timer.async_wait(TimerHandler(node));
  };
  WaitResult result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitResult)>(initiate, asio::use_awaitable);

  {
    std::lock_guard lock(owner);
    remove(node);
  }
  timer.cancel();
  co_return result;
}

}  // namespace orbelune::airplay

#include "airplay/wake_list.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

namespace orbelune::airplay {

// One suspended wait. A wake-up, the deadline and cancellation race to complete it; the first
// takes the handler, so the coroutine resumes exactly once.
struct Wake::Node {
  std::atomic<bool> done{false};
  std::move_only_function<void(WaitResult)> resume;
  // The next waiter on the list, under the owner's mutex; once taken, the Wake's alone.
  std::shared_ptr<Node> next;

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

using Node = Wake::Node;

class TimerHandler {
 public:
  explicit TimerHandler(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  TimerHandler(TimerHandler&&) noexcept = default;
  TimerHandler& operator=(TimerHandler&&) noexcept = default;
  ~TimerHandler() {
    if (node_) node_->abandon();
  }
  void operator()(std::error_code ec) {
    if (!ec) node_->complete(WaitResult::TimedOut);
  }

 private:
  std::shared_ptr<Node> node_;
};

// Completes every node of a chain, unlinking as it goes so that a long chain is not let go of
// recursively.
void complete_chain(std::shared_ptr<Node> head, WaitResult result) {
  while (head) {
    auto next = std::move(head->next);
    head->complete(result);
    head = std::move(next);
  }
}

}  // namespace

// --- Wake ---

Wake::Wake(Wake&& other) noexcept
    : threads_(std::exchange(other.threads_, nullptr)), coroutines_(std::move(other.coroutines_)) {}

Wake& Wake::operator=(Wake&& other) noexcept {
  if (this != &other) {
    give();
    threads_ = std::exchange(other.threads_, nullptr);
    coroutines_ = std::move(other.coroutines_);
  }
  return *this;
}

void Wake::give() {
  if (auto* cv = std::exchange(threads_, nullptr)) cv->notify_all();
  if (!coroutines_) return;
  // The list holds the latest waiter first; they are woken in the order they began waiting.
  std::shared_ptr<Node> oldest_first;
  for (auto n = std::move(coroutines_); n;) {
    auto next = std::move(n->next);
    n->next = std::move(oldest_first);
    oldest_first = std::move(n);
    n = std::move(next);
  }
  complete_chain(std::move(oldest_first), WaitResult::Woken);
}

// --- WakeList ---

WakeList::WakeList() = default;

WakeList::~WakeList() { complete_chain(std::move(coroutines_), WaitResult::Cancelled); }

Wake WakeList::take_all() {
  Wake wake;
  if (threads_waiting_ > 0) wake.threads_ = &cv_;
  wake.coroutines_ = std::move(coroutines_);
  return wake;
}

WaitResult WakeList::wait_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline) {
  // Counted under the mutex, which the wait releases only once this thread is waiting: a waker
  // that sees no thread counted knows that none can miss its change.
  ++threads_waiting_;
  const auto status = cv_.wait_until(lock, deadline);
  --threads_waiting_;
  return status == std::cv_status::timeout ? WaitResult::TimedOut : WaitResult::Woken;
}

void WakeList::remove(const std::shared_ptr<Node>& node) {
  // A node already taken by a Wake is on no list any more, and found on none.
  for (std::shared_ptr<Node>* at = &coroutines_; *at; at = &(*at)->next) {
    if (*at == node) {
      *at = std::move(node->next);
      return;
    }
  }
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
    // Never resumed inline: the coroutine goes on on its own executor, not on the thread of
    // whoever wakes it, times it out or cancels it.
    node->resume = [h = std::move(handler), handler_executor](WaitResult result) mutable {
      asio::post(handler_executor, [h = std::move(h), result]() mutable { std::move(h)(result); });
    };
    // Everything is armed under the owner's mutex, so a waker (which takes the node under it)
    // and the resumed coroutine (which takes it first) never meet a half-initiated wait.
    std::lock_guard lock(owner);
    if (ready()) {
      node->complete(WaitResult::Woken);
      return;
    }
    node->next = std::move(coroutines_);
    coroutines_ = node;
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

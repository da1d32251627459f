#include "exec/task.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <optional>
#include <shared_mutex>

#include "util/log.hpp"

namespace ferrowind::exec {

namespace {
constexpr std::string_view kTarget = "ferrowind::net::task";
// (A signature of the error alone is ambiguous in asio 1.22's channel traits.)
using EndChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TaskScope

void TaskScope::on_stop(std::function<void()> action) {
  if (finished_) return;
  if (stopping_) {
    action();
    return;
  }
  actions_.push_back(std::move(action));
}

asio::awaitable<bool> TaskScope::sleep_for(std::chrono::steady_clock::duration duration) {
  if (stopping_) co_return false;
  timer_.expires_after(duration);
  co_await timer_.async_wait(use_tuple);
  co_return !stopping_;
}

void TaskScope::stop() {
  if (stopping_ || finished_) return;
  stopping_ = true;
  timer_.cancel();
  // Actions may register further ones; those run at once.
  auto actions = std::move(actions_);
  actions_.clear();
  for (auto& action : actions) action();
}

void TaskScope::finish() {
  finished_ = true;
  actions_.clear();
  timer_.cancel();
}

// ---------------------------------------------------------------------------------------------
// TaskState

namespace detail {

// Who waits for the end: threads on the condition, coroutines on a channel each.
struct TaskWaiters {
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool finished = false;
  std::vector<std::shared_ptr<EndChannel>> channels;
  std::atomic<bool> stop_requested{false};
};

TaskState::TaskState(std::string_view task_name) : name(task_name), waiters_(std::make_unique<TaskWaiters>()) {}

TaskState::~TaskState() = default;

void TaskState::request_stop() {
  if (waiters_->stop_requested.exchange(true)) return;
  stop_body();
}

CoroutineState::CoroutineState(const asio::any_io_executor& executor, std::string_view task_name)
    : TaskState(task_name), strand(asio::make_strand(executor)), scope(strand) {}

void CoroutineState::stop_body() {
  asio::post(strand, [self = std::static_pointer_cast<CoroutineState>(shared_from_this())] { self->scope.stop(); });
}

void CoroutineState::end_body(std::exception_ptr failure) {
  scope.finish();
  finish(failure);
}

void TaskState::finish(std::exception_ptr failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::warn(kTarget, "Task failed", log::kv("task", name), log::kv("error", e.what()));
    } catch (...) {
      log::warn(kTarget, "Task failed", log::kv("task", name));
    }
  }
  std::vector<std::shared_ptr<EndChannel>> channels;
  {
    std::lock_guard lock(waiters_->mutex);
    waiters_->finished = true;
    channels = std::move(waiters_->channels);
    waiters_->channels.clear();
  }
  waiters_->ended.notify_all();
  for (auto& channel : channels) channel->try_send(std::error_code{}, true);
}

bool TaskState::finished() const {
  std::lock_guard lock(waiters_->mutex);
  return waiters_->finished;
}

bool TaskState::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(waiters_->mutex);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    waiters_->ended.wait(lock, [this] { return waiters_->finished; });
    return true;
  }
  return waiters_->ended.wait_until(lock, deadline, [this] { return waiters_->finished; });
}

asio::awaitable<void> TaskState::wait() {
  auto keep = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<EndChannel>(executor, 1);
  bool finished_already = false;
  {
    std::lock_guard lock(waiters_->mutex);
    finished_already = waiters_->finished;
    if (!finished_already) waiters_->channels.push_back(channel);
  }
  if (finished_already) co_return;
  co_await channel->async_receive(use_tuple);
}

}  // namespace detail

namespace {

asio::awaitable<void> run_task(std::shared_ptr<detail::CoroutineState> state, TaskBody body) {
  std::exception_ptr failure;
  try {
    co_await body(state->scope);
  } catch (...) {
    failure = std::current_exception();
  }
  // What the body owns (sockets, sinks) goes before the task counts as finished, so that a
  // holder that saw it finish is not called by it again.
  body = nullptr;
  state->end_body(failure);
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& executor, std::string_view name, TaskBody body) {
  auto state = std::make_shared<detail::CoroutineState>(executor, name);
  asio::co_spawn(state->strand, run_task(state, std::move(body)), [](const std::exception_ptr&) {});
  return TaskHandle(std::move(state));
}

namespace {

// The name the system lists the calling thread under (top -H, /proc): it keeps 15 bytes, so a
// longer name is cut, before a character that would not fit whole.
void name_calling_thread(std::string_view name) {
  constexpr std::size_t kKept = 15;
  std::size_t end = std::min(name.size(), kKept);
  if (end < name.size()) {
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  char listed[kKept + 1] = {};
  name.copy(listed, end);
  ::pthread_setname_np(::pthread_self(), listed);
}

}  // namespace

std::expected<TaskHandle, std::error_code> spawn_thread(std::string_view name, ThreadBody body) {
  auto state = std::make_shared<detail::ThreadState>(name);
  // The thread refers to its state without holding it: the last holder joins the thread, which
  // it could not do on the thread itself.
  try {
    state->thread = std::jthread([self = state.get(), body = std::move(body)](std::stop_token stop) mutable {
      name_calling_thread(self->name);
      std::exception_ptr failure;
      try {
        body(std::move(stop));
      } catch (...) {
        failure = std::current_exception();
      }
      body = nullptr;
      self->finish(failure);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return TaskHandle(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// TaskSignal

namespace {

// Whether a context still takes resumptions, shared by every wait on it. Its shutdown closes
// the door; a notify resumes a wait only through an open door and keeps it open until its post
// has returned, since the coroutine it wakes may end the context at once on another thread.
struct WakeDoor {
  explicit WakeDoor(const asio::execution_context& of) : context(&of) {}
  // Whether the door is that of a context that is running: a door kept from an earlier wait
  // may be that of a context since gone, whose address a new one may have.
  bool opens(const asio::execution_context& of) {
    std::shared_lock lock(mutex);
    return open && context == &of;
  }
  std::shared_mutex mutex;
  bool open = true;
  const asio::execution_context* const context;
};

// The context's door. A service goes before those the context held when it was added, so the
// door closes while the strands and the scheduler a post touches are still there.
class WakeGate final : public asio::execution_context::service {
 public:
  using key_type = WakeGate;
  static inline asio::execution_context::id id;
  explicit WakeGate(asio::execution_context& context)
      : service(context), door_(std::make_shared<WakeDoor>(context)) {}
  const std::shared_ptr<WakeDoor>& door() const { return door_; }

 private:
  void shutdown() override {
    std::unique_lock lock(door_->mutex);
    door_->open = false;
  }
  std::shared_ptr<WakeDoor> door_;
};

// One suspended wait for a signal. A notify, the deadline and a cancellation race to complete
// it; the first takes the handler, so the coroutine resumes exactly once, on its own executor.
class SignalWaiter {
 public:
  explicit SignalWaiter(std::shared_ptr<WakeDoor> door) : door_(std::move(door)) {}
  virtual ~SignalWaiter() = default;
  // From a notify or a cancellation, on any thread: the coroutine is posted to its executor.
  void complete() {
    std::shared_lock lock(door_->mutex);
    // A context that goes drops the wait with its timer.
    if (!door_->open) return;
    if (!done_.exchange(true, std::memory_order_acq_rel)) resume();
  }
  // From the deadline's handler, which runs on the coroutine's own executor: it goes on there at
  // once, where a post would take the scheduler a round (and a poll of the reactor) more. No
  // door is needed, since a context that runs a handler is not going; none may be held either,
  // since the coroutine that goes on may end the context there and then.
  void complete_here() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) resume_here();
  }
  // The runtime goes without ever completing the wait: dropping the handler lets it destroy the
  // coroutine's frame and everything the frame holds.
  void abandon() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) drop();
  }

 private:
  virtual void resume() = 0;
  virtual void resume_here() = 0;
  virtual void drop() = 0;
  std::shared_ptr<WakeDoor> door_;
  std::atomic<bool> done_{false};
};

// The door of the executor's context, its gate added by the first wait there.
std::shared_ptr<WakeDoor> wake_door(const asio::any_io_executor& executor, asio::execution_context& context) {
  if (!asio::has_service<WakeGate>(context)) {
    // The strands' service first, also for a wait on no strand, so that it goes after the gate.
    [[maybe_unused]] const auto strand = asio::make_strand(executor);
  }
  return asio::use_service<WakeGate>(context).door();
}

template <class Handler>
class HandlerWaiter final : public SignalWaiter {
 public:
  HandlerWaiter(std::shared_ptr<WakeDoor> door, Handler handler)
      : SignalWaiter(std::move(door)), handler_(std::move(handler)) {}

 private:
  // Posted: the coroutine goes on on its executor, not on the notifier's thread.
  void resume() override {
    asio::post(std::move(*handler_));
    handler_.reset();
  }
  // On the coroutine's executor already, it goes on in this call (posted, should a caller's
  // timer be on another).
  void resume_here() override {
    auto handler = std::move(*handler_);
    handler_.reset();
    asio::dispatch(std::move(handler));
  }
  void drop() override { handler_.reset(); }
  std::optional<Handler> handler_;
};

// Times the wait out; let go of unrun (its runtime destroyed), it abandons the wait.
class DeadlineHandler {
 public:
  explicit DeadlineHandler(std::shared_ptr<SignalWaiter> waiter) : waiter_(std::move(waiter)) {}
  DeadlineHandler(DeadlineHandler&&) noexcept = default;
  DeadlineHandler& operator=(DeadlineHandler&&) noexcept = default;
  ~DeadlineHandler() {
    if (waiter_) waiter_->abandon();
  }
  void operator()(std::error_code ec) {
    if (!ec) waiter_->complete_here();
  }

 private:
  std::shared_ptr<SignalWaiter> waiter_;
};

}  // namespace

struct TaskSignal::State {
  std::mutex mutex;
  // A notify given and not yet taken: what a wait answers, whatever woke it.
  bool pending = false;
  // The wait in progress.
  std::shared_ptr<SignalWaiter> waiter;
  // The door of the context of the latest wait, kept for the next one (a signal is waited for
  // on one strand), which spares it a search of the context's services.
  std::shared_ptr<WakeDoor> door;
};

TaskSignal::TaskSignal() : state_(std::make_unique<State>()) {}

TaskSignal::~TaskSignal() = default;

void TaskSignal::notify() {
  std::shared_ptr<SignalWaiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
    waiter = state_->waiter;
  }
  // Outside the lock, which the woken wait takes first.
  if (waiter) waiter->complete();
}

asio::awaitable<bool> TaskSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  return wait_with(deadline, nullptr);
}

asio::awaitable<bool> TaskSignal::wait_until(std::chrono::steady_clock::time_point deadline,
                                             asio::steady_timer& timer) {
  return wait_with(deadline, &timer);
}

asio::awaitable<bool> TaskSignal::wait_with(std::chrono::steady_clock::time_point deadline, asio::steady_timer* given) {
  {
    std::lock_guard lock(state_->mutex);
    if (std::exchange(state_->pending, false)) co_return true;
  }
  if (deadline <= std::chrono::steady_clock::now()) co_return false;
  State& state = *state_;
  const auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  if (!state.door || !state.door->opens(context)) state.door = wake_door(executor, context);
  const auto door = state.door;
  std::optional<asio::steady_timer> own;
  asio::steady_timer& timer = given ? *given : own.emplace(executor);
  // Also when the frame is destroyed with its runtime, unresumed.
  struct Forget {
    State& state;
    ~Forget() {
      std::lock_guard lock(state.mutex);
      state.waiter.reset();
    }
  } forget{state};
  auto initiate = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(door, std::move(handler));
    // Armed under the mutex, which the resumed coroutine takes before it touches the timer: a
    // notify on another thread never meets a half-armed wait.
    std::lock_guard lock(state.mutex);
    if (state.pending) {
      waiter->complete();
      return;
    }
    state.waiter = waiter;
    if (slot.is_connected()) {
      slot.assign([waiter](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) waiter->complete();
      });
    }
    // Armed without a deadline too: if the runtime goes first, its handler lets the frame go.
    timer.expires_at(deadline);
    timer.async_wait(DeadlineHandler(waiter));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  bool taken = false;
  {
    std::lock_guard lock(state.mutex);
    state.waiter.reset();
    taken = std::exchange(state.pending, false);
  }
  // A timer of the wait's own is cancelled as it goes; the caller's, when a notify came first.
  if (given && std::chrono::steady_clock::now() < deadline) timer.cancel();
  co_return taken;
}

// ---------------------------------------------------------------------------------------------
// TaskHandle

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { reset(); }

void TaskHandle::stop() {
  if (state_) state_->request_stop();
}

void TaskHandle::reset() {
  stop();
  state_.reset();
}

bool TaskHandle::finished() const { return !state_ || state_->finished(); }

asio::awaitable<void> TaskHandle::wait() const {
  auto state = state_;
  if (state) co_await state->wait();
}

bool TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
  return !state_ || state_->wait_until(std::chrono::steady_clock::now() + timeout);
}

bool TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
  return !state_ || state_->wait_until(deadline);
}

bool TaskHandle::holds_calling_thread() const { return state_ && state_->runs_calling_thread(); }

// ---------------------------------------------------------------------------------------------
// TaskGroup

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::add(TaskHandle task) {
  if (!task.holds_task()) return;
  std::lock_guard lock(mutex_);
  if (stopped_) task.stop();
  std::erase_if(tasks_, [](const TaskHandle& held) { return held.finished(); });
  tasks_.push_back(std::move(task));
}

void TaskGroup::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& task : tasks_) task.stop();
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t TaskGroup::running() const { return unfinished().size(); }

std::vector<std::shared_ptr<detail::TaskState>> TaskGroup::unfinished() const {
  std::vector<std::shared_ptr<detail::TaskState>> out;
  std::lock_guard lock(mutex_);
  for (const auto& task : tasks_) {
    if (!task.finished()) out.push_back(task.state_);
  }
  return out;
}

asio::awaitable<void> TaskGroup::wait() {
  // Each round waits for what was unfinished at its start; tasks added meanwhile come next.
  for (;;) {
    const auto pending = unfinished();
    if (pending.empty()) co_return;
    for (const auto& state : pending) co_await state->wait();
  }
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto pending = unfinished();
    if (pending.empty()) return true;
    for (const auto& state : pending) {
      if (!state->wait_until(deadline)) return false;
    }
  }
}

}  // namespace ferrowind::exec

#include "exec/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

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

// Who waits for the end: threads on the signal, coroutines on a channel each.
struct TaskWaiters {
  mutable std::mutex mutex;
  ThreadSignal ended;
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
  waiters_->ended.notify();
  for (auto& channel : channels) channel->try_send(std::error_code{}, true);
}

bool TaskState::finished() const {
  std::lock_guard lock(waiters_->mutex);
  return waiters_->finished;
}

bool TaskState::wait_until(std::chrono::steady_clock::time_point deadline) const {
  while (!finished()) {
    if (!waiters_->ended.wait_until(deadline)) return finished();
  }
  // The one wake-up goes on to the other threads that wait for the same end.
  waiters_->ended.notify();
  return true;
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

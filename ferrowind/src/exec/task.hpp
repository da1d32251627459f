#pragma once

// How every task and every thread is started, held and ended: the receiver's, and those of the
// program built around it, which hold theirs by the same handles.
//
// A task is started with spawn_task on a strand of its own, a thread with spawn_thread; either
// is held by a TaskHandle, or by a TaskGroup that holds many. Stopping or dropping the holder
// ends the task or thread at its next wait; a holder can await the end (TaskHandle::wait from a
// coroutine, wait_for from a thread outside the runtime). Nothing is started detached: what a
// holder lets go of is stopped, and a thread let go of is also joined.
//
// A stop never races a read: the body tells its TaskScope how to close or cancel its own
// sockets and timers, and a stop runs those actions on the task's strand. The pending wait
// then completes with an error, the body sees scope.stopping() and returns. Do not wait on
// "the first of two" (asio's `||` operator on a read and a timer): the loser is cancelled
// even when it has already received bytes, and they are lost. Use scope.sleep_for for pauses
// and keep each read as the only wait of its loop; a deadline on the reads is a DeadlineWatch
// (exec/deadline_watch.hpp) that runs beside them (`co_await (reads() && watch.run(next_wake))`),
// cancels the read it finds overdue and keeps its expiry for the reads that follow.
//
// A stream started by a route handler, ending with its control connection:
//
//   session.streams.add(exec::spawn_task(session.executor, "mirroring",
//       [listener = std::move(listener)](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
//         scope.close_on_stop(listener);
//         auto [ec, socket] = co_await listener.async_accept(exec::use_tuple);
//         if (ec || scope.stopping()) co_return;
//         scope.close_on_stop(socket);
//         for (;;) {
//           auto [read_ec, n] = co_await socket.async_read_some(buffer, exec::use_tuple);
//           if (read_ec || scope.stopping()) co_return;
//           ...
//         }
//       }));
//
// The callable is kept alive by the task until the body returns, so its captures may own the
// task's sockets. Actions given to the scope may refer to anything that lives until the body
// returns: they never run afterwards. A task that needs a handle of its own (a stream that a
// later request stops) keeps the TaskHandle and adds nothing to the group.
//
// What waits is a coroutine, and it waits with one family of tools: a TaskSignal
// (exec/signal.hpp) for a wake-up that other threads give it, an asio channel
// (asio/experimental/concurrent_channel.hpp) for the values they hand it, a timer (or
// scope.sleep_for) for time, and TaskHandle::wait or TaskGroup::wait for the end of other tasks.
// A thread outside the runtime that must block waits for the end of tasks and threads (wait_for,
// wait_until) or on a ThreadSignal, never on an I/O context made for the purpose. Who starts a
// thread, and who joins it, is exec/threads.hpp's.
//
// A thread's body is given the std::stop_token of its std::jthread, which the holder's stop
// requests. The token is what ends the body, which keeps no stop flag of its own. A body waits
// on nothing of its own: it runs an I/O context, or drives a task on one, and carries the stop
// into it with a std::stop_callback held for as long as it runs (a callback may stop the
// context, a task, or end the session it serves):
//
//        const std::stop_callback halt(stop, [&io] { io.stop(); });
//        io.run();
//
// The last holder of a thread joins it, which it cannot do on that thread itself
// (holds_calling_thread tells). An owner let go of there, or one whose wait for its threads is
// bounded (wait_until, one deadline for them all), hands the handles on to an owner that
// outlives it and lets them go once they have ended.
//
// Release every holder before the runtime the tasks run on is destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "exec/signal.hpp"

namespace ferrowind::exec {

// Completion token that gives (error_code, result...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using TaskStrand = asio::strand<asio::any_io_executor>;

namespace detail {
struct CoroutineState;
}

class TaskScope;
// What a task runs: a callable, which may own what it captures, returning the body's awaitable.
using TaskBody = std::move_only_function<asio::awaitable<void>(TaskScope&)>;
// What a thread runs: the stop token is its holder's stop.
using ThreadBody = std::move_only_function<void(std::stop_token)>;

// A task's own view of its stop. Used only on the task's strand, where its body runs.
class TaskScope {
 public:
  explicit TaskScope(const TaskStrand& strand) : timer_(strand) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  bool stopping() const { return stopping_; }
  // Stops the task from its own body, as a holder would: the actions run now.
  void stop();

  // Runs on the strand when the task is stopped; at once when it already is.
  void on_stop(std::function<void()> action);

  // Closes a socket or acceptor at the stop, which ends the wait it is in.
  template <class Closable>
  void close_on_stop(Closable& io) {
    on_stop([&io] {
      std::error_code ignored;
      io.close(ignored);
    });
  }

  // Cancels a timer at the stop.
  template <class Timer>
  void cancel_on_stop(Timer& timer) {
    on_stop([&timer] { timer.cancel(); });
  }

  // Waits the duration; false when the task was stopped before or during the wait.
  asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

 private:
  friend struct detail::CoroutineState;
  void finish();

  asio::steady_timer timer_;
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<std::function<void()>> actions_;
};

namespace detail {

struct TaskWaiters;

// What the holders of one task or thread share: its stop and its end.
struct TaskState : std::enable_shared_from_this<TaskState> {
  explicit TaskState(std::string_view task_name);
  virtual ~TaskState();

  // Asks the body to stop, once, from any thread.
  void request_stop();
  // After the body has returned.
  void finish(std::exception_ptr failure);
  bool finished() const;
  // Blocks until the task has finished or the deadline has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  asio::awaitable<void> wait();
  // For a thread, when the caller is that thread.
  virtual bool runs_calling_thread() const { return false; }

  std::string name;

 private:
  virtual void stop_body() = 0;
  std::unique_ptr<TaskWaiters> waiters_;
};

// A coroutine on its strand; its stop runs the scope's actions there.
struct CoroutineState final : TaskState {
  CoroutineState(const asio::any_io_executor& executor, std::string_view task_name);
  void stop_body() override;
  // On the strand, after the body has returned: the scope's actions go first.
  void end_body(std::exception_ptr failure);

  TaskStrand strand;
  TaskScope scope;
};

// A thread, joined when the last holder lets it go.
struct ThreadState final : TaskState {
  using TaskState::TaskState;
  void stop_body() override { thread.request_stop(); }
  bool runs_calling_thread() const override { return thread.get_id() == std::this_thread::get_id(); }

  std::jthread thread;
};

}  // namespace detail

// Holds one task or thread: stopping it or dropping it ends the task at its next wait. Dropping
// the last holder of a thread also waits for the thread to end (it is joined), so a thread is
// let go of only where its end may be waited for.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  // Stops the task held before.
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  // Asks the task to end; the handle still holds it, so it can be awaited. From any thread.
  void stop();
  // Stops the task and lets it go.
  void reset();
  bool holds_task() const { return state_ != nullptr; }
  // True for an empty handle.
  bool finished() const;
  // Completes when the task has finished (at once for an empty handle).
  asio::awaitable<void> wait() const;
  // From a thread that does not run the task's runtime: false when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  // The same to a deadline, which waits for several handles may share; time_point::max() waits
  // without one.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // True when the handle holds a thread and the caller is that thread, where the last holder
  // must not let it go: dropping it would join the thread on itself.
  bool holds_calling_thread() const;

 private:
  friend class TaskGroup;
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, std::string_view name, TaskBody body);
  friend std::expected<TaskHandle, std::error_code> spawn_thread(std::string_view name, ThreadBody body);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body(scope)` on a new strand of the executor. The name appears in the log when the
// body fails with an exception.
[[nodiscard]] TaskHandle spawn_task(const asio::any_io_executor& executor, std::string_view name, TaskBody body);

// Starts `body(stop_token)` on a new std::jthread; the error when the system refuses a thread.
// The system lists the thread under the name (its first 15 bytes), and the name appears in the
// log when the body fails with an exception.
[[nodiscard]] std::expected<TaskHandle, std::error_code> spawn_thread(std::string_view name, ThreadBody body);

// Tasks and threads that end together: the tasks of a running server, or what one control
// connection started that ends with it (its end signal). Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops every task still held.
  ~TaskGroup();

  // Holds the task until it finishes or the group stops; once the group has stopped, the
  // task is stopped at once, so a task started while its owner ends does not outlive it.
  void add(TaskHandle task);
  // Stops every task held and every task added later. From any thread.
  void stop();
  bool stopped() const;
  // Tasks held that have not finished.
  std::size_t running() const;
  // Completes when every task held (including those added meanwhile) has finished.
  asio::awaitable<void> wait();
  // From a thread that does not run the tasks' runtime: false when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  std::vector<std::shared_ptr<detail::TaskState>> unfinished() const;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<TaskHandle> tasks_;
};

}  // namespace ferrowind::exec

// The threads' owners: the sets, the runtimes, and the process's owner of threads that outlived theirs.
#include "exec/threads.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <utility>

namespace ferrowind::exec {

using Clock = std::chrono::steady_clock;
using ferrowind::exec::TaskHandle;

namespace {

// How long the process's end waits for threads that were asked to stop.
constexpr std::chrono::seconds kProcessEndGrace{5};

// The process's owner. Its destructor runs among the statics at std::exit: each thread left is
// asked to stop and waited for. One that does not end in time cannot be joined without hanging
// the exit and must not run on while the statics go, so the process then ends at once.
class ProcessThreads {
 public:
  ~ProcessThreads() {
    const auto deadline = Clock::now() + kProcessEndGrace;
    // The exit's own thread, when it is one of these: it cannot be joined.
    std::vector<TaskHandle> calling;
    // A thread that ends meanwhile may hand on threads of its own: they come in the next round.
    for (;;) {
      std::vector<TaskHandle> left;
      {
        std::lock_guard lock(mutex_);
        left = std::exchange(threads_, {});
      }
      if (left.empty()) break;
      for (auto& thread : left) thread.stop();
      for (auto& thread : left) {
        if (thread.holds_calling_thread()) {
          calling.push_back(std::move(thread));
        } else if (!thread.wait_until(deadline)) {
          std::_Exit(EXIT_FAILURE);
        }
      }
      // Joins the threads, which have ended.
      left.clear();
    }
    if (!calling.empty()) std::_Exit(EXIT_FAILURE);
  }

  void keep(TaskHandle thread) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const TaskHandle& held) { return !held.holds_calling_thread() && held.finished(); });
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<TaskHandle> threads_;
};

ProcessThreads& process_threads() {
  static ProcessThreads threads;
  return threads;
}

// The name a thread is listed and its failure logged under.
constexpr std::string_view kProcessThread = "process thread";

}  // namespace

bool start_process_thread(OwnedThreads::Body body) {
  auto thread = ferrowind::exec::spawn_thread(kProcessThread, std::move(body));
  if (!thread) return false;
  process_threads().keep(std::move(*thread));
  return true;
}

OwnedThreads::OwnedThreads() = default;

OwnedThreads::~OwnedThreads() { stop_and_wait(); }

bool OwnedThreads::start(Body body, std::string_view name) {
  std::lock_guard threads_lock(threads_mutex_);
  collect_ended();
  auto thread = ferrowind::exec::spawn_thread(name, std::move(body));
  if (!thread) return false;
  threads_.push_back(std::move(*thread));
  return true;
}

bool OwnedThreads::stop_and_wait(Clock::duration bound) {
  std::lock_guard threads_lock(threads_mutex_);
  for (auto& thread : threads_) thread.stop();
  const auto deadline = bound == kForever ? Clock::time_point::max() : Clock::now() + bound;
  bool in_time = true;
  for (auto& thread : threads_) {
    // The calling thread cannot end while it waits here: it does not count.
    if (thread.holds_calling_thread()) {
      process_threads().keep(std::move(thread));
    } else if (!thread.wait_until(deadline)) {
      in_time = false;
      process_threads().keep(std::move(thread));
    }
  }
  // Joins the threads that ended in time; those handed on are empty here.
  threads_.clear();
  return in_time;
}

void OwnedThreads::collect_ended() {
  std::erase_if(threads_, [](const TaskHandle& held) { return held.finished(); });
}

// ---------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Core {
  // First, so that it goes after the context and every task on it.
  std::shared_ptr<const void> hold;
  std::function<void(std::exception_ptr)> on_failure;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

namespace {

void serve(Runtime::Core& core) {
  for (;;) {
    try {
      core.io.run();
      return;
    } catch (...) {
      // A task that failed takes only itself down; the others go on.
      if (!core.on_failure) throw;
      core.on_failure(std::current_exception());
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime(new Runtime);
  try {
    runtime->shutdown_grace_ = options.shutdown_grace;
    runtime->core_ = std::make_shared<Core>();
    runtime->core_->hold = std::move(options.hold);
    runtime->core_->on_failure = std::move(options.on_failure);
    for (unsigned i = 0; i < options.threads; ++i) {
      // Each thread owns a handle of the core: a thread that outlives the shutdown's wait
      // still runs on a live context, and the last one out destroys it.
      const bool started = runtime->threads_.start(
          [core = runtime->core_](std::stop_token stop) {
            const std::stop_callback halt(stop, [&core] { core->io.stop(); });
            serve(*core);
          },
          options.thread_name);
      // The destructor stops the threads already started.
      if (!started) return std::unexpected("the system refused a " + std::string(options.what) + " thread");
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(shutdown_grace_); }

asio::any_io_executor Runtime::executor() const { return core_->io.get_executor(); }

bool Runtime::shutdown(std::chrono::steady_clock::duration grace) {
  if (!core_) return true;
  // Their stop stops the context.
  const bool all_finished = threads_.stop_and_wait(grace);
  // With every thread joined this is the last handle: the context goes now, and with it every
  // task frame still on it (sinks, queue senders, sockets). Otherwise the last late thread
  // destroys it when it finishes.
  core_.reset();
  return all_finished;
}

}  // namespace ferrowind::exec

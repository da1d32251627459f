// The application's thread owner and the process's owner of threads that outlived theirs.
#include "exec/threads.hpp"

#include <cstdlib>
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

}  // namespace ferrowind::exec

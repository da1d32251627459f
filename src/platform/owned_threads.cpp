// The application's thread owner and the process's owner of threads that outlived theirs.
#include "platform/owned_threads.hpp"

#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace orbelune::platform {

using Clock = std::chrono::steady_clock;

// A thread's end, announced by its body once it has returned and its captures are gone; whoever
// holds the thread waits for this before it joins, so a bounded wait never blocks in the join.
struct OwnedThreads::End {
  void announce() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  bool reached() const {
    std::lock_guard lock(mutex);
    return ended;
  }
  // True when the thread has ended by the deadline (time_point::max() waits without one).
  bool wait_until(Clock::time_point deadline) const {
    std::unique_lock lock(mutex);
    if (deadline == Clock::time_point::max()) {
      changed.wait(lock, [this] { return ended; });
      return true;
    }
    return changed.wait_until(lock, deadline, [this] { return ended; });
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool ended = false;
};

struct OwnedThreads::Entry {
  std::jthread thread;
  std::shared_ptr<End> end;

  bool is_calling_thread() const { return thread.get_id() == std::this_thread::get_id(); }
};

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
    std::vector<OwnedThreads::Entry> calling;
    // A thread that ends meanwhile may hand on threads of its own: they come in the next round.
    for (;;) {
      std::vector<OwnedThreads::Entry> left;
      {
        std::lock_guard lock(mutex_);
        left = std::exchange(entries_, {});
      }
      if (left.empty()) break;
      for (auto& e : left) e.thread.request_stop();
      for (auto& e : left) {
        if (e.is_calling_thread()) {
          calling.push_back(std::move(e));
          continue;
        }
        if (!e.end->wait_until(deadline)) std::_Exit(EXIT_FAILURE);
        e.thread.join();
      }
    }
    if (!calling.empty()) std::_Exit(EXIT_FAILURE);
  }

  void keep(OwnedThreads::Entry entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](OwnedThreads::Entry& e) {
      if (e.is_calling_thread() || !e.end->reached()) return false;
      e.thread.join();
      return true;
    });
    entries_.push_back(std::move(entry));
  }

 private:
  std::mutex mutex_;
  std::vector<OwnedThreads::Entry> entries_;
};

ProcessThreads& process_threads() {
  static ProcessThreads threads;
  return threads;
}

// A thread running the body, which announces its end once the body and its captures are gone.
OwnedThreads::Entry start_entry(OwnedThreads::Body body) {
  auto end = std::make_shared<OwnedThreads::End>();
  std::jthread thread([end, body = std::move(body)](std::stop_token stop) mutable {
    body(std::move(stop));
    body = nullptr;
    end->announce();
  });
  return {std::move(thread), std::move(end)};
}

}  // namespace

bool start_process_thread(OwnedThreads::Body body) {
  try {
    process_threads().keep(start_entry(std::move(body)));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

OwnedThreads::OwnedThreads() = default;

OwnedThreads::~OwnedThreads() { stop_and_wait(); }

bool OwnedThreads::start(Body body) {
  std::lock_guard entries_lock(entries_mutex_);
  collect_ended();
  try {
    entries_.push_back(start_entry(std::move(body)));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool OwnedThreads::stop_and_wait(Clock::duration bound) {
  std::lock_guard entries_lock(entries_mutex_);
  for (auto& e : entries_) e.thread.request_stop();
  const auto deadline = bound == kForever ? Clock::time_point::max() : Clock::now() + bound;
  bool in_time = true;
  for (auto& e : entries_) {
    // The calling thread cannot end while it waits here: it does not count.
    if (e.is_calling_thread()) {
      process_threads().keep(std::move(e));
    } else if (e.end->wait_until(deadline)) {
      e.thread.join();
    } else {
      in_time = false;
      process_threads().keep(std::move(e));
    }
  }
  entries_.clear();
  return in_time;
}

void OwnedThreads::collect_ended() {
  std::erase_if(entries_, [](Entry& e) {
    if (!e.end->reached()) return false;
    e.thread.join();
    return true;
  });
}

}  // namespace orbelune::platform

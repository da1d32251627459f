// The application's thread owner and the process's owner of threads that outlived theirs.
#include "platform/owned_threads.hpp"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace orbelune::platform {

struct OwnedThreads::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
};

struct OwnedThreads::Entry {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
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
    std::unique_lock lock(mutex_);
    for (auto& e : entries_) e.thread.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + kProcessEndGrace;
    for (auto& e : entries_) {
      while (!e.done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
      }
      if (!e.done->load(std::memory_order_acquire) || e.thread.get_id() == std::this_thread::get_id())
        std::_Exit(EXIT_FAILURE);
      e.thread.join();
    }
  }

  void keep(OwnedThreads::Entry entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](OwnedThreads::Entry& e) {
      if (!e.done->load(std::memory_order_acquire) || e.thread.get_id() == std::this_thread::get_id()) return false;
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

}  // namespace

bool start_process_thread(OwnedThreads::Body body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([done, body = std::move(body)](std::stop_token token) mutable {
      body(std::move(token));
      body = nullptr;
      done->store(true, std::memory_order_release);
    });
    process_threads().keep({std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

OwnedThreads::OwnedThreads() : state_(std::make_shared<State>()) {}

OwnedThreads::~OwnedThreads() { stop_and_wait(); }

bool OwnedThreads::start(Body body) {
  std::lock_guard entries_lock(entries_mutex_);
  collect_ended();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([state = state_, done, body = std::move(body)](std::stop_token token) mutable {
      body(std::move(token));
      // The body's captures go before the thread counts as ended.
      body = nullptr;
      std::lock_guard lock(state->mutex);
      done->store(true, std::memory_order_release);
      state->ended.notify_all();
    });
    entries_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool OwnedThreads::stop_and_wait(std::chrono::steady_clock::duration bound) {
  std::lock_guard entries_lock(entries_mutex_);
  for (auto& e : entries_) e.thread.request_stop();
  const auto self = std::this_thread::get_id();
  bool in_time = true;
  {
    std::unique_lock lock(state_->mutex);
    // Only this set's own threads count, and never the calling one, which cannot end while it
    // waits here.
    auto all_ended = [&] {
      for (const auto& e : entries_)
        if (e.thread.get_id() != self && !e.done->load(std::memory_order_acquire)) return false;
      return true;
    };
    if (bound == kForever)
      state_->ended.wait(lock, all_ended);
    else
      in_time = state_->ended.wait_for(lock, bound, all_ended);
  }
  for (auto& e : entries_) {
    if (e.thread.get_id() != self && e.done->load(std::memory_order_acquire))
      e.thread.join();
    else
      process_threads().keep(std::move(e));
  }
  entries_.clear();
  return in_time;
}

void OwnedThreads::collect_ended() {
  std::erase_if(entries_, [](Entry& e) {
    if (!e.done->load(std::memory_order_acquire)) return false;
    e.thread.join();
    return true;
  });
}

}  // namespace orbelune::platform

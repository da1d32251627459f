#pragma once
// How the application owns its threads: every one has an owner that stops it and waits for it.
// This is the one place the form is written down.
//
// A thread is a std::jthread started through an OwnedThreads set, and its body takes that
// thread's std::stop_token. The owner stops it by a request on the token (stop_and_wait, or the
// set's end) and then joins it. The token is what ends the body; it keeps no stop flag of its own:
//
//  - A body that waits for something waits on a std::condition_variable_any with the token, so
//    the stop ends the wait as the awaited change would:
//
//        std::unique_lock lock(mutex);
//        if (!changed.wait_for(lock, stop, delay, [&] { return due; })) return;  // stopped, or time ran out
//
//  - A body that runs something else carries the stop into it with a std::stop_callback held for
//    as long as it runs: the I/O context it runs, the task it drives, the session it serves.
//
//        const std::stop_callback halt(stop, [&io] { io.stop(); });
//        io.run();
//
// Coroutines are tasks of ferrowind's task model (net/task.hpp), held by a TaskHandle or a
// TaskGroup; a stop callback on a thread's token may stop one. Nothing is spawned detached.
//
// Two owners cannot wait where they stand: one let go on the very thread it owns (a thread
// cannot join itself), and one whose wait is bounded (a receiver thread still busy when the
// exit's grace runs out). Both hand the thread on to the process's own owner, which joins it
// once it has ended and, at the process's end (std::exit runs its destructor), asks whatever is
// left to stop and waits for it, so no thread still runs while the statics go. A thread that
// runs an I/O context holds the context itself, so one handed on never runs on freed state.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace orbelune::platform {

class OwnedThreads {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;
  static constexpr auto kForever = std::chrono::steady_clock::duration::max();

  OwnedThreads();
  // Stops every thread and waits for it (see stop_and_wait).
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs the body on a new thread of the set; false when the system refuses the thread.
  bool start(Body body);
  // Asks every thread to stop and waits up to `bound` for all of them. The calling thread, if it
  // is one of the set, and any thread still running at the end of the wait go to the process's
  // owner. True when every other thread ended in time.
  bool stop_and_wait(std::chrono::steady_clock::duration bound = kForever);

  struct End;
  struct Entry;

 private:
  // Joins the threads that have ended, so a long-lived set does not pile them up. Caller holds
  // entries_mutex_.
  void collect_ended();

  // Starts may come from several threads at once; a thread of the set must not start another
  // while the set is being stopped.
  std::mutex entries_mutex_;
  std::vector<Entry> entries_;
};

// Runs the body on a thread the process owns, for work bound to no object's lifetime (the
// splash screen's fallback): it is asked to stop at the process's end. False when the system
// refuses the thread.
bool start_process_thread(OwnedThreads::Body body);

}  // namespace orbelune::platform

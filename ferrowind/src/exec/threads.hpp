#pragma once
// How the application owns its threads. A thread has the form of exec/task.hpp, which
// is where that form is written down: it is started with exec::spawn_thread, its body takes its
// std::jthread's std::stop_token, and its TaskHandle is held here. What this adds:
//
//  - OwnedThreads, a set whose stop asks every thread to stop and waits for all of them under
//    one bound;
//  - the process's own owner, for the two owners that cannot wait where they stand: one let go
//    on the very thread it owns (a thread cannot join itself), and one whose wait is bounded (a
//    receiver thread still busy when the exit's grace runs out). Both hand the thread on to the
//    process's owner, which lets it go once it has ended and, at the process's end (std::exit
//    runs its destructor), asks whatever is left to stop and waits for it, so no thread still
//    runs while the statics go. A thread that runs an I/O context holds the context itself, so
//    one handed on never runs on freed state;
//  - start_process_thread, for a thread that only the process's owner holds.
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "exec/task.hpp"

namespace ferrowind::exec {

class OwnedThreads {
 public:
  using Body = ferrowind::exec::ThreadBody;
  static constexpr auto kForever = std::chrono::steady_clock::duration::max();

  OwnedThreads();
  // Stops every thread and waits for it (see stop_and_wait).
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs the body on a new thread of the set, which the system lists under `name`; false when
  // the system refuses the thread.
  bool start(Body body, std::string_view name = "owned thread");
  // Asks every thread to stop and waits up to `bound` for all of them. The calling thread, if it
  // is one of the set, and any thread still running at the end of the wait go to the process's
  // owner. True when every other thread ended in time.
  bool stop_and_wait(std::chrono::steady_clock::duration bound = kForever);

 private:
  // Lets go of the threads that have ended, so a long-lived set does not pile them up. Caller
  // holds threads_mutex_.
  void collect_ended();

  // Starts may come from several threads at once; a thread of the set must not start another
  // while the set is being stopped.
  std::mutex threads_mutex_;
  std::vector<ferrowind::exec::TaskHandle> threads_;
};

// Runs the body on a thread the process owns, for work bound to no object's lifetime (the
// splash screen's fallback): it is asked to stop at the process's end. False when the system
// refuses the thread.
bool start_process_thread(OwnedThreads::Body body);

}  // namespace ferrowind::exec

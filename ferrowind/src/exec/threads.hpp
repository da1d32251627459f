#pragma once
// Who starts the threads of the receiver and of the program around it, and who joins them, in
// one place. A thread has the form of exec/task.hpp: it is started with spawn_thread, its body
// takes its std::jthread's std::stop_token, and whoever holds its TaskHandle stops it and, as
// the last holder, joins it. The owners here hold such handles:
//
//  - OwnedThreads, a set: its stop asks every thread to stop first, then joins them in the order
//    they were started, under one bound; its destructor does the same without one. A start the
//    system refuses leaves the threads started before it in the set.
//  - Runtime, an I/O context and the threads that run it, held by an OwnedThreads of its own:
//    its shutdown stops the context, joins the threads, then lets the context go, and with it
//    every task's frame. A create whose n-th thread is refused shuts down the threads started
//    before it, the same way, before it returns the error.
//  - the process's own owner, for the two owners that cannot wait where they stand: one let go
//    on the very thread it owns (a thread cannot join itself), and one whose wait is bounded (a
//    receiver thread still busy when the exit's grace runs out). Both hand the thread on to the
//    process's owner, which lets it go once it has ended and, at the process's end (std::exit
//    runs its destructor), asks whatever is left to stop and waits for it, so no thread still
//    runs while the statics go. A thread that runs an I/O context holds the context itself, so
//    one handed on never runs on freed state;
//  - start_process_thread, for a thread that only the process's owner holds.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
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

// An I/O context run by threads of its own, and their stop: the runtime the commands run on,
// and each native session's receiver runtime. Its threads hold the context themselves, so a
// thread still busy when the shutdown stops waiting for it never runs on freed state: the
// context and the tasks on it go with whichever of the shutdown and the last late thread comes
// last, and a runtime let go of on one of its own threads goes once that thread has left it.
struct RuntimeOptions {
  unsigned threads = 2;
  // The threads' name in the system's lists (at most 15 bytes are kept).
  std::string_view thread_name = "runtime";
  // What a refused thread is called in the creation's error.
  std::string_view what = "runtime";
  // Kept until the context is gone.
  std::shared_ptr<const void> hold = nullptr;
  // Told of a handler that threw, on the thread that ran it, which then goes on running the
  // context. Unset, the failure ends that thread, whose own failure report names it. Let go of
  // with the context.
  std::function<void(std::exception_ptr)> on_failure = nullptr;
  // How long letting go of the runtime waits for its threads.
  std::chrono::steady_clock::duration shutdown_grace = OwnedThreads::kForever;
};

class Runtime {
 public:
  // The error when the system refuses a thread ("the system refused a <what> thread").
  static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options);
  // Shuts down with the options' grace.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  // Stops the context and waits up to `grace` for its threads. True when all of them finished
  // in time: the context has then been destroyed, and every task's frame with it. Threads still
  // busy go on to the process's owner of threads.
  bool shutdown(std::chrono::steady_clock::duration grace);

  struct Core;

 private:
  Runtime() = default;
  std::shared_ptr<Core> core_;
  OwnedThreads threads_;
  std::chrono::steady_clock::duration shutdown_grace_ = OwnedThreads::kForever;
};

}  // namespace ferrowind::exec

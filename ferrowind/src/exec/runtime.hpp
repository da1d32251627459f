#pragma once

// An I/O context run by threads of its own, and their stop: the runtime the commands run on,
// and each native session's receiver runtime. Its threads hold the context themselves, so a
// thread still busy when the shutdown stops waiting for it never runs on freed state: the
// context and the tasks on it go with whichever of the shutdown and the last late thread comes
// last, and a runtime let go of on one of its own threads goes once that thread has left it.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exec/threads.hpp"

namespace ferrowind::exec {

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

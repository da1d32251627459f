#include "exec/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <stop_token>
#include <utility>

namespace ferrowind::exec {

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

/*
 * Alternates between asking for the next wake and sleeping on one timer, which wake and stop cut
 * short.
 */
#include "exec/deadline_watch.hpp"

namespace ferrowind::exec {

DeadlineWatch::DeadlineWatch(asio::ip::tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

asio::awaitable<void> DeadlineWatch::run(NextWake next_wake) {
  while (!stopped_) {
    const auto wake_at = next_wake(Clock::now());
    if (!wake_at) {
      expired_ = true;
      std::error_code ignored;
      socket_.cancel(ignored);
      co_return;
    }
    timer_.expires_at(*wake_at);
    // The outcome is dropped: elapsed or cancelled, the loop looks again.
    co_await timer_.async_wait(use_tuple);
  }
}

void DeadlineWatch::wake() { timer_.cancel(); }

void DeadlineWatch::stop() {
  // Also covers a stop before run starts, when the cancel finds no wait.
  stopped_ = true;
  timer_.cancel();
}

}  // namespace ferrowind::exec

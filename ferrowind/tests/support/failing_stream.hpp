#pragma once

// A stream over a real socket whose reads and writes are counted, the n-th of them (from 0)
// and every later one failing with an error instead of reaching the socket, as Boost.Beast's
// test::fail_count does for its test streams. Running an exchange with n = 0, 1, 2, ... until
// it completes without the failure being hit takes every error path of the code that drives
// the stream. The socket under it is the stream's next_layer(), which net::socket_of finds.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "support/loopback.hpp"

namespace ferrowind::test {

class FailCount {
 public:
  explicit FailCount(std::size_t fail_at, std::error_code error = asio::error::connection_reset)
      : fail_at_(fail_at), error_(error) {}

  // Counts one operation: the error from the n-th on, none before.
  std::error_code next() { return operations_.fetch_add(1) >= fail_at_ ? error_ : std::error_code(); }
  bool hit() const { return operations_.load() > fail_at_; }
  std::size_t operations() const { return operations_.load(); }
  std::error_code error() const { return error_; }

 private:
  const std::size_t fail_at_;
  const std::error_code error_;
  std::atomic<std::size_t> operations_{0};
};

template <class Next = asio::ip::tcp::socket>
class FailingStream {
 public:
  using executor_type = typename Next::executor_type;

  FailingStream(Next next, std::shared_ptr<FailCount> count) : next_(std::move(next)), count_(std::move(count)) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, Buffers b) {
          if (!fail(handler)) next_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, Buffers b) {
          if (!fail(handler)) next_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // Completes the operation with the error, never inline, as the socket would.
  template <class Handler>
  bool fail(Handler& handler) {
    const std::error_code ec = count_->next();
    if (!ec) return false;
    const auto executor = asio::get_associated_executor(handler, next_.get_executor());
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, std::size_t{0}); });
    return true;
  }

  Next next_;
  std::shared_ptr<FailCount> count_;
};

// Far more operations than any exchange of these tests takes, and the time all runs of one may
// take.
inline constexpr std::size_t kMaxFailedOperations = 500;
inline constexpr std::chrono::seconds kAllFailingRuns{120};

// Runs `one(fail_at)` for fail_at = 0, 1, 2, ... until a run does not hit the failure (one
// returns whether it did) or a run has failed; the runs made. Bounded in runs and in time.
std::size_t fail_each_operation_in_turn(const std::function<bool(std::size_t)>& one);

// A client and the receiver's end of its connection, accepted on a loopback listener.
struct Connected {
  TestClient client;
  asio::ip::tcp::socket socket;
};
Connected connect_pair(const asio::any_io_executor& executor);

}  // namespace ferrowind::test

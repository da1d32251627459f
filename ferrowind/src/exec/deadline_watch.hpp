#pragma once

// The deadlines on one task's reads, watched beside them on their strand:
//
//   DeadlineWatch watch(socket);
//   co_await (reads(watch) && watch.run(next_wake));   // the reads go through watch.read_some
//                                                      // and end with watch.stop()
//
// At every wake the watch asks `next_wake(now)` when to wake again; no answer means that a
// deadline has passed, and the watch expires: it cancels the read in progress and returns.
//
// A cancel reaches only an operation the socket still holds. A read that has completed, its
// completion queued but not yet run on the strand, is past it: the bytes come back, and the
// task goes on to a read that nobody would cancel any more. So the expiry is kept, and checked
// on the strand before and after every read: once expired, a read that completes and every read
// asked for later end as cancelled, without bytes. The task ends at its next read whatever the
// order in which its bytes, the watch's start and the timer come. The watch reads the
// deadlines afresh at every wake, so a wake() that finds the wait already completed is not lost
// either.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <tuple>

#include "exec/task.hpp"

namespace ferrowind::exec {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // When the watch is to wake next; none once a deadline has passed.
  using NextWake = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;

  // The socket under the reads: the one the expiry cancels.
  explicit DeadlineWatch(asio::ip::tcp::socket& socket);
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Until stop() or the expiry.
  asio::awaitable<void> run(NextWake next_wake);
  // A deadline may now come before the wake set: the watch asks again.
  void wake();
  // The reads are over; the watch returns.
  void stop();
  bool expired() const { return expired_; }

  // One read of the stream (the socket, or a wrapper whose reads reach it) under the watch.
  template <class Stream, class Buffers>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(Stream& stream, const Buffers& buffers) {
    if (expired_) co_return std::tuple{std::error_code(asio::error::operation_aborted), std::size_t{0}};
    auto [ec, n] = co_await stream.async_read_some(buffers, use_tuple);
    if (expired_) co_return std::tuple{std::error_code(asio::error::operation_aborted), std::size_t{0}};
    co_return std::tuple{ec, n};
  }

 private:
  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace ferrowind::exec

#pragma once

// The body of one control connection's task, over its stream: tcp::socket, or a wrapper around
// one whose next_layer() is the socket (net/socket.hpp, socket_of). The reads and writes go
// through the stream, everything else (cancel, shutdown, close) to the socket. The server
// instantiates it for tcp::socket; a test includes this to serve a stream that fails its
// n-th read or write.

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/deadline_watch.hpp"
#include "net/server.hpp"
#include "net/socket.hpp"
#include "util/log.hpp"

namespace ferrowind::net {

namespace detail {

inline constexpr std::string_view kTarget = "ferrowind::net::server";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
inline log::BoundedWarn input_over_limit_warn;
inline log::BoundedWarn decrypt_failed_warn;
inline log::BoundedWarn parse_error_warn;

// A close the connection limit asked for from another strand; both fields are used on the
// connection's strand only.
struct LimitClose {
  exec::TaskScope* scope = nullptr;
  std::optional<CloseReason> reason;
};

template <class Stream>
class ConnectionTask {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionTask(exec::TaskScope& scope, Stream& stream, ConnectionHandler& handler, ConnectionLimit::Permit& permit,
                 const ConnectionTimeouts& timeouts)
      : scope_(scope),
        stream_(stream),
        socket_(socket_of(stream)),
        handler_(handler),
        permit_(permit),
        timeouts_(timeouts),
        watch_(socket_),
        last_request_(Clock::now()) {}

  // Returns when the connection is to end; the deadlines are watched beside the reads, and
  // a missed one ends the connection at the read in progress or the next one.
  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (serve() && watch_.run([this](Clock::time_point now) { return next_wake(now); }));
  }

  std::string_view reason() const { return reason_.empty() ? std::string_view("end_of_input") : reason_; }

 private:
  asio::awaitable<void> serve() {
    co_await read_and_serve();
    watch_.stop();
  }

  asio::awaitable<void> read_and_serve() {
    std::array<std::uint8_t, kReadBufferSize> buffer;
    for (;;) {
      auto [ec, n] = co_await watch_.read_some(stream_, asio::buffer(buffer));
      if (ec && ec != asio::error::eof) end_with("read_error");
      if (ec || n == 0) co_return;
      const std::span<const std::uint8_t> bytes(buffer.data(), n);
      // (Results of co_await are kept in variables: g++ 12 mishandles co_await in conditions.)
      bool go_on = false;
      if (handler_.is_encrypted()) {
        go_on = co_await take_encrypted(bytes);
      } else {
        log::trace(kTarget, "Read plaintext data", log::kv("n", n));
        go_on = co_await parse_buffered_request(bytes);
      }
      if (!go_on) co_return;
      // A head that is complete stops its clock before its request is served: the reply may
      // be held back past the head time.
      note_head_progress();
      go_on = co_await serve_complete_requests();
      if (!go_on) co_return;
      note_head_progress();
    }
  }

  // Keeps the first reason only: the deadline that closed the socket, not the read it ended.
  void end_with(std::string_view reason) {
    if (reason_.empty()) reason_ = reason;
  }

  // Starts the head clock at the first byte of a head and stops it when the head is complete.
  void note_head_progress() {
    const bool pending = !parser_.headers_complete && (!parser_.buffer.empty() || !encrypted_.empty());
    if (pending && !head_started_) {
      head_started_ = Clock::now();
      // The watch may be asleep until a later deadline.
      watch_.wake();
    } else if (!pending) {
      head_started_.reset();
    }
  }

  // When the watch is to wake next, or none with the reason of the deadline that has passed.
  // The watch ends the reads only; the socket is closed by the connection's end, after the
  // permit is back, so a peer that sees the close can connect again at once.
  std::optional<Clock::time_point> next_wake(Clock::time_point now) {
    // With no deadline running the watch still wakes now and then; a head starting wakes it
    // at once.
    auto due = now + std::chrono::hours(1);
    if (head_started_) {
      const auto head_due = *head_started_ + timeouts_.head;
      if (now >= head_due) {
        end_with("head_timeout");
        return std::nullopt;
      }
      due = std::min(due, head_due);
    }
    if (!handler_.holds_session()) {
      const auto idle_due = last_request_ + timeouts_.idle_without_session;
      if (now >= idle_due) {
        end_with("idle_timeout");
        return std::nullopt;
      }
      due = std::min(due, idle_due);
    }
    return due;
  }

  // Appends to the encrypted input, opens what is complete and parses the plaintext.
  asio::awaitable<bool> take_encrypted(std::span<const std::uint8_t> bytes) {
    encrypted_.insert(encrypted_.end(), bytes.begin(), bytes.end());
    if (encrypted_.size() > kMaxEncryptedInput) {
      log::warn_bounded(input_over_limit_warn, kTarget, "Encrypted buffer exceeded 1 MB, dropping connection");
      end_with("input_over_limit");
      co_return false;
    }
    log::trace(kTarget, "Read encrypted data", log::kv("raw_len", encrypted_.size()),
               log::kv("new_bytes", bytes.size()));
    auto decrypted = handler_.decrypt_incoming(encrypted_);
    if (!decrypted) {
      log::warn_bounded(decrypt_failed_warn, kTarget, "Decryption failed", log::kv("raw_len", encrypted_.size()));
      end_with("decrypt_failed");
      co_return false;
    }
    if (decrypted->consumed > encrypted_.size()) {
      log::warn(kTarget, "Decryptor reported invalid byte count", log::kv("consumed", decrypted->consumed),
                log::kv("available", encrypted_.size()));
      end_with("decrypt_failed");
      co_return false;
    }
    log::trace(kTarget, "Decrypted request data", log::kv("plain_len", decrypted->plaintext.size()),
               log::kv("consumed", decrypted->consumed));
    encrypted_.erase(encrypted_.begin(), encrypted_.begin() + static_cast<std::ptrdiff_t>(decrypted->consumed));
    if (decrypted->plaintext.empty()) co_return true;
    const bool parsed = co_await parse_buffered_request(decrypted->plaintext);
    co_return parsed;
  }

  // False after a parse error, which has been answered with 400.
  asio::awaitable<bool> parse_buffered_request(std::span<const std::uint8_t> bytes) {
    if (auto fed = proto::parse_request(parser_, bytes); !fed) {
      log::warn_bounded(parse_error_warn, kTarget, "HTTP parse error", log::kv("data_len", bytes.size()));
      end_with("bad_request");
      co_await send_bad_request();
      co_return false;
    }
    log::trace(kTarget, "Parsed request data", log::kv("complete", parser_.complete),
               log::kv("headers_complete", parser_.headers_complete));
    co_return true;
  }

  asio::awaitable<bool> serve_complete_requests() {
    while (parser_.complete) {
      const bool served = co_await serve_one();
      if (!served) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> serve_one() {
    const std::string method = parser_.method.value_or("?");
    const std::string url = parser_.path.value_or("?");
    const std::size_t body_len = parser_.body ? parser_.body->size() : 0;
    log::debug(kTarget, "RTSP request", log::kv("method", log::peer(method)), log::kv("url", log::peer(url)),
               log::kv("body_len", body_len));

    if (handler_.is_pairing_step(parser_)) {
      // Within a pairing while its step waits for a turn and is served.
      const auto now = Clock::now();
      permit_.note_request(now, now + timeouts_.pairing_step);
    }
    co_await handler_.prepare_request(scope_, parser_);
    if (scope_.stopping()) co_return false;
    proto::Response response = handler_.handle_request(parser_);
    last_request_ = Clock::now();
    permit_.note_request(last_request_, handler_.within_pairing()
                                            ? std::optional(last_request_ + timeouts_.pairing_step)
                                            : std::nullopt);
    log::debug(kTarget, "RTSP response", log::kv("method", log::peer(method)), log::kv("url", log::peer(url)),
               log::kv("status", response.status));
    const bool close_after_reply = response.close_after_reply;
    const auto hold_back = response.hold_back;

    const bool was_encrypted = handler_.is_encrypted();
    std::vector<std::uint8_t> out;
    if (was_encrypted) {
      out = handler_.encrypt_outgoing(response.data);
      if (out.empty()) {
        log::warn(kTarget, "Response encryption produced no output");
        end_with("encrypt_failed");
        co_return false;
      }
    } else {
      out = std::move(response.data);
    }
    if (hold_back > std::chrono::milliseconds::zero()) {
      const bool waited = co_await scope_.sleep_for(hold_back);
      if (!waited) co_return false;
    }
    auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out), exec::use_tuple);
    if (ec || written != out.size()) {
      end_with("write_failed");
      co_return false;
    }

    handler_.activate_pending_cipher();

    if (close_after_reply) {
      end_with("reply_closes");
      std::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return false;
    }

    std::vector<std::uint8_t> rest = bytes_after_request();
    parser_ = proto::RequestParser{};
    if (rest.empty()) co_return true;
    if (!was_encrypted && handler_.is_encrypted()) {
      // The sender sealed what it sent after the request that completed pairing.
      const bool taken = co_await take_encrypted(rest);
      co_return taken;
    }
    if (auto fed = proto::parse_request(parser_, rest); !fed) {
      end_with("bad_request");
      co_await send_bad_request();
      co_return false;
    }
    co_return true;
  }

  std::vector<std::uint8_t> bytes_after_request() const {
    const auto& buffer = parser_.buffer;
    const std::uint64_t body_len = parser_.content_length.value_or(0);
    if (body_len >= buffer.size()) return {};
    return std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(body_len), buffer.end());
  }

  asio::awaitable<void> send_bad_request() {
    proto::Response reply = proto::new_response("RTSP/1.0", 400, "Bad Request");
    proto::add_header(reply, "Connection", "close");
    proto::finish_response(reply, std::nullopt);
    std::vector<std::uint8_t> out = handler_.is_encrypted() ? handler_.encrypt_outgoing(reply.data)
                                                            : std::move(reply.data);
    co_await asio::async_write(stream_, asio::buffer(out), exec::use_tuple);
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  exec::TaskScope& scope_;
  Stream& stream_;
  asio::ip::tcp::socket& socket_;
  ConnectionHandler& handler_;
  ConnectionLimit::Permit& permit_;
  const ConnectionTimeouts& timeouts_;
  exec::DeadlineWatch watch_;
  Clock::time_point last_request_;
  std::optional<Clock::time_point> head_started_;
  std::string reason_;
  proto::RequestParser parser_;
  std::vector<std::uint8_t> encrypted_;
};

}  // namespace detail

template <class Stream>
asio::awaitable<void> handle_connection(exec::TaskScope& scope, Stream stream, asio::ip::tcp::endpoint local,
                                        asio::ip::tcp::endpoint peer, ConnectionLimit::Permit permit,
                                        std::shared_ptr<ConnectionFactory> factory, ConnectionTimeouts timeouts) {
  using detail::kTarget;
  asio::ip::tcp::socket& socket = socket_of(stream);
  scope.close_on_stop(socket);
  auto connection_end = std::make_shared<exec::TaskGroup>();
  std::unique_ptr<ConnectionHandler> handler = factory->new_connection(socket.get_executor(), local, peer,
                                                                       connection_end);
  factory.reset();
  if (!handler) {
    std::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  // The limit ends this connection as a stop would: to make room for a new one, or for another
  // sender's claim. It asks from another connection's strand; the close is carried out on this
  // task's own.
  auto limit_close = std::make_shared<detail::LimitClose>();
  limit_close->scope = &scope;
  const auto strand = co_await asio::this_coro::executor;
  const std::string remote = endpoint_text(peer);
  const std::shared_ptr<ConnectionLimit> limit = permit.limit();
  handler->set_claim([&permit, &remote] { return permit.claim(remote); });
  permit.watch(handler->stream_activity(), [strand, limit_close](CloseReason reason) {
    asio::post(strand, [limit_close, reason] {
      if (!limit_close->scope) return;
      limit_close->reason = reason;
      limit_close->scope->stop();
    });
  });
  {
    detail::ConnectionTask<Stream> task(scope, stream, *handler, permit, timeouts);
    co_await task.run();
    const std::string_view reason = limit_close->reason == CloseReason::Replaced   ? std::string_view("replaced")
                                    : limit_close->reason == CloseReason::MadeRoom ? std::string_view("made_room")
                                    : scope.stopping()                             ? std::string_view("stopped")
                                                                                   : task.reason();
    log::debug(kTarget, "Control connection closing", log::kv("remote", remote), log::kv("reason", reason));
  }
  // What the connection started ends before the handler that it may refer to.
  handler->connection_ended();
  connection_end->stop();
  co_await connection_end->wait();
  handler.reset();
  { const auto released = std::move(permit); }
  // Once this is logged the place is free for the next connection. A visitor closed to make
  // room is counted in the limit's WARN instead, and past the first few of an address in a
  // while only their count reaches INFO.
  if (limit_close->reason == CloseReason::MadeRoom ||
      (limit && !limit->closed_lines().admit(peer.address().to_string()))) {
    log::debug(kTarget, "Connection closed", log::kv("remote", remote));
  } else {
    log::info(kTarget, "Connection closed", log::kv("remote", remote));
  }
  std::error_code ignored;
  socket.close(ignored);
  // On this strand, so no close is carried out after the task's scope has gone.
  limit_close->scope = nullptr;
}

}  // namespace ferrowind::net

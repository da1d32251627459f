#pragma once

// The reads of one mirroring stream, over its stream: tcp::socket, or a wrapper around one
// whose next_layer() is the socket (net/socket.hpp, socket_of). The reads go through the
// stream, the time-out's cancel, the end's and the addresses to the socket. video_stream.cpp
// instantiates them for tcp::socket; a test includes this to read through a stream that fails
// its n-th read.

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/socket.hpp"
#include "net/task.hpp"
#include "raop/video_stream.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace detail {

inline constexpr std::string_view kTarget = "ferrowind::raop::video_stream";

struct VideoStreamCounters {
  std::uint64_t packets = 0;  // complete packets with a payload, of every type
  std::uint64_t bytes = 0;
};

// Cancels the read in progress when the time-out passes instead of racing it: a read that
// completes keeps its bytes, and one that is cancelled has taken none.
class ReadDeadline {
 public:
  ReadDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& executor,
               std::chrono::steady_clock::duration timeout)
      : state_(std::make_shared<State>()), timer_(executor, timeout) {
    timer_.async_wait([state = state_, &socket](std::error_code ec) {
      if (ec || state->done) return;
      state->passed = true;
      std::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() {
    state_->done = true;
    timer_.cancel();
  }

  // One read into `space`: the bytes it took, or why the stream ends.
  template <class Stream>
  asio::awaitable<std::expected<std::size_t, VideoStreamEndReason>> read_some(Stream& stream,
                                                                              std::span<std::uint8_t> space) {
    if (state_->passed) co_return std::unexpected(VideoStreamEndReason::Timeout);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(space.data(), space.size()), net::use_tuple);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return std::unexpected(VideoStreamEndReason::Eof);
    if (ec == asio::error::operation_aborted && state_->passed) co_return std::unexpected(VideoStreamEndReason::Timeout);
    co_return std::unexpected(VideoStreamEndReason::ReadError);
  }

 private:
  struct State {
    bool done = false;
    bool passed = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace detail

template <class Stream>
asio::awaitable<std::expected<void, VideoStreamEndReason>> read_video_header(Stream& stream,
                                                                             std::span<std::uint8_t> buffer,
                                                                             std::chrono::steady_clock::duration timeout) {
  detail::ReadDeadline deadline(net::socket_of(stream), co_await asio::this_coro::executor, timeout);
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await deadline.read_some(stream, buffer.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return std::expected<void, VideoStreamEndReason>{};
}

template <class Stream>
asio::awaitable<std::expected<PayloadBytes, VideoStreamEndReason>> read_video_payload(
    Stream& stream, const VideoPacketHeader& header, crypto::VideoCipher& cipher,
    std::chrono::steady_clock::duration timeout, PayloadBytes storage) {
  detail::ReadDeadline deadline(net::socket_of(stream), co_await asio::this_coro::executor, timeout);
  VideoPayload payload(header, std::move(storage));
  while (!payload.complete()) {
    auto n = co_await deadline.read_some(stream, payload.space());
    if (!n) co_return std::unexpected(n.error());
    payload.arrived(*n, cipher);
  }
  co_return std::move(payload).take();
}

template <class Stream>
asio::awaitable<void> run_video_stream(Stream& stream, crypto::VideoCipher& cipher, VideoSink& sink,
                                       const VideoStreamOptions& options,
                                       const std::shared_ptr<VideoStreamEnder>& ender) {
  using detail::kTarget;
  using net::endpoint_text;
  asio::ip::tcp::socket& socket = net::socket_of(stream);
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  log::info(kTarget, "Video stream client connected", log::kv("addr", ec ? std::string("?") : endpoint_text(peer)));
  const auto started = std::chrono::steady_clock::now();
  if (ender) ender->attach(socket, co_await asio::this_coro::executor);
  // An end asked for from outside outweighs the failed read it causes.
  const auto ended = [&](VideoStreamEndReason read_reason) {
    if (!ender) return read_reason;
    return ender->requested().value_or(read_reason);
  };
  detail::VideoStreamCounters counters;
  const auto recycler = std::make_shared<PayloadRecycler>();
  std::array<std::uint8_t, kVideoHeaderSize> header_bytes{};
  VideoStreamEndReason reason = VideoStreamEndReason::Eof;
  for (;;) {
    if (ender && ender->requested()) {
      reason = *ender->requested();
      break;
    }
    auto got_header = co_await read_video_header(stream, header_bytes, options.read_timeout);
    if (!got_header) {
      reason = ended(got_header.error());
      break;
    }
    const auto header = *parse_video_packet_header(header_bytes);
    if (header.payload_size == 0) continue;
    if (header.payload_size > kMaxVideoPayload) {
      log::warn(kTarget, "Video payload exceeds maximum allowed size", log::kv("payload_len", header.payload_size));
      reason = VideoStreamEndReason::PayloadTooLarge;
      break;
    }
    auto payload = co_await read_video_payload(stream, header, cipher, options.read_timeout, recycler->take());
    if (!payload) {
      reason = ended(payload.error());
      break;
    }
    ++counters.packets;
    net::mark_activity(options.activity);
    counters.bytes += header.payload_size;
    VideoEvent event = make_video_event(header, std::move(*payload), recycler.get());
    log::trace(kTarget, "Video packet", log::kv("kind", event.kind), log::kv("timestamp", event.timestamp),
               log::kv("payload_len", header.payload_size));
    co_await sink.send_video_event(std::move(event));
  }
  if (!socket.is_open()) co_return;
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  log::info(kTarget, "Video stream ended", log::kv("reason", to_string(reason)), log::kv("packets", counters.packets),
            log::kv("bytes", counters.bytes), log::kv("seconds", fmt::format("{}", elapsed.count())));
  sink.on_video_stream_end();
}

}  // namespace ferrowind::raop

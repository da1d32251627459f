#pragma once

// The reads of one mirroring stream, over its stream: tcp::socket, or a wrapper around one
// whose next_layer() is the socket (net/socket.hpp, socket_of). The reads go through the
// stream, the time-out's cancel, the end's and the addresses to the socket. video_stream.cpp
// instantiates them for tcp::socket; a test includes this to read through a stream that fails
// its n-th read.

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/video_cipher.hpp"
#include "exec/deadline_watch.hpp"
#include "exec/task.hpp"
#include "net/socket.hpp"
#include "sink.hpp"
#include "stream/video_payload.hpp"
#include "stream/video_stream_end.hpp"
#include "stream/video_stream_packet.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace detail {

inline constexpr std::string_view kTarget = "ferrowind::raop::video_stream";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
inline log::BoundedWarn payload_size_warn;

struct VideoStreamCounters {
  std::uint64_t packets = 0;  // complete packets with a payload, of every type
  std::uint64_t bytes = 0;
};

// One stream's reads and their time-out: a header or a payload read that has not completed this
// long after it started is cancelled, and the stream ends. The watch runs beside the reads, on
// their strand, until the reads stop it:
//
//   VideoStreamReader reader(stream, options.read_timeout);
//   co_await (read_packets(reader) && reader.watch());   // read_packets ends with stop_watch()
template <class Stream>
class VideoStreamReader {
 public:
  VideoStreamReader(Stream& stream, std::chrono::steady_clock::duration timeout)
      : stream_(stream), timeout_(timeout), watch_(net::socket_of(stream)) {}
  VideoStreamReader(const VideoStreamReader&) = delete;
  VideoStreamReader& operator=(const VideoStreamReader&) = delete;

  // One read into `space` within the read begun last: the bytes it took, or why the stream ends.
  asio::awaitable<std::expected<std::size_t, VideoStreamEndReason>> read_some(std::span<std::uint8_t> space) {
    auto [ec, n] = co_await watch_.read_some(stream_, asio::buffer(space.data(), space.size()));
    if (watch_.expired()) co_return std::unexpected(VideoStreamEndReason::Timeout);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return std::unexpected(VideoStreamEndReason::Eof);
    co_return std::unexpected(VideoStreamEndReason::ReadError);
  }
  // A header or payload read starts (its time-out counts from now) and ends.
  void begin_read() { due_ = std::chrono::steady_clock::now() + timeout_; }
  void end_read() { due_.reset(); }

  // Wakes at the due time of the read in progress, or a time-out after the last wake when none
  // is in progress, so no read needs to move it; returns after stop_watch(). Every read is due a
  // time-out after it began, so it is never due before the wake already set: the watch is moved
  // on only when it wakes.
  asio::awaitable<void> watch() {
    using Clock = exec::DeadlineWatch::Clock;
    return watch_.run([this](Clock::time_point now) -> std::optional<Clock::time_point> {
      if (due_ && *due_ <= now) return std::nullopt;
      return due_.value_or(now + timeout_);
    });
  }
  void stop_watch() { watch_.stop(); }

 private:
  Stream& stream_;
  std::chrono::steady_clock::duration timeout_;
  exec::DeadlineWatch watch_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace detail

// Fills the whole buffer, or fails with the reason the stream ends.
template <class Stream>
asio::awaitable<std::expected<void, VideoStreamEndReason>> read_video_header(detail::VideoStreamReader<Stream>& reader,
                                                                             std::span<std::uint8_t> buffer) {
  reader.begin_read();
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await reader.read_some(buffer.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  reader.end_read();
  co_return std::expected<void, VideoStreamEndReason>{};
}

// Reads one payload into a VideoPayload; a frame arrives decrypted (the keystream continues from
// the previous frame).
template <class Stream>
asio::awaitable<std::expected<PayloadBytes, VideoStreamEndReason>> read_video_payload(
    detail::VideoStreamReader<Stream>& reader, const VideoPacketHeader& header, crypto::VideoCipher& cipher,
    PayloadBytes storage = {}) {
  reader.begin_read();
  VideoPayload payload(header, std::move(storage));
  while (!payload.complete()) {
    auto n = co_await reader.read_some(payload.space());
    if (!n) co_return std::unexpected(n.error());
    payload.arrived(*n, cipher);
  }
  reader.end_read();
  co_return std::move(payload).take();
}

namespace detail {

// Reads packet after packet into the sink until the stream ends, and says why.
template <class Stream>
asio::awaitable<VideoStreamEndReason> read_packets(VideoStreamReader<Stream>& reader, crypto::VideoCipher& cipher,
                                                   VideoSink& sink, const VideoStreamOptions& options,
                                                   const std::shared_ptr<VideoStreamEnder>& ender,
                                                   VideoStreamCounters& counters) {
  // An end asked for from outside outweighs the failed read it causes.
  const auto ended = [&](VideoStreamEndReason read_reason) {
    if (!ender) return read_reason;
    return ender->requested().value_or(read_reason);
  };
  const auto recycler = std::make_shared<PayloadRecycler>();
  std::array<std::uint8_t, kVideoHeaderSize> header_bytes{};
  VideoStreamEndReason reason = VideoStreamEndReason::Eof;
  for (;;) {
    if (ender && ender->requested()) {
      reason = *ender->requested();
      break;
    }
    auto got_header = co_await read_video_header(reader, header_bytes);
    if (!got_header) {
      reason = ended(got_header.error());
      break;
    }
    const auto header = *parse_video_packet_header(header_bytes);
    if (header.payload_size == 0) continue;
    if (header.payload_size > kMaxVideoPayload) {
      log::warn_bounded(payload_size_warn, kTarget, "Video payload exceeds maximum allowed size",
                        log::kv("payload_len", header.payload_size));
      reason = VideoStreamEndReason::PayloadTooLarge;
      break;
    }
    auto payload = co_await read_video_payload(reader, header, cipher, recycler->take());
    if (!payload) {
      reason = ended(payload.error());
      break;
    }
    ++counters.packets;
    counters.bytes += header.payload_size;
    // Only a picture counts as playing: a frame of whole NAL units, handed on.
    const bool picture = header.payload_type == kVideoTypeFrame && holds_whole_nal_units(*payload);
    VideoEvent event = make_video_event(header, std::move(*payload), recycler.get());
    log::trace(kTarget, "Video packet", log::kv("kind", event.kind), log::kv("timestamp", event.timestamp),
               log::kv("payload_len", header.payload_size));
    co_await sink.send_video_event(std::move(event));
    if (picture) net::note_media_played(options.activity);
  }
  reader.stop_watch();
  co_return reason;
}

}  // namespace detail

// Reads the accepted connection packet by packet until it ends, then logs why with the
// stream's counters and calls the sink's on_video_stream_end. A socket closed from outside (a
// stop) ends it without either, as a task dropped with its runtime would. `ender`, when given,
// is how others end the stream.
template <class Stream>
asio::awaitable<void> run_video_stream(Stream& stream, crypto::VideoCipher& cipher, VideoSink& sink,
                                       const VideoStreamOptions& options,
                                       const std::shared_ptr<VideoStreamEnder>& ender = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  using detail::kTarget;
  using net::endpoint_text;
  asio::ip::tcp::socket& socket = net::socket_of(stream);
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  log::info(kTarget, "Video stream client connected", log::kv("addr", ec ? std::string("?") : endpoint_text(peer)));
  const auto started = std::chrono::steady_clock::now();
  if (ender) ender->attach(socket, co_await asio::this_coro::executor);
  detail::VideoStreamCounters counters;
  detail::VideoStreamReader<Stream> reader(stream, options.read_timeout);
  const VideoStreamEndReason reason = co_await (detail::read_packets(reader, cipher, sink, options, ender, counters) &&
                                                reader.watch());
  if (!socket.is_open()) co_return;
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  log::info(kTarget, "Video stream ended", log::kv("reason", to_string(reason)), log::kv("packets", counters.packets),
            log::kv("bytes", counters.bytes), log::kv("seconds", fmt::format("{}", elapsed.count())));
  sink.on_video_stream_end();
}
// Instantiated for the socket in stream/video_stream.cpp.
extern template asio::awaitable<void> run_video_stream(asio::ip::tcp::socket&, crypto::VideoCipher&, VideoSink&,
                                                       const VideoStreamOptions&,
                                                       const std::shared_ptr<VideoStreamEnder>&);

}  // namespace ferrowind::stream

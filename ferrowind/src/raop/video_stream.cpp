/*
 * Serves one screen-mirroring connection from accept to end. A task held by the control connection
 * waits on the listener, drops connections from other hosts and moves the accepted socket, with
 * the whole setup, into a second task held by the streams group. That task alternates between
 * reading a fixed-size header and the payload it announces, turns each non-empty packet into an
 * event and awaits the sink before reading on. The cipher's keystream position carries over from
 * packet to packet, so packets must be handled in arrival order, by one reader.
 */
#include "raop/video_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "net/socket.hpp"
#include "raop/rtsp_session.hpp"
#include "raop/server.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::video_stream";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct VideoStreamCounters {
  std::uint64_t packets = 0;  // complete packets with a payload, of every type
  std::uint64_t bytes = 0;
};

using net::endpoint_text;

}  // namespace

// The texts end up in the log line that closes a stream.
std::string_view to_string(VideoStreamEndReason reason) {
  switch (reason) {
    case VideoStreamEndReason::Eof: return "eof";
    case VideoStreamEndReason::ReadError: return "read_error";
    case VideoStreamEndReason::Timeout: return "timeout";
    case VideoStreamEndReason::PayloadTooLarge: return "payload_too_large";
  }
  // Reached only by a value that is none of the enumerators.
  return "read_error";
}

// Loops over partial reads under one deadline. If 100 of 128 bytes arrive first, the next read
// gets the 28-byte rest at offset 100, and the timer is not restarted. An empty buffer succeeds
// without reading. The payload is read through here as well.
asio::awaitable<std::expected<void, VideoStreamEndReason>> read_video_header(asio::ip::tcp::socket& socket,
                                                                             std::span<std::uint8_t> buffer,
                                                                             std::chrono::steady_clock::duration timeout) {
  // The deadline cancels the read in progress instead of racing it: a read that completes
  // keeps its bytes, and one that is cancelled has taken none.
  struct Deadline {
    // Set by the coroutine before it returns, so that a handler already queued by then does
    // nothing.
    bool done = false;
    // Set by the timer handler; it tells a time-out's cancel from any other aborted read.
    bool passed = false;
  };
  // Shared with the handler because cancelling the timer cannot recall a handler that is already
  // queued, and that one may run after this coroutine's frame is gone. It then finds done set and
  // never touches the socket.
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([deadline, &socket](std::error_code ec) {
    if (ec || deadline->done) return;
    deadline->passed = true;
    std::error_code ignored;
    socket.cancel(ignored);
  });
  std::size_t got = 0;
  std::expected<void, VideoStreamEndReason> result;
  while (got < buffer.size()) {
    // The timer may fire between two reads, when there is nothing to cancel. Without this check
    // the next read would start with no deadline left to stop it.
    if (deadline->passed) {
      result = std::unexpected(VideoStreamEndReason::Timeout);
      break;
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + got, buffer.size() - got), use_tuple);
    got += n;
    if (!ec) continue;
    if (ec == asio::error::eof) {
      result = std::unexpected(VideoStreamEndReason::Eof);
    } else if (ec == asio::error::operation_aborted && deadline->passed) {
      result = std::unexpected(VideoStreamEndReason::Timeout);
    } else {
      result = std::unexpected(VideoStreamEndReason::ReadError);
    }
    break;
  }
  deadline->done = true;
  timer.cancel();
  co_return result;
}

VideoEvent make_video_event(const VideoPacketHeader& header, std::vector<std::uint8_t> payload,
                            crypto::VideoCipher& cipher) {
  // Classified first, on the bytes as they arrived: the kind decides whether they are decrypted,
  // and the payload is moved away below.
  const MirrorPacketKind kind = classify_video_packet(header.payload_type, payload);
  // Only frames are encrypted, so other packets neither use nor advance the keystream.
  if (kind.tag == MirrorPacketKind::Tag::Payload) crypto::video_keystream_apply(cipher, payload);
  return VideoEvent{std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)), header.timestamp, kind};
}

asio::awaitable<void> run_video_stream(asio::ip::tcp::socket& socket, crypto::VideoCipher& cipher, VideoSink& sink,
                                       const VideoStreamOptions& options) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  log::info(kTarget, "Video stream client connected", log::kv("addr", ec ? std::string("?") : endpoint_text(peer)));
  const auto started = std::chrono::steady_clock::now();
  VideoStreamCounters counters;
  std::array<std::uint8_t, kVideoHeaderSize> header_bytes{};
  // Each break below sets its own reason, so this value is only a starting point.
  VideoStreamEndReason reason = VideoStreamEndReason::Eof;
  for (;;) {
    // Header and payload each get a full time-out, so with the default of 30 seconds one packet
    // may take up to 60. Time spent in the sink counts towards neither.
    auto got_header = co_await read_video_header(socket, header_bytes, options.read_timeout);
    if (!got_header) {
      reason = got_header.error();
      break;
    }
    const auto header = *parse_video_packet_header(header_bytes);
    // An empty packet reaches neither the sink, the counters nor the activity mark.
    if (header.payload_size == 0) continue;
    // Checked before the allocation, since the size comes from the sender. A payload of exactly
    // the maximum passes.
    if (header.payload_size > kMaxVideoPayload) {
      log::warn(kTarget, "Video payload exceeds maximum allowed size", log::kv("payload_len", header.payload_size));
      reason = VideoStreamEndReason::PayloadTooLarge;
      break;
    }
    std::vector<std::uint8_t> payload(header.payload_size);
    auto got_payload = co_await read_video_header(socket, payload, options.read_timeout);
    if (!got_payload) {
      reason = got_payload.error();
      break;
    }
    ++counters.packets;
    net::mark_activity(options.activity);
    counters.bytes += header.payload_size;
    VideoEvent event = make_video_event(header, std::move(payload), cipher);
    log::trace(kTarget, "Video packet", log::kv("kind", event.kind), log::kv("timestamp", event.timestamp),
               log::kv("payload_len", header.payload_size));
    co_await sink.send_video_event(std::move(event));
  }
  // A time-out only cancels the read and leaves the socket open, so it is still logged and
  // reported to the sink; a stop closes the socket and returns here.
  if (!socket.is_open()) co_return;
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  log::info(kTarget, "Video stream ended", log::kv("reason", to_string(reason)), log::kv("packets", counters.packets),
            log::kv("bytes", counters.bytes), log::kv("seconds", fmt::format("{}", elapsed.count())));
  sink.on_video_stream_end();
}

asio::awaitable<void> video_stream_loop(net::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<net::TaskGroup> streams) {
  // Closing the listener completes a pending accept, which lets the loop notice the stop.
  scope.close_on_stop(setup.listener);
  for (;;) {
    auto [ec, socket] = co_await setup.listener.async_accept(net::use_tuple);
    // Tested before the error, so that the accept a stop aborts is not logged as a failure.
    if (scope.stopping()) co_return;
    if (ec) {
      log::warn(kTarget, "Video stream accept failed: " + ec.message());
      co_return;
    }
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // A peer whose address cannot be read is refused too, as it cannot be compared. The refused
    // socket closes when it goes out of scope at the end of this pass.
    if (peer_ec || !same_host(peer.address(), sender)) {
      log::warn(kTarget, "Video stream connection from another host refused",
                log::kv("addr", peer_ec ? std::string("?") : endpoint_text(peer)));
      continue;
    }
    streams->add(net::spawn_task(
        socket.get_executor(), "video stream",
        [socket = std::move(socket), setup = std::move(setup)](net::TaskScope& own) mutable -> asio::awaitable<void> {
          own.close_on_stop(socket);
          // The listener moved along with the setup, so this task's stop has to close it as well.
          own.close_on_stop(setup.listener);
          co_await run_video_stream(socket, setup.cipher, *setup.sink, setup.options);
        }));
    // The setup now belongs to the stream's task, so there is nothing left to accept for.
    co_return;
  }
}

void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, const asio::ip::address& sender,
                        net::TaskGroup& connection_end, std::shared_ptr<net::TaskGroup> streams) {
  connection_end.add(net::spawn_task(
      executor, "video stream accept",
      [setup = std::move(setup), sender, streams = std::move(streams)](net::TaskScope& scope) mutable
          -> asio::awaitable<void> { co_await video_stream_loop(scope, std::move(setup), sender, std::move(streams)); }));
}

void spawn_video_stream(RtspSession& session, VideoStreamSetup setup) {
  // A session made outside a server (tests) keeps its streams with its connection.
  auto streams = session.shared ? session.shared->streams : session.connection_end;
  // Must be set before the setup is moved into the call below. The mark that follows counts the
  // set-up itself as activity, ahead of any packet.
  setup.options.activity = session.stream_activity;
  net::mark_activity(setup.options.activity);
  spawn_video_stream(session.executor, std::move(setup), session.peer_address.address(), *session.connection_end,
                     std::move(streams));
}

}  // namespace ferrowind::raop

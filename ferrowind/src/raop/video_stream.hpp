#pragma once

// One screen-mirroring stream: the sender's one connection to the stream's listener, a
// 128-byte header in clear before every payload, video frames encrypted with the stream's
// continuous AES-CTR keystream. Every packet goes to the stream's VideoSink, and the next one
// is read only once the sink has taken it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "net/activity.hpp"
#include "net/task.hpp"
#include "raop/video_stream_packet.hpp"
#include "sink.hpp"

namespace ferrowind::raop {

enum class VideoStreamEndReason : std::uint8_t { Eof, ReadError, Timeout, PayloadTooLarge };
// "eof", "read_error", "timeout", "payload_too_large".
std::string_view to_string(VideoStreamEndReason reason);

struct VideoStreamOptions {
  // A header or a payload read that has not completed this long after it started ends the stream.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  // The control connection's stream activity, marked at the start and at every packet.
  std::shared_ptr<net::StreamActivity> activity;
};

// Fills the whole buffer, or fails with the reason the stream ends. The time-out counts from
// the call. Run it on a strand: the time-out cancels the read from a handler on it.
asio::awaitable<std::expected<void, VideoStreamEndReason>> read_video_header(asio::ip::tcp::socket& socket,
                                                                             std::span<std::uint8_t> buffer,
                                                                             std::chrono::steady_clock::duration timeout);

// What one packet becomes for the sink: a frame's payload decrypted in place (the keystream
// continues from the previous frame), every other payload as it came, then shared as it is.
VideoEvent make_video_event(const VideoPacketHeader& header, std::vector<std::uint8_t> payload,
                            crypto::VideoCipher& cipher);

// Reads the accepted connection packet by packet until it ends, then logs why with the
// stream's counters and calls the sink's on_video_stream_end. A socket closed from outside (a
// stop) ends it without either, as a task dropped with its runtime would.
asio::awaitable<void> run_video_stream(asio::ip::tcp::socket& socket, crypto::VideoCipher& cipher, VideoSink& sink,
                                       const VideoStreamOptions& options);

struct RtspSession;

// What the stream SETUP hands to the stream's task, which owns all of it.
struct VideoStreamSetup {
  // Bound on the session's local address (local_bind_addr), its port answered to the sender.
  asio::ip::tcp::acceptor listener;
  // At the start of the stream's keystream.
  crypto::VideoCipher cipher;
  // Made for this stream by the server's VideoSinkFactory.
  std::unique_ptr<VideoSink> sink;
  VideoStreamOptions options = {};
};

// Accepts the stream's one connection and hands it to a task of its own in `streams`, where
// run_video_stream reads it; the listener stays open, accepting nothing more, until the
// stream ends. Nothing in a mirroring stream proves who sends it, so a connection from any
// host but `sender` is closed with a WARN while the wait goes on. A failed accept ends the
// task with a WARN; that and the scope's stop release the sink without the stream's end.
asio::awaitable<void> video_stream_loop(net::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<net::TaskGroup> streams);

// Starts video_stream_loop on the executor. The wait for the sender is held by
// `connection_end`, so that an accept that never comes does not keep the sink (and the
// application's video) past the control connection that set the stream up; the accepted
// stream outlives that connection and ends with `streams`.
void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, const asio::ip::address& sender,
                        net::TaskGroup& connection_end, std::shared_ptr<net::TaskGroup> streams);

// What stream SETUP calls: the session's runtime, the control connection's peer as the only
// sender served, its end signal for the wait and the server's streams group
// (ServerShared::streams) for the stream. Returns at once.
void spawn_video_stream(RtspSession& session, VideoStreamSetup setup);

}  // namespace ferrowind::raop

#pragma once

// One screen-mirroring stream: the sender's one connection to the stream's listener, a
// 128-byte header in clear before every payload, video frames encrypted with the stream's
// continuous AES-CTR keystream. Every packet goes to the stream's VideoSink, and the next one
// is read only once the sink has taken it.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/video_cipher.hpp"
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

// What the stream SETUP hands to the stream's task, which owns all of it.
struct VideoStreamSetup {
  asio::ip::tcp::acceptor listener;
  crypto::VideoCipher cipher;
  std::unique_ptr<VideoSink> sink;
  // The control connection's sender: a connection from any other host is refused, since
  // nothing in the stream proves who sends it.
  asio::ip::address sender;
  VideoStreamOptions options;
};

// Accepts the sender's one connection. Refused connections are closed and the listener goes on
// waiting; a failed accept ends the task after a WARN, releasing the sink without the stream's
// end. Once accepted, the stream runs as a task of its own in `streams`, with the listener kept
// open but accepting nothing more.
asio::awaitable<void> video_stream_loop(net::TaskScope& scope, VideoStreamSetup setup,
                                        std::shared_ptr<net::TaskGroup> streams);

// Starts the stream's task: the wait for the sender ends with the control connection
// (`connection_end`), so that an accept that never comes does not hold the sink; the stream
// itself outlives the control connection, held by `streams` (the server's, which its
// shutdown stops).
void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, net::TaskGroup& connection_end,
                        std::shared_ptr<net::TaskGroup> streams);

}  // namespace ferrowind::raop

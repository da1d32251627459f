#pragma once

// One screen-mirroring stream: the sender's one connection to the stream's listener, a
// 128-byte header in clear before every payload, video frames encrypted with the stream's
// continuous AES-CTR keystream. Every packet goes to the stream's VideoSink, and the next one
// is read only once the sink has taken it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "net/activity.hpp"
#include "net/task.hpp"
#include "sink.hpp"
#include "stream/video_stream_packet.hpp"

namespace ferrowind::stream {

// Teardown: the control connection's TEARDOWN. Replaced: its control connection had ended and
// a new sender's mirroring SETUP took the video sink.
enum class VideoStreamEndReason : std::uint8_t { Eof, ReadError, Timeout, PayloadTooLarge, Teardown, Replaced };
// "eof", "read_error", "timeout", "payload_too_large", "teardown", "replaced".
std::string_view to_string(VideoStreamEndReason reason);

// A payload's buffer starts at most this large and doubles only once it is full, so what a
// header announces is not held before its bytes have arrived.
inline constexpr std::size_t kVideoPayloadFirstPart = 0x100000;

// One payload as its bytes arrive, read straight into a buffer that is never zero-filled. A
// frame's bytes are decrypted as they land, so the keystream runs beside the reads instead of
// after the last one.
class VideoPayload {
 public:
  // `storage`, when it has any, is used before anything is allocated.
  explicit VideoPayload(const VideoPacketHeader& header, PayloadBytes storage = {});
  // Where the next bytes go; empty once the payload is complete.
  std::span<std::uint8_t> space();
  // The first `n` bytes of space() were written.
  void arrived(std::size_t n, crypto::VideoCipher& cipher);
  bool complete() const { return got_ == size_; }
  // The whole payload, frames decrypted.
  PayloadBytes take() && { return std::move(bytes_); }

 private:
  std::size_t size_;
  bool encrypted_;
  std::size_t got_ = 0;
  PayloadBytes bytes_;
};

struct VideoStreamOptions {
  // A header or a payload read that has not completed this long after it started ends the stream.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  // The control connection's stream activity, marked at the start and at every picture.
  std::shared_ptr<net::StreamActivity> activity;
};

// A stream's reads and their time-out (VideoStreamReader) are in stream/video_stream_read.hpp:
// they take the socket, or a test's wrapper around it.

// One stream's payload buffers, handed back once the application has let their packets go, so
// that the next frames land in memory already faulted in rather than in pages the allocator
// has just returned to the system. Bounded in count and in the size of a buffer kept.
class PayloadRecycler : public std::enable_shared_from_this<PayloadRecycler> {
 public:
  static constexpr std::size_t kBuffersKept = 16;
  static constexpr std::size_t kLargestKept = 0x100000;

  // A buffer handed back, or an empty one.
  PayloadBytes take();
  // Shared as the sink takes it; back here when its last holder lets it go, if this still lives.
  SharedBytes share(PayloadBytes bytes);

 private:
  void give_back(PayloadBytes bytes);
  std::mutex mutex_;
  std::vector<PayloadBytes> kept_;
};

// What one complete payload becomes for the sink: classified, then shared as it is (through
// `recycler` when given).
VideoEvent make_video_event(const VideoPacketHeader& header, PayloadBytes payload,
                            PayloadRecycler* recycler = nullptr);

// Ends one accepted stream from outside its task as the stream's own end does (logged, the
// sink told), which a stop does not: TEARDOWN, or a new sender taking the video sink. Shared
// by the stream's task and the server's MirroringStreams.
class VideoStreamEnder : public std::enable_shared_from_this<VideoStreamEnder> {
 public:
  // From any thread. A stream reading ends at once; one handing a packet to its sink ends
  // before its next read.
  void end(VideoStreamEndReason reason);
  // Runs `done` once the stream's task has ended, however it ended; at once when it has.
  // `done` runs on the stream's strand and must not block.
  void when_finished(std::function<void()> done);
  bool finished() const;

  // For the stream's task, on its strand.
  void attach(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand);
  std::optional<VideoStreamEndReason> requested() const;
  void finish();

 private:
  mutable std::mutex mutex_;
  asio::ip::tcp::socket* socket_ = nullptr;
  std::optional<asio::any_io_executor> strand_;
  std::optional<VideoStreamEndReason> requested_;
  bool finished_ = false;
  std::vector<std::function<void()>> on_finished_;
};

// Reads the accepted connection packet by packet until it ends, then logs why with the
// stream's counters and calls the sink's on_video_stream_end. A socket closed from outside (a
// stop) ends it without either, as a task dropped with its runtime would. `ender`, when given,
// is how others end the stream.
template <class Stream>
asio::awaitable<void> run_video_stream(Stream& stream, crypto::VideoCipher& cipher, VideoSink& sink,
                                       const VideoStreamOptions& options,
                                       const std::shared_ptr<VideoStreamEnder>& ender = nullptr);
extern template asio::awaitable<void> run_video_stream(asio::ip::tcp::socket&, crypto::VideoCipher&, VideoSink&,
                                                       const VideoStreamOptions&,
                                                       const std::shared_ptr<VideoStreamEnder>&);

// The server's accepted mirroring streams, each with the end signal of the control connection
// that set it up. A stream outlives that connection, but only until a new sender wants the
// video sink: the application has one, and a stream nobody can tear down any more must not
// keep it. Thread-safe.
class MirroringStreams {
 public:
  void add(const std::shared_ptr<net::TaskGroup>& connection, std::shared_ptr<VideoStreamEnder> ender);
  // Ends the streams `connection` set up (its TEARDOWN); the number asked to end.
  std::size_t end_streams_of(const net::TaskGroup& connection, VideoStreamEndReason reason);
  // Ends, as replaced, the streams whose control connection has ended, and returns them so
  // that the new stream can wait for the sink to be given up.
  std::vector<std::shared_ptr<VideoStreamEnder>> end_orphaned();
  // Streams whose task has not finished.
  std::size_t running() const;

 private:
  struct Entry {
    std::weak_ptr<net::TaskGroup> connection;
    const net::TaskGroup* connection_id = nullptr;
    std::shared_ptr<VideoStreamEnder> ender;
  };
  void prune();
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// How long a new stream waits for the orphaned streams it ended to give the sink up; a sink
// that holds a hand-off longer does not hold the new sender back for ever.
inline constexpr std::chrono::milliseconds kVideoSinkHandOverWait{2000};

// What the stream SETUP hands to the stream's task, which owns all of it.
struct VideoStreamSetup {
  // Bound on the session's local address (local_bind_addr), its port answered to the sender.
  asio::ip::tcp::acceptor listener;
  // At the start of the stream's keystream.
  crypto::VideoCipher cipher;
  // Made for this stream by the server's VideoSinkFactory.
  std::unique_ptr<VideoSink> sink;
  VideoStreamOptions options = {};
  // The listener's place among its connection's (ListenerClaims), kept with the listener.
  std::shared_ptr<const void> claim = nullptr;
};

// Accepts the stream's one connection and hands it to a task of its own in `streams`, where
// run_video_stream reads it; the listener stays open, accepting nothing more, until the
// stream ends. Nothing in a mirroring stream proves who sends it, so a connection from any
// host but `sender` is closed with a WARN while the wait goes on. A failed accept ends the
// task with a WARN; that and the scope's stop release the sink without the stream's end.
asio::awaitable<void> video_stream_loop(net::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<net::TaskGroup> streams);

// Where an accepted stream is made known, so that its connection's TEARDOWN and a later sender
// can end it, and what a stream set up after others were ended takes its sink from.
struct VideoStreamClaim {
  std::shared_ptr<MirroringStreams> registry;
  std::weak_ptr<net::TaskGroup> connection;
  // Ended for this stream; the sink is made again once they have given it up.
  std::vector<std::shared_ptr<VideoStreamEnder>> replaced;
  std::shared_ptr<VideoSinkFactory> factory;
  std::chrono::milliseconds hand_over_wait = kVideoSinkHandOverWait;
};
asio::awaitable<void> video_stream_loop(net::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<net::TaskGroup> streams, VideoStreamClaim claim);

// Starts video_stream_loop on the executor. The wait for the sender is held by
// `connection_end`, so that an accept that never comes does not keep the sink (and the
// application's video) past the control connection that set the stream up; the accepted
// stream outlives that connection and ends with `streams`.
void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, const asio::ip::address& sender,
                        net::TaskGroup& connection_end, std::shared_ptr<net::TaskGroup> streams,
                        VideoStreamClaim claim = {});

}  // namespace ferrowind::stream

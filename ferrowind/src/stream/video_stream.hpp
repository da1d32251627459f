#pragma once

// One screen-mirroring stream: the sender's one connection to the stream's listener, a
// 128-byte header in clear before every payload, video frames encrypted with the stream's
// continuous AES-CTR keystream. Every packet goes to the stream's VideoSink, and the next one
// is read only once the sink has taken it. Here the stream is set up, accepted and known to the
// server; its reads are stream/video_stream_read.hpp's.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "exec/task.hpp"
#include "sink.hpp"
#include "stream/video_payload.hpp"
#include "stream/video_stream_end.hpp"

namespace ferrowind::stream {

// The server's accepted mirroring streams, each with the end signal of the control connection
// that set it up. A stream outlives that connection, but only until a new sender wants the
// video sink: the application has one, and a stream nobody can tear down any more must not
// keep it. Thread-safe.
class MirroringStreams {
 public:
  void add(const std::shared_ptr<exec::TaskGroup>& connection, std::shared_ptr<VideoStreamEnder> ender);
  // Ends the streams `connection` set up (its TEARDOWN); the number asked to end.
  std::size_t end_streams_of(const exec::TaskGroup& connection, VideoStreamEndReason reason);
  // Ends, as replaced, the streams whose control connection has ended, and returns every stream
  // that is giving the video sink up: those, and the ones already asked to end (a TEARDOWN)
  // that have not finished. The next sender's stream waits for them before it takes the sink.
  std::vector<std::shared_ptr<VideoStreamEnder>> end_for_next_sender();
  // Streams whose task has not finished.
  std::size_t running() const;

 private:
  struct Entry {
    std::weak_ptr<exec::TaskGroup> connection;
    const exec::TaskGroup* connection_id = nullptr;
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
asio::awaitable<void> video_stream_loop(exec::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<exec::TaskGroup> streams);

// Where an accepted stream is made known, so that its connection's TEARDOWN and a later sender
// can end it, and what a stream set up after others were ended takes its sink from.
struct VideoStreamClaim {
  std::shared_ptr<MirroringStreams> registry;
  std::weak_ptr<exec::TaskGroup> connection;
  // Ended for this stream; the sink is made again once they have given it up.
  std::vector<std::shared_ptr<VideoStreamEnder>> replaced;
  std::shared_ptr<VideoSinkFactory> factory;
  std::chrono::milliseconds hand_over_wait = kVideoSinkHandOverWait;
};
asio::awaitable<void> video_stream_loop(exec::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<exec::TaskGroup> streams, VideoStreamClaim claim);

// Starts video_stream_loop on the executor. The wait for the sender is held by
// `connection_end`, so that an accept that never comes does not keep the sink (and the
// application's video) past the control connection that set the stream up; the accepted
// stream outlives that connection and ends with `streams`.
void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, const asio::ip::address& sender,
                        exec::TaskGroup& connection_end, std::shared_ptr<exec::TaskGroup> streams,
                        VideoStreamClaim claim = {});

}  // namespace ferrowind::stream

#pragma once

// An AirPlay 2 buffered audio stream (stream type 103): the sender connects once to the TCP
// port its stream SETUP answered and sends length-prefixed, individually sealed RTP packets
// seconds ahead of their play time. The receive task decrypts, decodes and resamples them into
// the stream's FrameStore under their RTP timestamps; the session's PlayoutCommands (anchor,
// flush, stop) act on the store as they are sent; the delivery task writes the frames that the
// play clock has reached to the stream's PcmSink, pass by pass, as the store plans the passes.
//
// Stream SETUP starts a stream and keeps two handles of it:
//
//   auto listener = bind_tcp_listener(session.executor, local_bind_addr(session));
//   BufferedAudioSetup setup{.listener = std::move(*listener), .key = util::SecretBytes(shk),
//                            .sender = session.peer_address.address(),
//                            .output = {shared.output_sample_rate, shared.max_channels},
//                            .event_sink = shared.event_sink};
//   auto stream = start_buffered_audio(session.executor, std::move(setup));
//   if (!stream) ...;                          // nothing runs; the listener is closed
//   session.streams.buffered_audio = *stream;  // SETRATEANCHORTIME, FLUSHBUFFERED, TEARDOWN
//   set_active_stream(shared.active_stream, ActiveStream::buffered(std::move(*stream)));
//
// The receive task and the delivery task are the stream's parts (exec/task.hpp), held by its
// sessions; each runs on a strand of its own, so that on a runtime of several threads a burst
// of packets being decoded does not hold a pass back. A Stop command closes the store, which ends playout and the
// delivery; the end of the sender's connection ends the receive task, after which what the store still holds plays out
// when it is playing; the release of the last session closes the store and stops both parts. The key is wiped however
// the receive task ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "exec/task.hpp"
#include "net/activity.hpp"
#include "sink.hpp"
#include "stream/frame_store.hpp"
#include "stream/pcm_output.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::stream {

// Frames per ALAC packet of a buffered stream whose SETUP gives no other figure.
inline constexpr std::uint32_t kBufferedAlacFramesPerPacket = 352;

namespace detail {
struct BufferedStream;
}

struct BufferedAudioSetup {
  // Bound by stream SETUP; one connection is taken from it.
  asio::ip::tcp::acceptor listener;
  // The stream's "shk", 32 bytes.
  util::SecretBytes key;
  // The control connection's peer: connections from any other address are refused.
  asio::ip::address sender = {};
  AudioOutputOptions output = {};
  std::shared_ptr<ReceiverEventSink> event_sink = nullptr;
  // The stream's "spf" when its SETUP carries one: the frame length of ALAC packets.
  std::uint32_t frames_per_packet = kBufferedAlacFramesPerPacket;
  // Empty: std::chrono::steady_clock.
  PlayClock clock = {};
  // ServerConfig's buffered_store_max_bytes.
  std::size_t store_max_bytes = kDefaultBufferedStoreMaxBytes;
  // The control connection's stream activity, marked at the start and at every packet that
  // authenticated and decoded to audio.
  std::shared_ptr<net::StreamActivity> activity = nullptr;
};

// The sending end of one stream's commands. Copies share the stream; its parts are held by
// them, and releasing the last copy ends the stream as Stop does and stops the parts.
class BufferedAudioSession {
 public:
  // Takes the store's lock only; nothing once the stream has stopped.
  void send(PlayoutCommand command) const;
  // The store the stream plays from (for tests and benchmarks).
  const std::shared_ptr<FrameStore>& store() const;
  // The stream's receive task and delivery task: awaited by whoever ends the stream, also after
  // the last session has gone.
  std::shared_ptr<const exec::TaskGroup> parts() const;

 private:
  friend Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor&, BufferedAudioSetup);
  explicit BufferedAudioSession(std::shared_ptr<detail::BufferedStream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<detail::BufferedStream> stream_;
};

// Starts the delivery task and the receive task on the executor and returns the first session.
// Fails, with nothing left running, for a key that is not 32 bytes or a missing event sink.
Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor& executor, BufferedAudioSetup setup);

// The body of the delivery task: a pass at each time the store plans (FrameStore::take_due),
// or sooner when the store's signal wakes it, writing the due frames to the PcmSink it opens at
// the first frame, and again at the first frame of each new format, until the store closes or
// the task is stopped.
asio::awaitable<void> buffered_audio_delivery_loop(exec::TaskScope& scope, FrameStore& store,
                                                   std::shared_ptr<ReceiverEventSink> event_sink);

}  // namespace ferrowind::stream

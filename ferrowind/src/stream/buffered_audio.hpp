#pragma once

// An AirPlay 2 buffered audio stream (stream type 103): the sender connects once to the TCP
// port its stream SETUP answered and sends length-prefixed, individually sealed RTP packets
// seconds ahead of their play time. The receive task decrypts, decodes and resamples them into
// the stream's FrameStore under their RTP timestamps; the session's PlayoutCommands (anchor,
// flush, stop) act on the store as they are sent; a delivery thread of its own writes the
// frames that the play clock has reached to the stream's PcmSink.
//
// Stream SETUP starts a stream and keeps two handles of it:
//
//   auto listener = bind_tcp_listener(session.executor, local_bind_addr(session));
//   BufferedAudioSetup setup{std::move(*listener), util::SecretBytes(shk), session.peer_address.address(),
//                            {shared.output_sample_rate, shared.max_channels}, shared.event_sink};
//   auto stream = start_buffered_audio(session.executor, std::move(setup));
//   if (!stream) ...;                          // nothing runs; the listener is closed
//   session.streams.buffered_audio = *stream;  // SETRATEANCHORTIME, FLUSHBUFFERED, TEARDOWN
//   set_active_stream(shared.active_stream, ActiveStream::buffered(std::move(*stream)));
//
// The receive task and the delivery thread are the stream's parts (net/task.hpp), held by its
// sessions. A Stop command closes the store, which ends playout and the delivery thread; the
// end of the sender's connection ends the receive task, after which what the store still holds
// plays out when it is playing; the release of the last session closes the store and stops both
// parts. The key is wiped however the receive task ends.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/primitives.hpp"
#include "error.hpp"
#include "net/activity.hpp"
#include "net/task.hpp"
#include "sink.hpp"
#include "util/log.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::stream {

// What one buffered audio stream may hold of decoded audio, in bytes, before its oldest frames
// are dropped: 64 MiB is some 170 s of 48 kHz stereo floats, far more than senders send ahead.
inline constexpr std::size_t kDefaultBufferedStoreMaxBytes = std::size_t{64} << 20;

// The configured output rate and channel limit of the server; none keeps the stream's own.
struct AudioOutputOptions {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> max_channels;
};

// The format codes of a buffered packet's SSRC word.
enum class BufferedAudioFormat : std::uint32_t {
  None = 0x00000000,
  Alac44100S16Stereo = 0x0000FACE,
  Alac48000S24Stereo = 0x15000000,
  Aac44100F24Stereo = 0x16000000,
  Aac48000F24Stereo = 0x17000000,
  Aac48000F24Surround51 = 0x27000000,
  Aac48000F24Surround71 = 0x28000000,
};
// The name, e.g. "Aac44100F24Stereo".
std::string_view to_string(BufferedAudioFormat format);

struct BufferedSourceFormat {
  BufferedAudioFormat format = BufferedAudioFormat::None;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  // ALAC with 16 or 24 bits; else AAC.
  bool alac = false;
  std::uint8_t bit_depth = 0;
};
// The six recognised codes; none for None and every other value, which the receiver refuses:
// a packet is never decoded as a format it does not say it has.
std::optional<BufferedSourceFormat> recognise_buffered_format(std::uint32_t ssrc);

// Opens one sealed audio packet, buffered or realtime: ChaCha20-Poly1305 with the nonce of 4
// zero bytes and the packet's last 8 bytes, the timestamp and SSRC bytes (4 to 11) as additional
// data, and the bytes from 12 up to the nonce tail as ciphertext followed by its tag. The
// plaintext's length, or none (the bytes written wiped) when the packet cannot hold a tag,
// `plain` is too small or authentication fails.
std::optional<std::size_t> open_audio_packet(crypto::ChaChaPoly& cipher, std::span<const std::uint8_t> packet,
                                             std::span<std::uint8_t> plain);

// Frames per ALAC packet of a buffered stream whose SETUP gives no other figure.
inline constexpr std::uint32_t kBufferedAlacFramesPerPacket = 352;

// The play clock: only elapsed time is read from it, so it is monotonic. Tests inject one.
using PlayClock = std::function<std::chrono::steady_clock::time_point()>;

// The session's commands to the stream, carried out as they are sent.
struct PlayoutCommand {
  // SETRATEANCHORTIME: a non-zero rate plays, 0 pauses.
  struct Anchor {
    std::uint32_t rtp_time = 0;
    std::uint32_t rate = 0;
  };
  // FLUSHBUFFERED. With "flushUntilTS" the frames from "flushFromTS" (from the oldest when it
  // is absent) to "flushUntilTS", both included, are removed, in serial-number order across the
  // 2^32 wrap. Without it, "flushFromSeq" to "flushUntilSeq" are compared with the keys as
  // plain unsigned numbers, as a sender that sends no timestamps would have it.
  struct Flush {
    std::uint32_t from = 0;
    std::uint32_t until = 0;
    std::optional<std::uint32_t> from_ts;
    std::optional<std::uint32_t> until_ts;
  };
  // TEARDOWN, or a later stream taking the receiver's slot.
  struct Stop {};

  std::variant<Anchor, Flush, Stop> command;
};

// The decoded frames of one stream at the output format, keyed by RTP timestamp, and its play
// anchor. Keys are ordered in serial-number order (RFC 1982) from the stream's latest key, so
// that the timestamps that follow the 2^32 wrap sort after those before it. One lock guards it;
// its condition wakes the delivery thread.
class FrameStore {
 public:
  // Audio held at most, at the output format; beyond it the oldest frames are dropped, so a
  // sender that never anchors (or sends far ahead) cannot grow the store without bound.
  static constexpr std::uint32_t kMaxSeconds = 60;
  // The lead of an anchor on the oldest buffered frame: it becomes due 100 ms later.
  static constexpr std::uint32_t kAnchorLeadDivisor = 10;

  // `max_bytes` bounds what the frames hold in memory, their bookkeeping included: a sender of
  // tiny packets reaches it long before the bound in seconds.
  explicit FrameStore(AudioOutputOptions output, PlayClock clock = {},
                      std::size_t max_bytes = kDefaultBufferedStoreMaxBytes);
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  struct Incoming {
    std::uint32_t rtp_time = 0;
    std::vector<float> samples;
  };

  // The receive task's operations, each under the lock. Frames inserted after set_format carry
  // the new output format.
  void set_format(std::uint32_t output_rate, std::uint8_t output_channels, std::uint32_t source_rate);
  // Replaces a frame with the same timestamp. Frames inserted after the close are discarded.
  // Samples are kept at their size, whatever room their vector had.
  void insert_frame(std::uint32_t rtp_time, std::vector<float> samples);
  // The frames of one read from the sender, in arrival order, under one lock and one wake-up.
  void insert_frames(std::span<Incoming> frames);
  // Discards every frame; it stays closed, and the delivery thread ends.
  void close_store();
  // The sender has nothing more: a playing store plays what it holds and then closes; any
  // other closes now.
  void end_input();

  // The session's commands.
  void anchor(const PlayoutCommand::Anchor& command);
  void flush(const PlayoutCommand::Flush& command);

  // A frame keeps the output format it was decoded to: a format change reaches the audio
  // output with the change's first frame, not while frames of the old format still play.
  struct Frame {
    AudioFormat format;
    std::vector<float> samples;
  };

  // The frames due at the play clock's reading, in key order, taken out of the store. Nothing
  // while paused or closed.
  std::vector<Frame> take_due();

  bool closed() const;
  bool playing() const;
  // The stored keys in play order.
  std::vector<std::uint32_t> keys() const;
  // The RTP time of the play anchor.
  std::uint32_t anchor_rtp() const;
  AudioFormat output_format() const;
  std::uint32_t source_rate() const;
  // What the stored frames hold in memory, as the bound counts it.
  std::size_t held_bytes() const;
  // How many flushes were carried out: the receive task discards what its resampler still
  // holds of the audio before a flush.
  std::uint64_t flushes() const { return flushes_.load(std::memory_order_acquire); }

 private:
  friend void buffered_audio_delivery_loop(std::stop_token stop, const std::shared_ptr<FrameStore>& store,
                                           std::shared_ptr<ReceiverEventSink> event_sink);
  // With the lock held: the key extended to 64 bits, nearest to the latest key.
  std::int64_t extend(std::uint32_t key) const;
  std::int64_t position_locked() const;
  // How long the delivery thread sleeps: until the oldest frame is due or, after a pass that
  // wrote frames, until the first frame a period or more ahead is.
  std::chrono::nanoseconds next_wake_locked(bool wrote) const;
  // Appends the due frames to `due`, whose room the delivery thread keeps from pass to pass.
  void take_due_locked(std::vector<Frame>& due);
  void insert_locked(std::uint32_t rtp_time, std::vector<float> samples, bool& wake);
  void erase_oldest_locked();
  void enforce_bound_locked();
  void close_locked();
  void notify_locked() { wake_pending_ = true; }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PlayClock clock_;
  std::map<std::int64_t, Frame> frames_;
  std::size_t stored_samples_ = 0;
  std::size_t stored_bytes_ = 0;
  std::size_t max_bytes_;
  // The latest key seen, extended; keys are placed relative to it.
  std::optional<std::int64_t> reference_;
  std::int64_t anchor_ext_ = 0;
  std::chrono::steady_clock::time_point anchor_time_{};
  bool playing_ = false;
  std::uint32_t sample_rate_;
  std::uint8_t channels_ = 2;
  std::uint32_t source_rate_;
  bool closed_ = false;
  bool input_ended_ = false;
  // The delivery thread waits for a frame or an anchor; else it sleeps until its next wake-up
  // and is woken earlier only for a frame that is already due.
  bool delivery_waiting_ = false;
  // Set with every wake-up, so that the delivery thread's timed wait ends for it.
  bool wake_pending_ = false;
  std::size_t bound_drops_ = 0;
  std::size_t byte_drops_ = 0;
  log::WarnLimiter bound_drop_warn_;
  log::WarnLimiter byte_drop_warn_;
  std::atomic<std::uint64_t> flushes_{0};
};

namespace detail {
struct BufferedStream;
}

struct BufferedAudioSetup {
  // Bound by stream SETUP; one connection is taken from it.
  asio::ip::tcp::acceptor listener;
  // The stream's "shk", 32 bytes.
  util::SecretBytes key;
  // The control connection's peer: connections from any other address are refused.
  asio::ip::address sender;
  AudioOutputOptions output;
  std::shared_ptr<ReceiverEventSink> event_sink;
  // The stream's "spf" when its SETUP carries one: the frame length of ALAC packets.
  std::uint32_t frames_per_packet = kBufferedAlacFramesPerPacket;
  // Empty: std::chrono::steady_clock.
  PlayClock clock;
  // ServerConfig's buffered_store_max_bytes.
  std::size_t store_max_bytes = kDefaultBufferedStoreMaxBytes;
  // The control connection's stream activity, marked at the start and at every packet that
  // authenticated and decoded to audio.
  std::shared_ptr<net::StreamActivity> activity;
};

// The sending end of one stream's commands. Copies share the stream; its parts are held by
// them, and releasing the last copy ends the stream as Stop does and stops the parts.
class BufferedAudioSession {
 public:
  // Takes the store's lock only; nothing once the stream has stopped.
  void send(PlayoutCommand command) const;
  // The store the stream plays from (for tests and benchmarks).
  const std::shared_ptr<FrameStore>& store() const;
  // The stream's receive task and delivery thread: awaited by whoever ends the stream, also
  // after the last session has gone.
  std::shared_ptr<const net::TaskGroup> parts() const;

 private:
  friend Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor&, BufferedAudioSetup);
  explicit BufferedAudioSession(std::shared_ptr<detail::BufferedStream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<detail::BufferedStream> stream_;
};

// Starts the delivery thread and the receive task (on the executor) and returns the first
// session. Fails, with nothing left running, for a key that is not 32 bytes, a missing event
// sink or when the thread cannot be started.
Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor& executor, BufferedAudioSetup setup);

// The body of the delivery thread: writes due frames to the PcmSink it opens at the first
// frame, and again at the first frame of each new format, until the store closes or `stop` is
// requested.
void buffered_audio_delivery_loop(std::stop_token stop, const std::shared_ptr<FrameStore>& store,
                                  std::shared_ptr<ReceiverEventSink> event_sink);

}  // namespace ferrowind::stream

#pragma once

// The decoded frames of one AirPlay 2 buffered audio stream and its play anchor: what the
// stream's receive task fills, the session's commands act on, and its delivery empties at the
// play clock's pace. The store decides which frames are due and when the delivery's next pass
// is; it never waits itself, so everything it does can be driven by a test without a socket or
// a thread. Its signal is how it wakes the delivery.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "exec/task.hpp"
#include "sink.hpp"
#include "stream/pcm_output.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

// What one buffered audio stream may hold of decoded audio, in bytes, before its oldest frames
// are dropped: 64 MiB is some 170 s of 48 kHz stereo floats, far more than senders send ahead.
inline constexpr std::size_t kDefaultBufferedStoreMaxBytes = std::size_t{64} << 20;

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

// Keys are RTP timestamps, ordered in serial-number order (RFC 1982) from the stream's latest
// key, so that the timestamps that follow the 2^32 wrap sort after those before it. One lock
// guards the store.
class FrameStore {
 public:
  // Audio held at most, at the output format; beyond it the oldest frames are dropped, so a
  // sender that never anchors (or sends far ahead) cannot grow the store without bound.
  static constexpr std::uint32_t kMaxSeconds = 60;
  // The lead of an anchor on the oldest buffered frame: it becomes due 100 ms later.
  static constexpr std::uint32_t kAnchorLeadDivisor = 10;
  // While the stream plays at its pace, a pass of the delivery that wrote frames is followed by
  // the next one only when the frames due within a period of the oldest one left have all come
  // due, not at every frame: each pass hands the sink up to a period of audio (several short
  // packets, or two long ones), and no frame is written more than a period after it is due,
  // well within what an audio output buffers. A pass costs far more than the writes it makes.
  static constexpr std::chrono::milliseconds kDeliveryPeriod{40};
  // The longest wait between passes while playing: an anchor, a frame that must be written
  // sooner, a format or the close wakes the delivery earlier.
  static constexpr std::chrono::milliseconds kDeliveryMaxWait{100};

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
  // Discards every frame; it stays closed, and the delivery ends.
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

  // One pass of the delivery, under one lock and one reading of the play clock: the frames due
  // are appended to `due` (whose room the delivery keeps from pass to pass) and the next pass
  // is planned. Playing, it is due when the oldest frame left is, after a pass that wrote
  // nothing, and else when the last frame due within a period of that oldest one is; never
  // more than kDeliveryMaxWait later.
  struct DeliveryPass {
    // On the play clock; none while paused or empty: the next pass waits for the signal.
    std::optional<std::chrono::steady_clock::time_point> next;
    // Closed, now or before: the delivery ends.
    bool closed = false;
  };
  DeliveryPass take_due(std::vector<Frame>& due);
  // Notified by every change that may bring the next pass forward: a frame that must be written
  // sooner than the pass planned, an anchor, a format, the end of input, the close. The
  // delivery waits on it, to the next pass's time.
  exec::TaskSignal& delivery_signal() { return delivery_signal_; }
  // The play clock's reading.
  std::chrono::steady_clock::time_point now() const { return clock_(); }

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
  // The delivery's last pass while playing: when it was and when it planned the next, on the
  // play clock. None once a pass found the store paused, empty or closed.
  struct PassRecord {
    std::chrono::steady_clock::time_point at;
    std::optional<std::chrono::steady_clock::time_point> next;
  };
  std::optional<PassRecord> last_pass() const;
  // How many flushes were carried out: the receive task discards what its resampler still
  // holds of the audio before a flush.
  std::uint64_t flushes() const { return flushes_.load(std::memory_order_acquire); }

 private:
  // With the lock held: the key extended to 64 bits, nearest to the latest key.
  std::int64_t extend(std::uint32_t key) const;
  // The play position at a reading of the play clock.
  std::int64_t position_locked(std::chrono::steady_clock::time_point at) const;
  std::int64_t position_locked() const { return position_locked(clock_()); }
  // The first reading of the play clock at which the key is due.
  std::chrono::steady_clock::time_point due_time_locked(std::int64_t key) const;
  // When the next pass is due, after one at `at` that took what was due then.
  std::optional<std::chrono::steady_clock::time_point> plan_locked(std::chrono::steady_clock::time_point at,
                                                                   bool wrote) const;
  void take_due_locked(std::int64_t position, std::vector<Frame>& due);
  // True when the flush closed the store.
  bool flush_locked(const PlayoutCommand::Flush& command);
  void insert_locked(std::uint32_t rtp_time, std::vector<float> samples, bool& wake);
  void erase_oldest_locked();
  void enforce_bound_locked();
  void close_locked();

  mutable std::mutex mutex_;
  exec::TaskSignal delivery_signal_;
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
  std::optional<PassRecord> last_pass_;
  std::size_t bound_drops_ = 0;
  std::size_t byte_drops_ = 0;
  log::WarnLimiter bound_drop_warn_;
  log::WarnLimiter byte_drop_warn_;
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace ferrowind::stream

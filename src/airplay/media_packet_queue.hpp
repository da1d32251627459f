#pragma once

// Everything a native session delivers to the web client travels as media packets through one
// bounded queue: many senders on the receiver's threads, one reader on the command side. It
// closes for the reader when every sending end is gone and for senders when the receiving end
// is gone.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "exec/channel_end.hpp"
#include "exec/task.hpp"
#include "sink.hpp"

namespace orbelune::airplay {

using SteadyClock = std::chrono::steady_clock;

enum class MediaPacketKind : std::uint8_t {
  VideoConfig = 1,
  VideoFrame = 2,
  AudioParams = 3,
  AudioPcm = 4,
  VideoEnded = 5,
  ReceiverError = 6,
  HevcUnsupported = 7,
  Resync = 8,
};

inline constexpr std::size_t kMediaPacketHeaderSize = 9;
inline constexpr std::size_t kMaxMediaPayload = 0x200000;
inline constexpr std::size_t kMediaQueueCapacity = 256;
// A batch takes another packet while it holds at most this many bytes.
inline constexpr std::size_t kMediaBatchThreshold = 0x3fffff;

// A payload shared immutably, as the receiver hands it over.
using SharedPayload = ferrowind::SharedBytes;

// Kind, value as 64-bit little-endian, payload.
class MediaPacket {
 public:
  // A header of zeros: only a placeholder for results that must be default-constructible.
  MediaPacket() = default;
  // The payload copied once, into one allocation (none when it is empty).
  MediaPacket(MediaPacketKind kind, std::uint64_t value, std::span<const std::uint8_t> payload = {});
  // Holds the receiver's payload itself, without a copy or an allocation; the batch is where its
  // bytes are copied.
  static MediaPacket sharing(MediaPacketKind kind, std::uint64_t value, SharedPayload payload);

  MediaPacketKind kind() const { return static_cast<MediaPacketKind>(header_[0]); }
  std::uint64_t value() const;
  std::span<const std::uint8_t> header() const { return header_; }
  std::span<const std::uint8_t> payload() const;
  // The whole packet as one buffer, a copy; batches take header and payload apart instead.
  std::vector<std::uint8_t> bytes() const;
  std::size_t size() const { return kMediaPacketHeaderSize + payload().size(); }

 private:
  // Held in place: a packet that shares its payload needs no allocation of its own.
  std::array<std::uint8_t, kMediaPacketHeaderSize> header_{};
  // The payload unless it is shared.
  std::vector<std::uint8_t> owned_;
  SharedPayload shared_;
};

using MediaBatch = std::vector<std::uint8_t>;

enum class SendResult : std::uint8_t { Sent, Full, Closed };

// What the queue holds for its reader, and how long the reader has been away.
struct QueueHold {
  std::size_t depth = 0;
  // Since the oldest packet still held was queued; zero when none is.
  SteadyClock::duration oldest = SteadyClock::duration::zero();
  // Since the reader last took a packet or waited for one (since the queue opened, before that).
  SteadyClock::duration since_read = SteadyClock::duration::zero();
};
enum class RecvError : std::uint8_t { TimedOut, Closed };

class MediaSender;
class MediaReceiver;

class MediaPacketQueue {
 public:
  struct Ends;
  static Ends open(std::size_t capacity = kMediaQueueCapacity);

  struct State;
  struct SenderGoes {
    static void copied(State& state);
    static void release(State& state);
  };
  struct ReceiverGoes {
    static void release(State& state);
  };
};

// A sending end; copies are further sending ends.
class MediaSender {
 public:
  // Queues at once or not at all; a refused packet is dropped.
  SendResult try_send(MediaPacket packet) const;
  // Waits up to `timeout` for a free slot. Full means the time ran out; the packet is dropped
  // unless Sent.
  asio::awaitable<SendResult> send_for(MediaPacket packet, SteadyClock::duration timeout) const;
  // Slots neither holding a packet nor taken; 0 once closed.
  std::size_t free_slots() const;
  // The receiving end is gone: nothing sent is read any more.
  bool closed() const;
  QueueHold hold() const;

 private:
  friend class MediaPacketQueue;
  explicit MediaSender(std::shared_ptr<MediaPacketQueue::State> state);
  ferrowind::exec::ChannelEnd<MediaPacketQueue::State, MediaPacketQueue::SenderGoes> state_;
};

// The receiving end. Packets still queued when the last sender goes are delivered before the
// queue reads as closed. The wait takes its time-out as an argument: raced against another
// operation instead (asio's `||`), a packet taken just as the race is lost would be dropped
// with the losing result.
class MediaReceiver {
 public:
  // None when the queue is empty or closed.
  std::optional<MediaPacket> try_recv();
  asio::awaitable<std::expected<MediaPacket, RecvError>> async_recv_for(SteadyClock::duration timeout);

 private:
  friend class MediaPacketQueue;
  friend void drain_media_batch(MediaPacket first, MediaReceiver& rx, MediaBatch& batch, std::size_t threshold);
  explicit MediaReceiver(std::shared_ptr<MediaPacketQueue::State> state);
  ferrowind::exec::ChannelEnd<MediaPacketQueue::State, MediaPacketQueue::ReceiverGoes> state_;
  // The packets a drain takes together, kept between drains for its storage; empty otherwise.
  std::vector<MediaPacket> taken_;
};

struct MediaPacketQueue::Ends {
  MediaSender tx;
  MediaReceiver rx;
};

// The receiving end shared by the session record and the read in progress: one reader at a
// time, a second one is refused instead of waiting.
class SharedMediaReceiver : public std::enable_shared_from_this<SharedMediaReceiver> {
 public:
  explicit SharedMediaReceiver(MediaReceiver rx) : rx_(std::move(rx)) {}

  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(std::move(other.owner_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->held_.store(false, std::memory_order_release);
    }
    MediaReceiver& receiver() { return owner_->rx_; }

   private:
    friend class SharedMediaReceiver;
    explicit Lease(std::shared_ptr<SharedMediaReceiver> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SharedMediaReceiver> owner_;
  };

  // None while another read holds it.
  std::optional<Lease> try_lock();

 private:
  std::atomic<bool> held_{false};
  MediaReceiver rx_;
};

std::shared_ptr<SharedMediaReceiver> new_shared_media_receiver(MediaReceiver rx);

// The answer of one read: `first` and then whatever is queued, each prefixed by its 32-bit
// little-endian length, while the batch holds at most `threshold` bytes.
MediaBatch drain_media_batch(MediaPacket first, MediaReceiver& rx, std::size_t threshold = kMediaBatchThreshold);
// The same into `batch`, whose bytes are replaced and whose storage is kept, so a reader that
// hands its batch on before the next read allocates nothing per read.
void drain_media_batch(MediaPacket first, MediaReceiver& rx, MediaBatch& batch,
                       std::size_t threshold = kMediaBatchThreshold);

}  // namespace orbelune::airplay

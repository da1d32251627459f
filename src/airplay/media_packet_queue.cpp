#include "airplay/media_packet_queue.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "util/little_endian.hpp"

namespace orbelune::airplay {

MediaPacket::MediaPacket(MediaPacketKind kind, std::uint64_t value, std::span<const std::uint8_t> payload)
    : owned_(payload.begin(), payload.end()) {
  header_[0] = static_cast<std::uint8_t>(kind);
  ferrowind::util::store_little_endian(std::span(header_).subspan<1, 8>(), value);
}

MediaPacket MediaPacket::sharing(MediaPacketKind kind, std::uint64_t value, SharedPayload payload) {
  MediaPacket packet(kind, value);
  packet.shared_ = std::move(payload);
  return packet;
}

std::span<const std::uint8_t> MediaPacket::payload() const {
  if (shared_) return std::span(*shared_);
  return owned_;
}

std::vector<std::uint8_t> MediaPacket::bytes() const {
  const auto p = payload();
  std::vector<std::uint8_t> all;
  all.reserve(kMediaPacketHeaderSize + p.size());
  all.insert(all.end(), header_.begin(), header_.end());
  all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::uint64_t MediaPacket::value() const {
  return ferrowind::util::load_little_endian(std::span(header_).subspan<1, 8>());
}

namespace {

using Waiters = std::vector<std::shared_ptr<ferrowind::exec::TaskSignal>>;

// Given once the queue's mutex is released: a waiter woken under it would only block on it.
void wake(const Waiters& waiters) {
  for (const auto& waiter : waiters) waiter->notify();
}

}  // namespace

// Everything but the count of sending ends is guarded by the mutex. Every wait is on a
// TaskSignal: the waiter says so under the mutex, and whoever changes what it waits for takes
// that under the mutex too and gives the signal once the mutex is released.
struct MediaPacketQueue::State {
  explicit State(std::size_t cap) : slots(cap), queued_at(cap), capacity(cap) {}

  bool full() const { return count >= capacity; }
  bool empty() const { return count == 0; }
  // Under the mutex, into a slot that is free. The reader, when it waits, is to be woken.
  bool place(MediaPacket& packet) {
    const std::size_t slot = (head + count) % capacity;
    slots[slot] = std::move(packet);
    queued_at[slot] = SteadyClock::now();
    ++count;
    return std::exchange(reader_waiting, false);
  }
  // Takes the mutex, and wakes the reader once it is released. The packet is moved only when
  // it was queued.
  SendResult push(MediaPacket& packet) {
    bool wake_reader = false;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return SendResult::Closed;
      if (full()) return SendResult::Full;
      wake_reader = place(packet);
    }
    if (wake_reader) readable.notify();
    return SendResult::Sent;
  }
  // The oldest packet, still queued.
  const MediaPacket& front() const { return slots[head]; }
  // The oldest packet out of a queue that is not empty; waking the senders is the caller's.
  MediaPacket take_front() {
    last_read = SteadyClock::now();
    MediaPacket p = std::move(slots[head]);
    head = (head + 1) % capacity;
    --count;
    return p;
  }
  // Zero is final, since only a live sending end is ever copied: once it is seen, no packet
  // can follow.
  bool no_senders() const { return senders.load(std::memory_order_acquire) == 0; }
  bool closed_for_reader() const { return empty() && no_senders(); }

  std::mutex mutex;
  // A ring of `capacity` slots, made once: queuing allocates nothing. A slot not in use holds
  // an empty packet, so a payload is let go of as soon as its packet is taken.
  std::vector<MediaPacket> slots;
  // When each slot's packet was queued.
  std::vector<SteadyClock::time_point> queued_at;
  std::size_t head = 0;
  std::size_t count = 0;
  const std::size_t capacity;
  // Changed without the mutex, so that making and letting go of a sending end (one per packet
  // that may wait for room) does not contend with the reader; only the last one takes it, to
  // wake the reader.
  std::atomic<std::size_t> senders{0};
  bool receiver_alive = true;
  SteadyClock::time_point last_read = SteadyClock::now();
  // The one reader's signal, and whether it waits on it.
  ferrowind::exec::TaskSignal readable;
  bool reader_waiting = false;
  // A signal of each sender waiting for room.
  Waiters room_waiters;
};

MediaPacketQueue::Ends MediaPacketQueue::open(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  MediaSender tx(state);
  return Ends{std::move(tx), MediaReceiver(std::move(state))};
}

// --- sending end ---

MediaSender::MediaSender(std::shared_ptr<MediaPacketQueue::State> state) : state_(std::move(state)) {
  state_->senders.fetch_add(1, std::memory_order_relaxed);
}

void MediaPacketQueue::SenderGoes::copied(State& state) {
  // Relaxed: the end copied keeps the count above zero until the copy is counted.
  state.senders.fetch_add(1, std::memory_order_relaxed);
}

void MediaPacketQueue::SenderGoes::release(State& state) {
  // Release: what this end queued is seen by the reader that sees the count at zero.
  if (state.senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // A reader that saw a sender left is waiting by the time the mutex is free, and is woken.
  bool wake_reader = false;
  {
    std::lock_guard lock(state.mutex);
    wake_reader = std::exchange(state.reader_waiting, false);
  }
  if (wake_reader) state.readable.notify();
}

SendResult MediaSender::try_send(MediaPacket packet) const {
  if (!state_) return SendResult::Closed;
  return state_->push(packet);
}

std::size_t MediaSender::free_slots() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return 0;
  return state_->capacity - state_->count;
}

bool MediaSender::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_alive;
}

QueueHold MediaSender::hold() const {
  if (!state_) return {};
  const auto now = SteadyClock::now();
  std::lock_guard lock(state_->mutex);
  QueueHold hold{.depth = state_->count, .since_read = now - state_->last_read};
  if (!state_->empty()) hold.oldest = now - state_->queued_at[state_->head];
  return hold;
}

namespace {

// Takes its own sending end, so the queue stays open for the reader while a packet is waiting.
asio::awaitable<SendResult> send_waiting([[maybe_unused]] MediaSender self,
                                         std::shared_ptr<MediaPacketQueue::State> state, MediaPacket packet,
                                         SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  // Made once the queue was found full, so that a send that finds room allocates nothing.
  std::shared_ptr<ferrowind::exec::TaskSignal> room;
  bool last = false;
  for (;;) {
    SendResult result = SendResult::Full;
    bool wake_reader = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) {
        result = SendResult::Closed;
      } else if (!state->full()) {
        wake_reader = state->place(packet);
        result = SendResult::Sent;
      }
      // Registered under the mutex that the taker of a packet holds, so no room is missed.
      if (result != SendResult::Full || last) {
        if (room) std::erase(state->room_waiters, room);
      } else if (room && std::ranges::find(state->room_waiters, room) == state->room_waiters.end()) {
        state->room_waiters.push_back(room);
      }
    }
    if (wake_reader) state->readable.notify();
    if (result != SendResult::Full || last) co_return result;
    if (!room) {
      room = std::make_shared<ferrowind::exec::TaskSignal>();
      continue;
    }
    if (!co_await room->wait_until(deadline)) last = true;
  }
}

}  // namespace

asio::awaitable<SendResult> MediaSender::send_for(MediaPacket packet, SteadyClock::duration timeout) const {
  if (!state_)
    return [](MediaPacket) -> asio::awaitable<SendResult> { co_return SendResult::Closed; }(std::move(packet));
  return send_waiting(*this, state_.shared(), std::move(packet), timeout);
}

// --- receiving end ---

MediaReceiver::MediaReceiver(std::shared_ptr<MediaPacketQueue::State> state) : state_(std::move(state)) {}

void MediaPacketQueue::ReceiverGoes::release(State& state) {
  // The packets still queued, let go of outside the mutex with their payloads.
  std::vector<MediaPacket> dropped;
  Waiters senders;
  {
    std::lock_guard lock(state.mutex);
    state.receiver_alive = false;
    dropped.swap(state.slots);
    state.count = 0;
    senders = std::exchange(state.room_waiters, {});
  }
  wake(senders);
}

std::optional<MediaPacket> MediaReceiver::try_recv() {
  if (!state_) return std::nullopt;
  Waiters senders;
  std::optional<MediaPacket> p;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->empty()) return std::nullopt;
    p.emplace(state_->take_front());
    senders = std::exchange(state_->room_waiters, {});
  }
  wake(senders);
  return p;
}

namespace {

asio::awaitable<std::expected<MediaPacket, RecvError>> recv_waiting(std::shared_ptr<MediaPacketQueue::State> state,
                                                                    SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  bool last = false;
  for (;;) {
    std::optional<std::expected<MediaPacket, RecvError>> result;
    Waiters senders;
    {
      std::lock_guard lock(state->mutex);
      if (!state->empty()) {
        result.emplace(state->take_front());
        senders = std::exchange(state->room_waiters, {});
      } else if (state->no_senders()) {
        result.emplace(std::unexpected(RecvError::Closed));
      } else if (last) {
        result.emplace(std::unexpected(RecvError::TimedOut));
      }
      // Said under the mutex that every sender takes, so no packet and no close is missed.
      state->reader_waiting = !result;
      if (!result) state->last_read = SteadyClock::now();
    }
    wake(senders);
    if (result) co_return std::move(*result);
    if (!co_await state->readable.wait_until(deadline)) last = true;
  }
}

}  // namespace

asio::awaitable<std::expected<MediaPacket, RecvError>> MediaReceiver::async_recv_for(SteadyClock::duration timeout) {
  if (!state_) {
    return []() -> asio::awaitable<std::expected<MediaPacket, RecvError>> {
      co_return std::unexpected(RecvError::Closed);
    }();
  }
  return recv_waiting(state_.shared(), timeout);
}

// --- shared receiving end and batches ---

std::optional<SharedMediaReceiver::Lease> SharedMediaReceiver::try_lock() {
  bool expected = false;
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
  return Lease(shared_from_this());
}

std::shared_ptr<SharedMediaReceiver> new_shared_media_receiver(MediaReceiver rx) {
  return std::make_shared<SharedMediaReceiver>(std::move(rx));
}

namespace {

void append_entry(MediaBatch& batch, const MediaPacket& packet) {
  std::array<std::uint8_t, 4> length;
  ferrowind::util::store_little_endian(std::span(length), static_cast<std::uint32_t>(packet.size()));
  batch.insert(batch.end(), length.begin(), length.end());
  const auto header = packet.header();
  batch.insert(batch.end(), header.begin(), header.end());
  const auto payload = packet.payload();
  batch.insert(batch.end(), payload.begin(), payload.end());
}

}  // namespace

MediaBatch drain_media_batch(MediaPacket first, MediaReceiver& rx, std::size_t threshold) {
  MediaBatch batch;
  drain_media_batch(std::move(first), rx, batch, threshold);
  return batch;
}

void drain_media_batch(MediaPacket first, MediaReceiver& rx, MediaBatch& batch, std::size_t threshold) {
  // Packets are taken first, all under one hold of the mutex, so that the batch is sized once,
  // to its final size.
  std::size_t total = 4 + first.size();
  auto& taken = rx.taken_;
  if (rx.state_ && total <= threshold) {
    auto& state = *rx.state_;
    // Room for a full queue, made before the mutex is taken and kept.
    taken.reserve(state.capacity);
    Waiters senders;
    {
      std::lock_guard lock(state.mutex);
      while (total <= threshold && !state.empty()) {
        total += 4 + state.front().size();
        taken.push_back(state.take_front());
      }
      if (!taken.empty()) senders = std::exchange(state.room_waiters, {});
    }
    wake(senders);
  }
  batch.clear();
  batch.reserve(total);
  append_entry(batch, first);
  for (const auto& p : taken) append_entry(batch, p);
  // The payloads go back to the receiver now; the storage stays for the next drain.
  taken.clear();
}

}  // namespace orbelune::airplay

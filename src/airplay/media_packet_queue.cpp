#include "airplay/media_packet_queue.hpp"

#include <asio/this_coro.hpp>

#include <iterator>
#include <mutex>
#include <utility>

namespace orbelune::airplay {

MediaPacket::MediaPacket(MediaPacketKind kind, std::uint64_t value, std::span<const std::uint8_t> payload)
    : owned_(payload.begin(), payload.end()) {
  header_[0] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 8; ++i) header_[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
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
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{header_[1 + i]} << (8 * i);
  return v;
}

// Everything but the count of sending ends is guarded by the mutex. The wake-ups that the
// operations below take are given by their callers once the mutex is released.
struct MediaPacketQueue::State {
  explicit State(std::size_t cap) : slots(cap), capacity(cap) {}

  bool full() const { return count >= capacity; }
  bool empty() const { return count == 0; }
  // Takes the mutex, and wakes the readers once it is released. The packet is moved only when
  // it was queued.
  SendResult push(MediaPacket& packet) {
    Wake wake;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return SendResult::Closed;
      if (full()) return SendResult::Full;
      slots[(head + count) % capacity] = std::move(packet);
      ++count;
      wake = readers.take_all();
    }
    wake.give();
    return SendResult::Sent;
  }
  std::optional<MediaPacket> pop(Wake& wake) {
    if (empty()) return std::nullopt;
    std::optional<MediaPacket> p(take_front());
    wake = senders_waiting.take_all();
    return p;
  }
  // The oldest packet, still queued.
  const MediaPacket& front() const { return slots[head]; }
  // The oldest packet out of a queue that is not empty; waking the senders is the caller's.
  MediaPacket take_front() {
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
  std::size_t head = 0;
  std::size_t count = 0;
  const std::size_t capacity;
  // Changed without the mutex, so that making and letting go of a sending end (one per packet
  // that may wait for room) does not contend with the reader; only the last one takes it, to
  // wake the reader.
  std::atomic<std::size_t> senders{0};
  bool receiver_alive = true;
  WakeList readers;
  WakeList senders_waiting;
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

MediaSender::MediaSender(const MediaSender& other) : state_(other.state_) {
  // Relaxed: `other` keeps the count above zero until this one is counted.
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

MediaSender& MediaSender::operator=(const MediaSender& other) {
  if (this != &other) {
    MediaSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MediaSender::MediaSender(MediaSender&& other) noexcept : state_(std::move(other.state_)) {}

MediaSender& MediaSender::operator=(MediaSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

MediaSender::~MediaSender() { release(); }

void MediaSender::release() {
  if (!state_) return;
  // Release: what this end queued is seen by the reader that sees the count at zero.
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // A reader that saw a sender left is waiting by the time the mutex is free, and is woken.
    Wake wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->readers.take_all();
    }
    wake.give();
  }
  state_.reset();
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

namespace {

// Takes its own sending end, so the queue stays open for the reader while a packet is waiting.
asio::awaitable<SendResult> send_waiting([[maybe_unused]] MediaSender self, std::shared_ptr<MediaPacketQueue::State> state,
                                         MediaPacket packet, SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (SendResult r = state->push(packet); r != SendResult::Full) co_return r;
    WaitResult w = co_await state->senders_waiting.async_wait_until(
        state->mutex, [s = state.get()] { return !s->receiver_alive || !s->full(); }, deadline);
    if (w != WaitResult::Woken) co_return state->push(packet);
  }
}

}  // namespace

asio::awaitable<SendResult> MediaSender::send_for(MediaPacket packet, SteadyClock::duration timeout) const {
  if (!state_) return [](MediaPacket) -> asio::awaitable<SendResult> { co_return SendResult::Closed; }(std::move(packet));
  return send_waiting(*this, state_, std::move(packet), timeout);
}

// --- receiving end ---

MediaReceiver::MediaReceiver(std::shared_ptr<MediaPacketQueue::State> state) : state_(std::move(state)) {}

MediaReceiver::MediaReceiver(MediaReceiver&& other) noexcept
    : state_(std::move(other.state_)), taken_(std::move(other.taken_)) {}

MediaReceiver& MediaReceiver::operator=(MediaReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

MediaReceiver::~MediaReceiver() { release(); }

void MediaReceiver::release() {
  if (!state_) return;
  // The packets still queued, let go of outside the mutex with their payloads.
  std::vector<MediaPacket> dropped;
  Wake wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->slots);
    state_->count = 0;
    wake = state_->senders_waiting.take_all();
  }
  wake.give();
  state_.reset();
}

std::optional<MediaPacket> MediaReceiver::try_recv() {
  if (!state_) return std::nullopt;
  Wake wake;
  std::optional<MediaPacket> p;
  {
    std::lock_guard lock(state_->mutex);
    p = state_->pop(wake);
  }
  wake.give();
  return p;
}

std::expected<MediaPacket, RecvError> MediaReceiver::recv_for(SteadyClock::duration timeout) {
  if (!state_) return std::unexpected(RecvError::Closed);
  const auto deadline = SteadyClock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  // Whatever ends the wait, the mutex is let go of before the wake-up is given.
  const auto answer = [&](std::optional<MediaPacket>& p, Wake& wake) -> std::expected<MediaPacket, RecvError> {
    lock.unlock();
    wake.give();
    return std::move(*p);
  };
  for (;;) {
    Wake wake;
    if (auto p = state_->pop(wake)) return answer(p, wake);
    if (state_->closed_for_reader()) return std::unexpected(RecvError::Closed);
    if (state_->readers.wait_until(lock, deadline) == WaitResult::TimedOut) {
      if (auto p = state_->pop(wake)) return answer(p, wake);
      if (state_->closed_for_reader()) return std::unexpected(RecvError::Closed);
      return std::unexpected(RecvError::TimedOut);
    }
  }
}

namespace {

// The oldest packet, or the reason there is none; the wake-up for the senders is given after
// the mutex is released.
std::optional<std::expected<MediaPacket, RecvError>> take_or_closed(MediaPacketQueue::State& state) {
  Wake wake;
  std::optional<std::expected<MediaPacket, RecvError>> r;
  {
    std::lock_guard lock(state.mutex);
    if (auto p = state.pop(wake)) {
      r.emplace(std::move(*p));
    } else if (state.closed_for_reader()) {
      r.emplace(std::unexpected(RecvError::Closed));
    }
  }
  wake.give();
  return r;
}

asio::awaitable<std::expected<MediaPacket, RecvError>> recv_waiting(std::shared_ptr<MediaPacketQueue::State> state,
                                                                    SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (auto r = take_or_closed(*state)) co_return std::move(*r);
    WaitResult w = co_await state->readers.async_wait_until(
        state->mutex, [s = state.get()] { return !s->empty() || s->no_senders(); }, deadline);
    if (w != WaitResult::Woken) {
      if (auto r = take_or_closed(*state)) co_return std::move(*r);
      co_return std::unexpected(RecvError::TimedOut);
    }
  }
}

}  // namespace

asio::awaitable<std::expected<MediaPacket, RecvError>> MediaReceiver::async_recv_for(SteadyClock::duration timeout) {
  if (!state_) {
    return []() -> asio::awaitable<std::expected<MediaPacket, RecvError>> {
      co_return std::unexpected(RecvError::Closed);
    }();
  }
  return recv_waiting(state_, timeout);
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
  const auto n = static_cast<std::uint32_t>(packet.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  batch.insert(batch.end(), std::begin(length), std::end(length));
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
    Wake wake;
    {
      std::lock_guard lock(state.mutex);
      while (total <= threshold && !state.empty()) {
        total += 4 + state.front().size();
        taken.push_back(state.take_front());
      }
      if (!taken.empty()) wake = state.senders_waiting.take_all();
    }
    wake.give();
  }
  batch.clear();
  batch.reserve(total);
  append_entry(batch, first);
  for (const auto& p : taken) append_entry(batch, p);
  // The payloads go back to the receiver now; the storage stays for the next drain.
  taken.clear();
}

}  // namespace orbelune::airplay

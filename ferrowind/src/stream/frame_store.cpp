#include "stream/frame_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ferrowind::stream {

namespace {

// The buffered stream's own target, which users' filters select.
constexpr std::string_view kTarget = "ferrowind::raop::buffered_audio";
// What a stored frame costs beside its samples: its node in the map (the tree's links and the
// frame) and the allocator's headers of the node and of the samples.
constexpr std::size_t kFrameOverhead = sizeof(std::pair<const std::int64_t, FrameStore::Frame>) + 4 * sizeof(void*) +
                                       2 * 16;

std::size_t frame_bytes(const std::vector<float>& samples) {
  return samples.capacity() * sizeof(float) + kFrameOverhead;
}

}  // namespace

FrameStore::FrameStore(AudioOutputOptions output, PlayClock clock, std::size_t max_bytes)
    : clock_(clock ? std::move(clock) : PlayClock([] { return std::chrono::steady_clock::now(); })),
      max_bytes_(max_bytes),
      sample_rate_(output.sample_rate.value_or(44100)),
      source_rate_(sample_rate_),
      bound_drop_warn_(clock_),
      byte_drop_warn_(clock_) {}

std::int64_t FrameStore::extend(std::uint32_t key) const {
  if (!reference_) return key;
  const auto delta = static_cast<std::int32_t>(key - static_cast<std::uint32_t>(*reference_));
  return *reference_ + delta;
}

std::int64_t FrameStore::position_locked(std::chrono::steady_clock::time_point at) const {
  const auto elapsed = at - anchor_time_;
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Whole seconds and the rest apart: exact, and without overflow for any elapsed time.
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t rate = source_rate_;
  return anchor_ext_ + ns / kNs * rate + ns % kNs * rate / kNs;
}

void FrameStore::set_format(std::uint32_t output_rate, std::uint8_t output_channels, std::uint32_t source_rate) {
  {
    std::lock_guard lock(mutex_);
    sample_rate_ = output_rate;
    channels_ = output_channels;
    source_rate_ = source_rate;
  }
  delivery_signal_.notify();
}

void FrameStore::erase_oldest_locked() {
  const auto oldest = frames_.begin();
  stored_samples_ -= oldest->second.samples.size();
  stored_bytes_ -= frame_bytes(oldest->second.samples);
  frames_.erase(oldest);
}

void FrameStore::enforce_bound_locked() {
  const std::size_t limit = std::size_t{kMaxSeconds} * sample_rate_ * std::max<std::uint8_t>(channels_, 1);
  std::size_t dropped = 0;
  while (stored_samples_ > limit && frames_.size() > 1) {
    erase_oldest_locked();
    ++dropped;
  }
  if (dropped > 0) {
    bound_drops_ += dropped;
    if (std::size_t count = 0; bound_drop_warn_.note(count, dropped))
      log::warn(kTarget, "Frame store full, oldest frames dropped", log::kv("dropped", count),
                log::kv("dropped_total", bound_drops_), log::kv("limit_seconds", kMaxSeconds));
  }
  // The bound in bytes keeps the newest frame even when it alone is larger: a frame is at most
  // one packet's audio.
  dropped = 0;
  while (stored_bytes_ > max_bytes_ && frames_.size() > 1) {
    erase_oldest_locked();
    ++dropped;
  }
  if (dropped == 0) return;
  byte_drops_ += dropped;
  if (std::size_t count = 0; byte_drop_warn_.note(count, dropped))
    log::warn(kTarget, "Frame store over its memory bound, oldest frames dropped", log::kv("dropped", count),
              log::kv("dropped_total", byte_drops_), log::kv("limit_bytes", max_bytes_));
}

void FrameStore::insert_locked(std::uint32_t rtp_time, std::vector<float> samples, bool& wake) {
  const auto key = extend(rtp_time);
  // Frames sent ahead of their time, after the oldest one, leave the delivery to its planned
  // pass, which writes them no later than the oldest; so does every frame while paused, when
  // only an anchor can make one due. A frame before the oldest one would be written late.
  wake = wake || (playing_ && (!last_pass_ || !last_pass_->next || frames_.empty() || key < frames_.begin()->first));
  reference_ = key;
  auto [it, inserted] = frames_.try_emplace(key);
  if (!inserted) {
    stored_samples_ -= it->second.samples.size();
    stored_bytes_ -= frame_bytes(it->second.samples);
  }
  stored_samples_ += samples.size();
  stored_bytes_ += frame_bytes(samples);
  it->second = Frame{AudioFormat{AudioCodec::Pcm, 32, channels_, sample_rate_}, std::move(samples)};
}

namespace {
// A decoder may hand on a vector with room for a whole packet and a few samples in it: the
// store keeps what was decoded, not the room.
void fit(std::vector<float>& samples) {
  if (samples.capacity() > samples.size()) samples = std::vector<float>(samples.begin(), samples.end());
}
}  // namespace

void FrameStore::insert_frame(std::uint32_t rtp_time, std::vector<float> samples) {
  Incoming one{rtp_time, std::move(samples)};
  insert_frames(std::span(&one, 1));
}

void FrameStore::insert_frames(std::span<Incoming> frames) {
  if (frames.empty()) return;
  for (auto& f : frames) fit(f.samples);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || input_ended_) return;
    for (auto& f : frames) insert_locked(f.rtp_time, std::move(f.samples), wake);
    enforce_bound_locked();
  }
  if (wake) delivery_signal_.notify();
}

void FrameStore::close_locked() {
  closed_ = true;
  // The memory goes with the frames, not with the last user of the store.
  std::map<std::int64_t, Frame>().swap(frames_);
  stored_samples_ = 0;
  stored_bytes_ = 0;
}

void FrameStore::close_store() {
  {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  delivery_signal_.notify();
}

void FrameStore::end_input() {
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    if (!playing_ || frames_.empty()) close_locked();
  }
  delivery_signal_.notify();
}

void FrameStore::anchor(const PlayoutCommand::Anchor& command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const bool was_playing = playing_;
    playing_ = command.rate != 0;
    if (!reference_) reference_ = extend(command.rtp_time);
    if (playing_) {
      anchor_ext_ = frames_.empty() ? extend(command.rtp_time)
                                    : frames_.begin()->first - source_rate_ / kAnchorLeadDivisor;
      anchor_time_ = clock_();
      std::size_t discarded = 0;
      while (!frames_.empty() && frames_.begin()->first < anchor_ext_) {
        erase_oldest_locked();
        ++discarded;
      }
      if (discarded > 0) log::debug(kTarget, "Discarded stale frames", log::kv("discarded", discarded));
      if (!was_playing) log::info(kTarget, "Playout started", log::kv("anchor_rtp", command.rtp_time));
    } else {
      log::info(kTarget, "Playout paused");
      // Paused after its sender has gone, nothing can make it play again.
      if (input_ended_) close_locked();
    }
  }
  delivery_signal_.notify();
}

void FrameStore::flush(const PlayoutCommand::Flush& command) {
  {
    std::lock_guard lock(mutex_);
    if (!flush_locked(command)) return;
  }
  delivery_signal_.notify();
}

bool FrameStore::flush_locked(const PlayoutCommand::Flush& command) {
  if (closed_) return false;
  std::size_t flushed = 0;
  flushes_.fetch_add(1, std::memory_order_release);
  const auto erase = [&](auto it) {
    stored_samples_ -= it->second.samples.size();
    stored_bytes_ -= frame_bytes(it->second.samples);
    ++flushed;
    return frames_.erase(it);
  };
  if (command.until_ts) {
    const std::int64_t until = extend(*command.until_ts);
    const std::int64_t from = command.from_ts ? extend(*command.from_ts) : std::numeric_limits<std::int64_t>::min();
    if (from <= until) {
      for (auto it = frames_.lower_bound(from); it != frames_.end() && it->first <= until;) it = erase(it);
    }
  } else {
    for (auto it = frames_.begin(); it != frames_.end();) {
      const auto key = static_cast<std::uint32_t>(it->first);
      it = command.from <= key && key <= command.until ? erase(it) : std::next(it);
    }
  }
  log::debug(kTarget, "Flushed", log::kv("flushed", flushed));
  // A flush leaves the delivery to its planned pass, which comes no later than it would have;
  // only a flush that empties a store whose sender has gone ends it.
  if (!input_ended_ || !frames_.empty()) return false;
  close_locked();
  return true;
}

std::chrono::steady_clock::time_point FrameStore::due_time_locked(std::int64_t key) const {
  const std::int64_t ahead = key - anchor_ext_;
  if (ahead <= 0) return anchor_time_;
  // The first nanosecond at which the position reaches the key: whole seconds and the rest
  // apart, exact as the position is, and rounded up.
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t rate = source_rate_;
  return anchor_time_ + std::chrono::nanoseconds(ahead / rate * kNs + (ahead % rate * kNs + rate - 1) / rate);
}

std::optional<std::chrono::steady_clock::time_point> FrameStore::plan_locked(std::chrono::steady_clock::time_point at,
                                                                             bool wrote) const {
  if (closed_ || !playing_ || frames_.empty()) return std::nullopt;
  const auto latest = at + kDeliveryMaxWait;
  if (source_rate_ == 0) return latest;
  auto target = frames_.begin();
  if (wrote) {
    // The last frame due within a period of the oldest one: the oldest is written a period
    // after it is due at most, the others sooner.
    const std::int64_t period = std::int64_t{source_rate_} * kDeliveryPeriod.count() / 1000;
    target = std::prev(frames_.upper_bound(target->first + period));
  }
  return std::min(due_time_locked(target->first), latest);
}

void FrameStore::take_due_locked(std::int64_t position, std::vector<Frame>& due) {
  while (!frames_.empty() && frames_.begin()->first <= position) {
    stored_samples_ -= frames_.begin()->second.samples.size();
    stored_bytes_ -= frame_bytes(frames_.begin()->second.samples);
    due.push_back(std::move(frames_.begin()->second));
    frames_.erase(frames_.begin());
  }
}

std::vector<FrameStore::Frame> FrameStore::take_due() {
  std::vector<Frame> due;
  std::lock_guard lock(mutex_);
  if (closed_ || !playing_ || frames_.empty()) return due;
  take_due_locked(position_locked(), due);
  return due;
}

FrameStore::DeliveryPass FrameStore::take_due(std::vector<Frame>& due) {
  std::lock_guard lock(mutex_);
  if (closed_ || !playing_ || frames_.empty()) {
    last_pass_.reset();
    return DeliveryPass{.next = std::nullopt, .closed = closed_};
  }
  const auto at = clock_();
  const auto position = position_locked(at);
  const std::size_t before = due.size();
  take_due_locked(position, due);
  // Played to its end after the sender went: nothing more can come.
  if (input_ended_ && frames_.empty()) close_locked();
  last_pass_ = PassRecord{.at = at, .next = plan_locked(at, due.size() > before)};
  return DeliveryPass{.next = last_pass_->next, .closed = closed_};
}

bool FrameStore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FrameStore::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !closed_;
}

std::vector<std::uint32_t> FrameStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  out.reserve(frames_.size());
  for (const auto& [key, samples] : frames_) out.push_back(static_cast<std::uint32_t>(key));
  return out;
}

std::uint32_t FrameStore::anchor_rtp() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(anchor_ext_);
}

AudioFormat FrameStore::output_format() const {
  std::lock_guard lock(mutex_);
  return AudioFormat{AudioCodec::Pcm, 32, channels_, sample_rate_};
}

std::uint32_t FrameStore::source_rate() const {
  std::lock_guard lock(mutex_);
  return source_rate_;
}

std::size_t FrameStore::held_bytes() const {
  std::lock_guard lock(mutex_);
  return stored_bytes_;
}

std::optional<FrameStore::PassRecord> FrameStore::last_pass() const {
  std::lock_guard lock(mutex_);
  return last_pass_;
}

}  // namespace ferrowind::stream

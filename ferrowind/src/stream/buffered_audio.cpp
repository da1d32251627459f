#include "stream/buffered_audio.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "codec/alac.hpp"
#include "codec/buffered_aac.hpp"
#include "codec/resample.hpp"
#include "crypto/primitives.hpp"
#include "net/sender_gate.hpp"
#include "net/server.hpp"
#include "net/socket.hpp"
#include "net/task.hpp"
#include "stream/realtime_audio.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::buffered_audio";
constexpr std::size_t kMinPacket = 21;
// A frame's 16-bit length counts its own two bytes.
constexpr std::size_t kMaxFrame = 65535;
// Header, tag and nonce tail.
constexpr std::size_t kSealOverhead = 36;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kNonceTail = 8;
// The delivery thread's longest sleep while playing and nothing is due; it sleeps until the
// next frame is due, and an anchor, a due frame or the close wakes it earlier.
constexpr std::chrono::milliseconds kDeliveryMaxSleep{100};
// While a stream plays at its pace, a wake-up of the delivery thread that wrote frames is followed
// by the next one only when the first frame a period or more later is due, not at every frame:
// each wake-up hands the sink at least a period of audio (several short packets, or two long
// ones), and a frame is written less than a period late, well within what an audio output
// buffers. A wake-up costs far more than the writes it makes.
constexpr std::chrono::milliseconds kDeliveryPeriod{40};
// What a stored frame costs beside its samples: its node in the map (the tree's links and the
// frame) and the allocator's headers of the node and of the samples.
constexpr std::size_t kFrameOverhead = sizeof(std::pair<const std::int64_t, FrameStore::Frame>) +
                                       4 * sizeof(void*) + 2 * 16;

std::size_t frame_bytes(const std::vector<float>& samples) {
  return samples.capacity() * sizeof(float) + kFrameOverhead;
}

}  // namespace

std::string_view to_string(BufferedAudioFormat format) {
  switch (format) {
    case BufferedAudioFormat::None: return "None";
    case BufferedAudioFormat::Alac44100S16Stereo: return "Alac44100S16Stereo";
    case BufferedAudioFormat::Alac48000S24Stereo: return "Alac48000S24Stereo";
    case BufferedAudioFormat::Aac44100F24Stereo: return "Aac44100F24Stereo";
    case BufferedAudioFormat::Aac48000F24Stereo: return "Aac48000F24Stereo";
    case BufferedAudioFormat::Aac48000F24Surround51: return "Aac48000F24Surround51";
    case BufferedAudioFormat::Aac48000F24Surround71: return "Aac48000F24Surround71";
  }
  return "None";
}

std::optional<BufferedSourceFormat> recognise_buffered_format(std::uint32_t ssrc) {
  using F = BufferedAudioFormat;
  switch (static_cast<F>(ssrc)) {
    case F::Alac44100S16Stereo: return BufferedSourceFormat{F::Alac44100S16Stereo, 44100, 2, true, 16};
    case F::Alac48000S24Stereo: return BufferedSourceFormat{F::Alac48000S24Stereo, 48000, 2, true, 24};
    case F::Aac44100F24Stereo: return BufferedSourceFormat{F::Aac44100F24Stereo, 44100, 2, false, 24};
    case F::Aac48000F24Stereo: return BufferedSourceFormat{F::Aac48000F24Stereo, 48000, 2, false, 24};
    case F::Aac48000F24Surround51: return BufferedSourceFormat{F::Aac48000F24Surround51, 48000, 6, false, 24};
    case F::Aac48000F24Surround71: return BufferedSourceFormat{F::Aac48000F24Surround71, 48000, 8, false, 24};
    case F::None: break;
  }
  return std::nullopt;
}

std::optional<std::size_t> open_audio_packet(crypto::ChaChaPoly& cipher, std::span<const std::uint8_t> packet,
                                             std::span<std::uint8_t> plain) {
  const std::size_t n = packet.size();
  if (n < kSealOverhead || !cipher.valid() || plain.size() < n - kSealOverhead) return std::nullopt;
  std::array<std::uint8_t, crypto::ChaChaPoly::kNonceSize> nonce{};
  std::copy_n(packet.end() - kNonceTail, kNonceTail, nonce.begin() + 4);
  const std::size_t size = n - kSealOverhead;
  const auto sealed = packet.subspan(kHeaderSize, size);
  const std::span<const std::uint8_t, crypto::ChaChaPoly::kTagSize> tag(packet.data() + kHeaderSize + size,
                                                                         crypto::ChaChaPoly::kTagSize);
  if (cipher.open(nonce, packet.subspan(4, 8), sealed, tag, plain.first(size))) return size;
  util::secure_wipe(plain.data(), size);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// FrameStore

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

std::int64_t FrameStore::position_locked() const {
  const auto elapsed = clock_() - anchor_time_;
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
    notify_locked();
  }
  changed_.notify_all();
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
  // Frames sent ahead of their time leave the sleeping delivery thread asleep, and so does
  // every frame while paused: only the anchor can make one due then.
  wake = wake || (playing_ && (delivery_waiting_ || key <= position_locked()));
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
    if (wake) notify_locked();
  }
  if (wake) changed_.notify_all();
}

void FrameStore::close_locked() {
  closed_ = true;
  // The memory goes with the frames, not with the last user of the store.
  std::map<std::int64_t, Frame>().swap(frames_);
  stored_samples_ = 0;
  stored_bytes_ = 0;
  notify_locked();
}

void FrameStore::close_store() {
  {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  changed_.notify_all();
}

void FrameStore::end_input() {
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    if (!playing_ || frames_.empty()) close_locked();
    notify_locked();
  }
  changed_.notify_all();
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
    notify_locked();
  }
  changed_.notify_all();
}

void FrameStore::flush(const PlayoutCommand::Flush& command) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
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
  if (input_ended_ && frames_.empty()) {
    close_locked();
    changed_.notify_all();
  }
}

std::chrono::nanoseconds FrameStore::next_wake_locked(bool wrote) const {
  if (frames_.empty() || !playing_ || source_rate_ == 0) return kDeliveryMaxSleep;
  const std::int64_t position = position_locked();
  auto next = frames_.begin();
  if (wrote) {
    // The first frame a period or more ahead, or the newest when none is: the due times of the
    // whole period are computed at once.
    const std::int64_t period = std::int64_t{source_rate_} * kDeliveryPeriod.count() / 1000;
    next = frames_.lower_bound(position + period);
    if (next == frames_.end()) next = std::prev(frames_.end());
  }
  const std::int64_t ahead = next->first - position;
  if (ahead <= 0) return std::chrono::nanoseconds(0);
  // Rounded up, so that the frame is due when the sleep ends.
  const std::int64_t limit = std::int64_t{source_rate_} * 10;
  const auto ns = (std::min(ahead, limit) * 1'000'000'000 + source_rate_ - 1) / source_rate_;
  return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns), kDeliveryMaxSleep);
}

void FrameStore::take_due_locked(std::vector<Frame>& due) {
  if (closed_ || !playing_ || frames_.empty()) return;
  const auto position = position_locked();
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
  take_due_locked(due);
  return due;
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

// ---------------------------------------------------------------------------------------------
// The delivery thread

namespace {

// Writes nothing when the application gave no sink.
class NullPcmSink final : public PcmSink {
 public:
  void write(std::span<const float>) override {}
  void flush() override {}
};

}  // namespace

void buffered_audio_delivery_loop(std::stop_token stop, const std::shared_ptr<FrameStore>& store,
                                  std::shared_ptr<ReceiverEventSink> event_sink) {
  std::unique_ptr<PcmSink> pcm;
  AudioFormat open_format;
  // Registered once, not at every wait: the store's plain condition wakes for it.
  const std::stop_callback on_stop(stop, [&store] {
    { std::lock_guard lock(store->mutex_); }
    store->changed_.notify_all();
  });
  std::unique_lock lock(store->mutex_);
  const auto woken = [&] {
    return std::exchange(store->wake_pending_, false) || store->closed_ || stop.stop_requested();
  };
  std::vector<FrameStore::Frame> due;
  while (!store->closed_ && !stop.stop_requested()) {
    if (!store->playing_ || store->frames_.empty()) {
      store->delivery_waiting_ = true;
      store->changed_.wait(lock, woken);
      store->delivery_waiting_ = false;
      continue;
    }
    store->take_due_locked(due);
    // Played to its end after the sender went: nothing more can come.
    if (store->input_ended_ && store->frames_.empty()) store->close_locked();
    lock.unlock();
    for (const auto& frame : due) {
      if (!pcm || frame.format != open_format) {
        open_format = frame.format;
        log::info(kTarget, "Audio session initialized", log::kv("format", open_format));
        auto next = event_sink->open_audio_sink(open_format);
        pcm = next ? std::move(next) : std::make_unique<NullPcmSink>();
      }
      pcm->write(frame.samples);
    }
    const bool wrote = !due.empty();
    // The written frames' memory goes outside the lock; the list keeps its room for the next pass.
    due.clear();
    lock.lock();
    if (store->closed_) continue;
    const auto sleep = store->next_wake_locked(wrote);
    if (sleep > std::chrono::nanoseconds::zero()) store->changed_.wait_for(lock, sleep, woken);
  }
  lock.unlock();
  log::info(kTarget, "Delivery loop ended", log::kv("by", stop.stop_requested() ? "stop request" : "store closed"));
  pcm.reset();
  event_sink.reset();
}

namespace detail {

struct BufferedStream {
  std::shared_ptr<FrameStore> store;
  // The receive task and the delivery thread.
  std::shared_ptr<net::TaskGroup> parts = std::make_shared<net::TaskGroup>();

  BufferedStream() = default;
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;
  // The last session's release: playout ends as at Stop, and the parts are stopped. The delivery
  // thread is joined with the group's last holder.
  ~BufferedStream() {
    store->close_store();
    parts->stop();
  }
};

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------------
// The receive task

struct BufferedReceive {
  asio::ip::tcp::acceptor listener;
  util::SecretBytes key;
  asio::ip::address sender;
  AudioOutputOptions output;
  std::shared_ptr<ReceiverEventSink> event_sink;
  std::shared_ptr<FrameStore> store;
  std::uint32_t frames_per_packet;
  std::shared_ptr<net::StreamActivity> activity;
};

// The decoder and resampler of the current format.
struct BufferedDecoder {
  std::optional<BufferedSourceFormat> format;
  std::optional<codec::BufferedAacDecoder> aac;
  std::optional<codec::AlacDecoder> alac;
  std::optional<codec::Resampler> resampler;
  std::uint8_t source_channels = 2;
  std::uint8_t output_channels = 2;
  // The timestamp of the latest frame stored at this format: what the resampler still holds
  // follows it.
  std::optional<std::uint32_t> last_rtp;
  // The store's flush count when the resampler was last fed.
  std::uint64_t flushes = 0;

  bool ready() const { return aac || alac; }

  std::optional<std::vector<float>> decode(std::span<const std::uint8_t> packet) {
    if (aac) return codec::decode_buffered_aac(*aac, packet);
    if (alac) return codec::alac_decode_to_f32(*alac, packet);
    return std::nullopt;
  }
};

// The frames the resampler still holds of the audio fed so far, keyed right after the latest
// frame so that they play after it and before what follows.
void hand_on_tail(BufferedDecoder& d, std::vector<FrameStore::Incoming>& out) {
  if (!d.resampler || !d.last_rtp) return;
  std::vector<float> tail;
  codec::resampler_finish(*d.resampler, tail);
  if (!tail.empty()) out.push_back({*d.last_rtp + 1, std::move(tail)});
  d.last_rtp.reset();
}

// What the resampler holds of the audio before a flush is not played after it.
void discard_tail_after_flush(BufferedDecoder& d, const FrameStore& store) {
  const auto flushes = store.flushes();
  if (flushes == d.flushes) return;
  d.flushes = flushes;
  if (d.resampler) {
    std::vector<float> discarded;
    codec::resampler_finish(*d.resampler, discarded);
  }
  d.last_rtp.reset();
}

void change_format(BufferedReceive& r, BufferedDecoder& d, const BufferedSourceFormat& f,
                   std::vector<FrameStore::Incoming>& batch) {
  // The old format's frames, its tail among them, are stored at the old output format.
  hand_on_tail(d, batch);
  r.store->insert_frames(batch);
  batch.clear();
  d.format = f;
  const auto name = to_string(f.format);
  log::info(kTarget, "Audio format detected", log::kv("ssrc", name), log::kv("src_sr", f.sample_rate),
            log::kv("src_ch", f.channels));
  d.aac.reset();
  d.alac.reset();
  if (f.alac) {
    d.alac = make_stream_alac_decoder(codec::AlacFormat{f.sample_rate, f.bit_depth, f.channels}, r.frames_per_packet);
    if (!d.alac) {
      log::warn(kTarget, fmt::format("Failed to create ALAC decoder for {}", name));
      r.event_sink->on_error(CodecError::unsupported_format(fmt::format(
          "ALAC decoder init failed (ssrc={}, sample_rate={}, channels={})", name, f.sample_rate, f.channels)));
    }
  } else if (auto made = codec::new_buffered_aac_decoder(f.sample_rate, f.channels)) {
    d.aac = std::move(*made);
  } else {
    log::warn(kTarget, fmt::format("Failed to create AAC decoder for {}", name));
    r.event_sink->on_error(CodecError::unsupported_format(fmt::format(
        "AAC decoder init failed (ssrc={}, sample_rate={}, channels={})", name, f.sample_rate, f.channels)));
  }
  const std::uint32_t output_rate = r.output.sample_rate.value_or(f.sample_rate);
  const std::uint8_t output_channels = r.output.max_channels ? std::min(*r.output.max_channels, f.channels) : f.channels;
  d.resampler = codec::new_resampler(f.sample_rate, output_rate, output_channels);
  if (d.resampler)
    log::debug(kTarget, "Resampler initialized", log::kv("from", f.sample_rate), log::kv("to", output_rate));
  d.source_channels = f.channels;
  d.output_channels = output_channels;
  r.store->set_format(output_rate, output_channels, f.sample_rate);
}

using net::endpoint_text;

asio::awaitable<void> buffered_audio_receive_loop(net::TaskScope& scope, BufferedReceive& r) {
  scope.close_on_stop(r.listener);
  // Only the sender that set the stream up may feed it.
  net::SenderGate gate(r.sender, {kTarget, "Buffered audio connection from another address refused"});
  auto accepted = co_await net::accept_from_sender(scope, r.listener, gate);
  if (scope.stopping()) co_return;
  if (!accepted) {
    log::warn(kTarget, "Buffered audio accept failed: " + accepted.error().message());
    r.event_sink->on_error(NetError::from_io(accepted.error()));
    co_return;
  }
  std::optional<asio::ip::tcp::socket> connection(std::move(accepted->socket));
  scope.close_on_stop(*connection);
  log::info(kTarget, "Buffered audio client connected", log::kv("addr", endpoint_text(accepted->peer)));
  // A sender that vanishes without a FIN is found, and the stream ends.
  if (const auto keepalive_ec = net::set_keepalive(*connection, net::ConnectionTimeouts{}))
    log::debug(kTarget, "TCP keepalive not set", log::kv("error", keepalive_ec.message()));

  crypto::ChaChaPoly cipher(r.key.span(), false);
  BufferedDecoder decoder;
  decoder.flushes = r.store->flushes();
  std::vector<std::uint8_t> plain(kMaxFrame);
  // The frames of one read, stored together.
  std::vector<FrameStore::Incoming> batch;
  std::vector<float> resampled;
  const auto handle_packet = [&](std::span<const std::uint8_t> packet) {
    if (packet.size() < kMinPacket) return;
    // The RTP timestamp and, in the SSRC's place, the format code.
    util::BigEndianReader header(packet, 4);
    const std::uint32_t rtp_time = header.u32();
    const std::uint32_t code = header.u32();
    if (!header.ok()) return;
    // Only a packet that authenticates may change the format: the code is authenticated data.
    const auto plain_size = open_audio_packet(cipher, packet, plain);
    if (!plain_size) {
      log::debug(kTarget, "Audio decrypt failed");
      return;
    }
    discard_tail_after_flush(decoder, *r.store);
    // A code that names no format (0 among them) keeps the current decoder and format.
    const auto format = recognise_buffered_format(code);
    if (format && (!decoder.format || decoder.format->format != format->format)) change_format(r, decoder, *format, batch);
    if (!decoder.ready()) return;
    auto samples = decoder.decode(std::span(plain.data(), *plain_size));
    if (!samples) return;
    // Only audio counts as playing: not bytes that never made a packet, nor one that does not
    // authenticate or decodes to nothing.
    if (!samples->empty() && samples->size() >= decoder.source_channels) net::note_media_played(r.activity);
    auto mixed = codec::downmix(std::move(*samples), decoder.source_channels, decoder.output_channels);
    if (decoder.resampler) {
      // The resampler writes into room of its own that every packet reuses, and the store gets
      // the frame at its size: one allocation for it, not one for the resampler's estimate and
      // another to trim it.
      resampled.clear();
      codec::resampler_process(*decoder.resampler, mixed, resampled);
      mixed = std::vector<float>(resampled.begin(), resampled.end());
    }
    batch.push_back({rtp_time, std::move(mixed)});
    decoder.last_rtp = rtp_time;
  };

  // Whatever the connection has ready is read at once and cut into frames; room for two
  // whole frames keeps every frame in one piece.
  std::vector<std::uint8_t> input(2 * kMaxFrame);
  std::size_t filled = 0;
  for (;;) {
    std::size_t at = 0;
    bool ended = false;
    for (util::BigEndianReader frames(std::span(input.data(), filled));;) {
      const std::size_t length = frames.u16();
      if (!frames.ok()) break;
      if (length < 2) {
        ended = true;
        break;
      }
      const auto packet = frames.bytes(length - 2);
      if (!frames.ok()) break;
      handle_packet(packet);
      at = frames.position();
    }
    r.store->insert_frames(batch);
    batch.clear();
    if (ended) break;
    std::memmove(input.data(), input.data() + at, filled - at);
    filled -= at;
    auto [ec, n] = co_await connection->async_read_some(asio::buffer(input.data() + filled, input.size() - filled),
                                                        net::use_tuple);
    if (scope.stopping()) co_return;
    if (ec || n == 0) break;
    filled += n;
  }
  log::debug(kTarget, "Buffered audio receive loop ended");
  // The sender has sent all it will: what the resampler holds ends the stream.
  discard_tail_after_flush(decoder, *r.store);
  hand_on_tail(decoder, batch);
  r.store->insert_frames(batch);
  r.store->end_input();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions and the start

void BufferedAudioSession::send(PlayoutCommand command) const {
  if (!stream_) return;
  FrameStore& store = *stream_->store;
  if (const auto* anchor = std::get_if<PlayoutCommand::Anchor>(&command.command)) store.anchor(*anchor);
  if (const auto* flush = std::get_if<PlayoutCommand::Flush>(&command.command)) store.flush(*flush);
  if (std::holds_alternative<PlayoutCommand::Stop>(command.command)) store.close_store();
}

const std::shared_ptr<FrameStore>& BufferedAudioSession::store() const { return stream_->store; }

std::shared_ptr<const net::TaskGroup> BufferedAudioSession::parts() const { return stream_->parts; }

Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor& executor, BufferedAudioSetup setup) {
  if (setup.key.size() != crypto::ChaChaPoly::kKeySize)
    return std::unexpected(ProtocolError::invalid_request(
        fmt::format("buffered audio stream key of {} bytes", setup.key.size())));
  if (!setup.event_sink) return std::unexpected(ReceiverError(std::make_error_code(std::errc::invalid_argument)));

  auto stream = std::make_shared<detail::BufferedStream>();
  stream->store = std::make_shared<FrameStore>(setup.output, std::move(setup.clock), setup.store_max_bytes);

  auto delivery = net::spawn_thread("buffered audio delivery",
                                    [store = stream->store, sink = setup.event_sink](std::stop_token stop) mutable {
                                      buffered_audio_delivery_loop(std::move(stop), store, std::move(sink));
                                    });
  if (!delivery) {
    log::warn(kTarget, "Delivery thread not started", log::kv("error", delivery.error().message()));
    return std::unexpected(ReceiverError(delivery.error()));
  }
  stream->parts->add(std::move(*delivery));

  auto receive = std::make_unique<BufferedReceive>(BufferedReceive{std::move(setup.listener), std::move(setup.key),
                                                                   setup.sender, setup.output, setup.event_sink,
                                                                   stream->store, setup.frames_per_packet,
                                                                   setup.activity});
  net::note_stream_started(setup.activity);
  stream->parts->add(net::spawn_task(
      executor, "buffered audio receive",
      [state = std::move(receive)](net::TaskScope& scope) -> asio::awaitable<void> {
        co_await buffered_audio_receive_loop(scope, *state);
      }));
  return BufferedAudioSession(std::move(stream));
}

}  // namespace ferrowind::stream

#include "airplay/media_bridge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "util/little_endian.hpp"
#include "util/log.hpp"

namespace orbelune::airplay {

namespace {

namespace log = ferrowind::log;

constexpr std::string_view kTarget = "orbelune::airplay::media_bridge";

// A quarter of the queue is kept for what must not be lost.
constexpr std::size_t kPcmReserveSlots = kMediaQueueCapacity / 4;

bool is_configuration(MediaPacketKind kind) {
  return kind == MediaPacketKind::VideoConfig || kind == MediaPacketKind::AudioParams;
}

std::span<const std::uint8_t> payload_of(const ferrowind::VideoEvent& event) {
  if (!event.payload) return {};
  return std::span(*event.payload);
}

void log_pcm_drops(std::uint64_t frames, std::uint64_t total) {
  log::warn(kTarget, "PCM dropped, the media queue is full", log::kv("frames", frames), log::kv("total", total));
}

}  // namespace

PcmDrops::~PcmDrops() {
  if (const auto held = reports.take_pending(); held > 0) log_pcm_drops(held, frames.load(std::memory_order_relaxed));
}

void PcmDrops::note(std::uint64_t dropped_frames) {
  const auto total = frames.fetch_add(dropped_frames, std::memory_order_relaxed) + dropped_frames;
  if (auto due = reports.note(dropped_frames)) log_pcm_drops(*due, total);
}

bool push_media_packet(const BridgeHandles& h, MediaPacketKind kind, std::uint64_t value,
                       std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxMediaPayload) {
    h.stop.set(EndReason::PacketTooLarge);
    return false;
  }
  if (kind == MediaPacketKind::AudioPcm && h.media_tx.free_slots() <= kPcmReserveSlots) return false;
  if (h.media_tx.try_send(MediaPacket(kind, value, payload)) == SendResult::Sent) return true;
  if (is_configuration(kind)) h.stop.set(EndReason::ConfigurationOverflow);
  return false;
}

namespace {

void queue_pcm(const BridgeHandles& h, std::span<const std::uint8_t> bytes, std::size_t frames) {
  if (push_media_packet(h, MediaPacketKind::AudioPcm, h.pcm_drops->frames.load(std::memory_order_relaxed), bytes))
    return;
  if (!h.media_tx.closed()) h.pcm_drops->note(frames);
}

}  // namespace

void write_pcm_samples(const BridgeHandles& h, std::span<const float> samples, std::uint8_t channels) {
  if (samples.size() > ferrowind::kMaxPcmWriteSamples) {
    h.stop.set(EndReason::PacketTooLarge);
    return;
  }
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  if (const std::size_t partial = samples.size() % frame; partial != 0) {
    log::debug(kTarget, "partial PCM frame dropped", log::kv("values", partial), log::kv("channels", frame));
    samples = samples.first(samples.size() - partial);
  }
  if (samples.empty()) {
    log::debug(kTarget, "empty PCM write dropped");
    return;
  }
  const std::size_t frames = samples.size() / frame;
  if constexpr (std::endian::native == std::endian::little) {
    auto bytes = std::as_bytes(samples);
    queue_pcm(h, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), frames);
  } else {
    std::vector<std::uint8_t> le(samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
      ferrowind::util::store_little_endian(std::span(le).subspan(i * 4).first<4>(),
                                           std::bit_cast<std::uint32_t>(samples[i]));
    queue_pcm(h, le, frames);
  }
}

void BridgePcmSink::write(std::span<const float> samples) { write_pcm_samples(handles_, samples, channels_); }

// --- video ---

BridgeVideoSink::BridgeVideoSink(BridgeHandles handles, bool is_primary, asio::any_io_executor runtime,
                                 BridgeTimeouts timeouts)
    : handles_(std::move(handles)),
      is_primary_(is_primary),
      holds_claim_(is_primary),
      runtime_(std::move(runtime)),
      timeouts_(timeouts) {}

BridgeVideoSink::~BridgeVideoSink() {
  if (holds_claim_) handles_.video_claim->store(false, std::memory_order_release);
}

asio::awaitable<void> forward_video_event(BridgeHandles handles, bool is_primary, ferrowind::VideoEvent event,
                                          SteadyClock::duration timeout) {
  if (!is_primary) co_return;
  using Tag = ferrowind::MirrorPacketKind::Tag;
  MediaPacketKind kind;
  switch (event.kind.tag) {
    case Tag::AvcC: kind = MediaPacketKind::VideoConfig; break;
    case Tag::Payload: kind = MediaPacketKind::VideoFrame; break;
    case Tag::HvcC: {
      // The client learns why the session ends before it ends.
      co_await handles.media_tx.send_for(MediaPacket(MediaPacketKind::HevcUnsupported, 0), timeout);
      handles.stop.set(EndReason::Hevc);
      co_return;
    }
    case Tag::Plist:
    case Tag::Other: co_return;
  }
  auto payload = payload_of(event);
  if (payload.size() > kMaxMediaPayload) {
    handles.stop.set(EndReason::PacketTooLarge);
    co_return;
  }
  auto packet = MediaPacket::sharing(kind, event.timestamp, std::move(event.payload));
  const SendResult sent = co_await handles.media_tx.send_for(std::move(packet), timeout);
  if (sent != SendResult::Sent) handles.stop.set(EndReason::VideoQueueStalled);
}

asio::awaitable<void> BridgeVideoSink::send_video_event(ferrowind::VideoEvent event) {
  return forward_video_event(handles_, is_primary_, std::move(event), timeouts_.video_send);
}

asio::awaitable<void> send_video_end_marker(MediaSender tx, MediaPacket packet, SessionEndReason stop,
                                            SteadyClock::duration timeout) {
  const SendResult sent = co_await tx.send_for(std::move(packet), timeout);
  if (sent != SendResult::Sent) stop.set(EndReason::VideoEnd);
}

void BridgeVideoSink::on_video_stream_end() {
  if (!holds_claim_) return;
  holds_claim_ = false;
  handles_.video_claim->store(false, std::memory_order_release);
  MediaPacket ended(MediaPacketKind::VideoEnded, 0);
  if (handles_.media_tx.try_send(ended) == SendResult::Sent) return;
  if (!runtime_) {
    handles_.stop.set(EndReason::VideoEnd);
    return;
  }
  handles_.end_markers->add(ferrowind::net::spawn_task(
      runtime_, "video end marker",
      [tx = handles_.media_tx, ended = std::move(ended), stop = handles_.stop,
       timeout = timeouts_.video_end](ferrowind::net::TaskScope&) mutable -> asio::awaitable<void> {
        return send_video_end_marker(std::move(tx), std::move(ended), std::move(stop), timeout);
      }));
}

// --- bridge ---

MediaBridge::MediaBridge(MediaSender media_tx, SessionEndReason stop, asio::any_io_executor runtime,
                         BridgeTimeouts timeouts)
    : handles_{std::move(media_tx), std::move(stop), std::make_shared<std::atomic<bool>>(false)},
      runtime_(std::move(runtime)),
      timeouts_(timeouts) {}

std::unique_ptr<ferrowind::PcmSink> MediaBridge::open_audio_sink(ferrowind::AudioFormat format) {
  // The rate as 32-bit little-endian, then the channels.
  std::array<std::uint8_t, 5> params;
  ferrowind::util::store_little_endian(std::span(params).first<4>(), format.sample_rate);
  params[4] = format.channels;
  push_media_packet(handles_, MediaPacketKind::AudioParams, 0, params);
  return std::make_unique<BridgePcmSink>(handles_, format.channels);
}

std::unique_ptr<ferrowind::VideoSink> MediaBridge::make_video_sink() {
  bool unclaimed = false;
  const bool primary = handles_.video_claim->compare_exchange_strong(unclaimed, true, std::memory_order_acq_rel);
  return std::make_unique<BridgeVideoSink>(handles_, primary, runtime_, timeouts_);
}

}  // namespace orbelune::airplay

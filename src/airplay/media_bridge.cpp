/*
 * Carries decoded audio and mirrored video from an AirPlay session into one bounded media queue,
 * and decides what happens when the reader falls behind. Audio and video sinks made by the bridge
 * share its handles: the queue's sending end, the stop reason, the drop counter and the claim that
 * lets one video sink at a time be primary. PCM is dropped and counted, video frames are dropped
 * up to the next key frame, and a configuration packet that cannot be queued ends the session.
 * Audio parameters are queued before their sink is handed out, so they precede its samples.
 */
#include "airplay/media_bridge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <optional>
#include <vector>

#include "util/little_endian.hpp"
#include "util/log.hpp"

namespace orbelune::airplay {

namespace {

namespace log = ferrowind::log;

constexpr std::string_view kTarget = "orbelune::airplay::media_bridge";

// A quarter of the queue is kept for what must not be lost.
constexpr std::size_t kPcmReserveSlots = kMediaQueueCapacity / 4;

// Kinds that later packets depend on to be decoded, so losing one cannot be made up for by sending
// the next.
bool is_configuration(MediaPacketKind kind) {
  return kind == MediaPacketKind::VideoConfig || kind == MediaPacketKind::AudioParams;
}

// The span points into the event's payload and is valid only while that payload lives; an event
// without one gives an empty span.
std::span<const std::uint8_t> payload_of(const ferrowind::VideoEvent& event) {
  if (!event.payload) return {};
  return std::span(*event.payload);
}

std::int64_t millis(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Only the call that ends the session logs it, with the figures that explain the end.
template <class... T>
void end_session(const SessionEndReason& stop, EndReason reason, const log::Kv<T>&... figures) {
  if (stop.set(reason))
    log::warn(kTarget, "Native AirPlay session ends", log::kv("reason", end_reason_text(reason)), figures...);
}

void end_held(const SessionEndReason& stop, EndReason reason, const QueueHold& hold) {
  end_session(stop, reason, log::kv("depth", hold.depth), log::kv("since_read_ms", millis(hold.since_read)),
              log::kv("oldest_ms", millis(hold.oldest)));
}

void log_pcm_drops(std::uint64_t frames, std::uint64_t total) {
  log::warn(kTarget, "PCM dropped, the media queue is full", log::kv("frames", frames), log::kv("total", total));
}

}  // namespace

// Logs the drops that were counted but not yet reported, so the last ones are not lost from the
// log when the session closes.
PcmDrops::~PcmDrops() {
  if (const auto held = reports.take_pending(); held > 0) log_pcm_drops(held, frames.load(std::memory_order_relaxed));
}

// fetch_add returns the old count, so the new drop is added again for the log: 1000 frames before
// and 352 now give a total of 1352. The line is written only when reports says one is due.
void PcmDrops::note(std::uint64_t dropped_frames) {
  const auto total = frames.fetch_add(dropped_frames, std::memory_order_relaxed) + dropped_frames;
  if (auto due = reports.note(dropped_frames)) log_pcm_drops(*due, total);
}

// Returns true only if the packet was queued, and never waits. An oversized payload ends the
// session whatever its kind, and so does a configuration packet that is refused. For other kinds
// the caller has to deal with a false result.
bool push_media_packet(const BridgeHandles& h, MediaPacketKind kind, std::uint64_t value,
                       std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxMediaPayload) {
    end_session(h.stop, EndReason::PacketTooLarge, log::kv("bytes", payload.size()));
    return false;
  }
  // PCM gives way first: with a capacity of 100 it is refused once 25 or fewer slots are free,
  // which leaves those to video, configuration and end markers.
  if (kind == MediaPacketKind::AudioPcm && h.media_tx.free_slots() <= kPcmReserveSlots) return false;
  if (h.media_tx.try_send(MediaPacket(kind, value, payload)) == SendResult::Sent) return true;
  if (is_configuration(kind)) {
    const auto hold = h.media_tx.hold();
    end_session(h.stop, EndReason::ConfigurationOverflow, log::kv("kind", static_cast<unsigned>(kind)),
                log::kv("depth", hold.depth), log::kv("since_read_ms", millis(hold.since_read)));
  }
  return false;
}

namespace {

// The packet's value is the number of frames dropped before it, so a gap in the audio can be told
// from the stream itself. Refusals on a closed queue are not counted, as nobody is reading any
// more.
void queue_pcm(const BridgeHandles& h, std::span<const std::uint8_t> bytes, std::size_t frames) {
  if (push_media_packet(h, MediaPacketKind::AudioPcm, h.pcm_drops->frames.load(std::memory_order_relaxed), bytes))
    return;
  if (!h.media_tx.closed()) h.pcm_drops->note(frames);
}

}  // namespace

// Queues interleaved float samples as 32-bit little-endian values, in whole frames only. A write
// over the limit ends the session instead of being split.
void write_pcm_samples(const BridgeHandles& h, std::span<const float> samples, std::uint8_t channels) {
  if (samples.size() > ferrowind::kMaxPcmWriteSamples) {
    end_session(h.stop, EndReason::PacketTooLarge, log::kv("values", samples.size()));
    return;
  }
  // A channel count of 0 is treated as 1, since the remainder and the division below would
  // otherwise divide by zero.
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  // Seven values on two channels leave one over; it is cut off and three frames are sent, so the
  // next write starts on the first channel again.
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
    // The samples already have the byte order of the queue here, so their memory is passed on
    // without a conversion buffer.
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

// Releases the claim only if this sink still holds it. After on_video_stream_end it may belong to
// a newer sink, and clearing it then would let a second primary in.
BridgeVideoSink::~BridgeVideoSink() {
  if (holds_claim_) handles_.video_claim->store(false, std::memory_order_release);
}

// Walks the length-prefixed H.264 NAL units and looks for type 5, an IDR slice. With a length size
// of 4, the bytes 00 00 00 02 65 88 hold one unit of two bytes, and 0x65 & 0x1f is 5. Any broken
// length makes the result false, even after a type 5 unit, so a damaged frame cannot end a skip.
bool is_key_frame(std::span<const std::uint8_t> frame, std::size_t length_size) {
  if (length_size == 0 || length_size > 4) return false;
  bool key = false;
  while (!frame.empty()) {
    if (frame.size() < length_size) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | frame[i];
    frame = frame.subspan(length_size);
    if (length == 0 || length > frame.size()) return false;
    if ((frame[0] & 0x1f) == 5) key = true;
    frame = frame.subspan(length);
  }
  return key;
}

namespace {

// The length size a configuration record gives, when it is one the page accepts.
std::optional<std::size_t> record_length_size(std::span<const std::uint8_t> record) {
  if (record.size() < 7 || record[0] != 1) return std::nullopt;
  // The low two bits of byte 4 store the size less one: 0xFF gives 3, so lengths take 4 bytes.
  return static_cast<std::size_t>(record[4] & 3) + 1;
}

// Called once for each dropped frame, also when a skip is already under way, so skipped is the
// length of the gap.
void start_skip(VideoPacing& pacing) {
  pacing.skipping = true;
  ++pacing.skipped;
}

void end_skip(VideoPacing& pacing) {
  if (auto due = pacing.reports.note(pacing.skipped))
    log::info(kTarget, "Video dropped up to a key frame, the page was behind", log::kv("frames", *due));
  pacing.skipping = false;
  pacing.skipped = 0;
}

// A frame that found no room within the lag bound is dropped while the page still reads; a
// page that has stopped reading, or a closed queue, ends the session.
void refused_frame(const BridgeHandles& handles, SendResult sent, const BridgeTimeouts& timeouts, VideoPacing& pacing) {
  const auto hold = handles.media_tx.hold();
  // since_read separates the two cases: a reader that took something lately is merely slow, and
  // one idle for the whole of video_send counts as stopped.
  if (sent == SendResult::Closed || hold.since_read >= timeouts.video_send) {
    end_held(handles.stop, EndReason::VideoQueueStalled, hold);
    return;
  }
  start_skip(pacing);
}

}  // namespace

// Everything is taken by value, so the coroutine owns its data across each wait and can outlive
// the sink that started it. The pacing state is shared, because skipping has to carry over from
// one event to the next.
asio::awaitable<void> forward_video_event(BridgeHandles handles, bool is_primary, ferrowind::VideoEvent event,
                                          BridgeTimeouts timeouts, std::shared_ptr<VideoPacing> pacing) {
  if (!is_primary) co_return;
  using Tag = ferrowind::MirrorPacketKind::Tag;
  MediaPacketKind kind;
  switch (event.kind.tag) {
    case Tag::AvcC: kind = MediaPacketKind::VideoConfig; break;
    case Tag::Payload: kind = MediaPacketKind::VideoFrame; break;
    case Tag::HvcC: {
      // The client learns why the session ends before it ends.
      co_await handles.media_tx.send_for(MediaPacket(MediaPacketKind::HevcUnsupported, 0), timeouts.video_send);
      end_session(handles.stop, EndReason::Hevc);
      co_return;
    }
    // These kinds carry nothing for the queue.
    case Tag::Plist:
    case Tag::Other: co_return;
  }
  auto payload = payload_of(event);
  if (payload.size() > kMaxMediaPayload) {
    end_session(handles.stop, EndReason::PacketTooLarge, log::kv("bytes", payload.size()));
    co_return;
  }
  // A page that does not read at all ends the session; one that reads slowly loses frames instead.
  if (const auto hold = handles.media_tx.hold(); hold.depth > 0 && hold.since_read >= timeouts.video_send) {
    // The depth is tested too because a reader facing an empty queue has nothing to read, and a
    // long time since its last read then means nothing.
    end_held(handles.stop, EndReason::VideoQueueStalled, hold);
    co_return;
  }
  if (kind == MediaPacketKind::VideoConfig) {
    // A record that is not accepted leaves the earlier length size in force. The packet is still
    // sent, even during a skip, because the key frame that ends the skip may need it.
    if (auto size = record_length_size(payload)) pacing->length_size = *size;
    auto packet = MediaPacket::sharing(kind, event.timestamp, std::move(event.payload));
    const SendResult sent = co_await handles.media_tx.send_for(std::move(packet), timeouts.video_send);
    if (sent != SendResult::Sent) end_held(handles.stop, EndReason::VideoQueueStalled, handles.media_tx.hold());
    co_return;
  }
  // Has to be worked out before the payload is moved into the packet below.
  const bool key = is_key_frame(payload, pacing->length_size);
  // Once one frame is gone, the following ones may refer to it, so all are dropped until a key
  // frame. A key frame is tried even when the queue lags, since it is the only way out of a skip.
  if (!key && (pacing->skipping || handles.media_tx.hold().oldest > timeouts.video_lag)) {
    start_skip(*pacing);
    co_return;
  }
  if (pacing->skipping) {
    // The resync marker goes in ahead of the key frame to mark the gap. If it finds no room, the
    // key frame is not sent either and the skip goes on.
    const SendResult resync = co_await handles.media_tx.send_for(MediaPacket(MediaPacketKind::Resync, 0),
                                                                 timeouts.video_lag);
    if (resync != SendResult::Sent) {
      refused_frame(handles, resync, timeouts, *pacing);
      co_return;
    }
    end_skip(*pacing);
  }
  auto packet = MediaPacket::sharing(kind, event.timestamp, std::move(event.payload));
  const SendResult sent = co_await handles.media_tx.send_for(std::move(packet), timeouts.video_lag);
  // If the key frame itself is refused after its marker went in, a new skip begins here with a
  // count of one.
  if (sent != SendResult::Sent) refused_frame(handles, sent, timeouts, *pacing);
}

asio::awaitable<void> BridgeVideoSink::send_video_event(ferrowind::VideoEvent event) {
  return forward_video_event(handles_, is_primary_, std::move(event), timeouts_, pacing_);
}

// Waits for room up to the timeout. The end of the video must not be lost silently, so a failure
// ends the session.
asio::awaitable<void> send_video_end_marker(MediaSender tx, MediaPacket packet, SessionEndReason stop,
                                            SteadyClock::duration timeout) {
  const SendResult sent = co_await tx.send_for(std::move(packet), timeout);
  if (sent != SendResult::Sent) end_held(stop, EndReason::VideoEnd, tx.hold());
}

// Gives up the claim at once, so that a new sink can become primary before this one is destroyed.
// A second call, or one on a sink that was never primary, does nothing.
void BridgeVideoSink::on_video_stream_end() {
  if (!holds_claim_) return;
  holds_claim_ = false;
  handles_.video_claim->store(false, std::memory_order_release);
  MediaPacket ended(MediaPacketKind::VideoEnded, 0);
  // Passes ended without moving it, because the task below still needs it when the queue is full.
  if (handles_.media_tx.try_send(ended) == SendResult::Sent) return;
  // Without an executor there is nothing to wait on, so a full queue ends the session right away.
  if (!runtime_) {
    end_held(handles_.stop, EndReason::VideoEnd, handles_.media_tx.hold());
    return;
  }
  handles_.end_markers->add(ferrowind::exec::spawn_task(
      runtime_, "video end marker",
      [tx = handles_.media_tx, ended = std::move(ended), stop = handles_.stop,
       timeout = timeouts_.video_end](ferrowind::exec::TaskScope&) mutable -> asio::awaitable<void> {
        // The lambda is no coroutine itself: it moves its captures into the parameters of one,
        // which then keeps them alive by itself.
        return send_video_end_marker(std::move(tx), std::move(ended), std::move(stop), timeout);
      }));
}

// --- bridge ---

MediaBridge::MediaBridge(MediaSender media_tx, SessionEndReason stop, asio::any_io_executor runtime,
                         BridgeTimeouts timeouts)
    : handles_{std::move(media_tx), std::move(stop), std::make_shared<std::atomic<bool>>(false)},
      runtime_(std::move(runtime)),
      timeouts_(timeouts) {}

// Sends the format first: 44100 Hz on two channels becomes 44 AC 00 00 02. If that packet is
// refused, push_media_packet has already ended the session, and the sink is returned all the same.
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
  // Of several sinks alive at once only the one that turns the flag from false to true is primary;
  // the others ignore their events. The flag is free again once that sink ends its stream or is
  // destroyed.
  const bool primary = handles_.video_claim->compare_exchange_strong(unclaimed, true, std::memory_order_acq_rel);
  return std::make_unique<BridgeVideoSink>(handles_, primary, runtime_, timeouts_);
}

}  // namespace orbelune::airplay

#pragma once

// What the receiver of a native session delivers becomes media packets on the session's
// queue; when media cannot be handed on, the session ends with a reason. The audio paths never
// wait for the queue; the video path waits a bounded time per packet instead of dropping.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include "airplay/media_packet_queue.hpp"
#include "airplay/native_session.hpp"
#include "airplay/report_limiter.hpp"
#include "exec/task.hpp"
#include "sink.hpp"

namespace orbelune::airplay {

// PCM frames the bridge discarded for want of room in the queue, over the whole session. Every
// PCM packet carries the count as its value, so the page's statistics show it; the log hears
// of the drops at most once per report interval, and of those still held back when the session's
// bridge and sinks are gone.
struct PcmDrops {
  PcmDrops() = default;
  explicit PcmDrops(ReportLimiter::Now now) : reports(kReportInterval, std::move(now)) {}
  PcmDrops(const PcmDrops&) = delete;
  PcmDrops& operator=(const PcmDrops&) = delete;
  ~PcmDrops();

  void note(std::uint64_t dropped_frames);

  std::atomic<std::uint64_t> frames{0};
  ReportLimiter reports;
};

// The handles the bridge shares with every sink it makes.
struct BridgeHandles {
  MediaSender media_tx;
  SessionEndReason stop;
  // Held by the one video sink of the session that forwards.
  std::shared_ptr<std::atomic<bool>> video_claim;
  std::shared_ptr<PcmDrops> pcm_drops = std::make_shared<PcmDrops>();
  // The video-ended tasks of the session's sinks: each ends on its send's own timeout.
  std::shared_ptr<ferrowind::exec::TaskGroup> end_markers = std::make_shared<ferrowind::exec::TaskGroup>();
};

struct BridgeTimeouts {
  // How long the page may go without reading while video is held for it, and how long the
  // video-ended packet waits for a free slot, before the session ends.
  SteadyClock::duration video_send = std::chrono::seconds(5);
  SteadyClock::duration video_end = std::chrono::seconds(5);
  // How far behind the video held for a page that reads may fall: past it, frames are dropped
  // up to the next key frame, which follows a Resync packet. A frame also waits at most this
  // long for a free slot.
  SteadyClock::duration video_lag = std::chrono::seconds(1);
};

// A mirroring stream's state between its packets: the length size of its frames' NAL units,
// and whether it is dropping frames up to the next key frame.
struct VideoPacing {
  std::size_t length_size = 4;
  bool skipping = false;
  // Frames dropped in the current skip.
  std::uint64_t skipped = 0;
  ReportLimiter reports;
};

// Whether a frame of NAL units, each after its big-endian length of `length_size` bytes, holds
// an IDR slice. A frame that does not walk exactly is none.
bool is_key_frame(std::span<const std::uint8_t> frame, std::size_t length_size);

// Queues at once or drops, never waits: oversized payloads end the session, PCM gives way while
// a quarter of the queue is free, refused configuration ends the session. True when the packet
// was queued.
bool push_media_packet(const BridgeHandles& handles, MediaPacketKind kind, std::uint64_t value,
                       std::span<const std::uint8_t> payload);

// Interleaved float samples, all channels together, in frames of `channels` values. The web
// client ends the session on a PCM packet that is empty or holds a partial frame, so an empty
// write is dropped and so is a trailing partial frame. Frames that find no room are counted in
// the handles' PCM drops (not once the queue has closed: nobody reads them then). More than
// the receiver's kMaxPcmWriteSamples ends the session: the receiver never writes that many.
void write_pcm_samples(const BridgeHandles& handles, std::span<const float> samples, std::uint8_t channels);

class BridgePcmSink final : public ferrowind::PcmSink {
 public:
  BridgePcmSink(BridgeHandles handles, std::uint8_t channels) : handles_(std::move(handles)), channels_(channels) {}
  void write(std::span<const float> samples) override;
  void flush() override {}

 private:
  BridgeHandles handles_;
  std::uint8_t channels_;
};

class BridgeVideoSink final : public ferrowind::VideoSink {
 public:
  BridgeVideoSink(BridgeHandles handles, bool is_primary, asio::any_io_executor runtime, BridgeTimeouts timeouts);
  // A primary sink dropped without its stream's end (its stream failed to start) gives the
  // claim back, so the session's next mirroring stream still forwards.
  ~BridgeVideoSink() override;
  BridgeVideoSink(const BridgeVideoSink&) = delete;
  BridgeVideoSink& operator=(const BridgeVideoSink&) = delete;

  asio::awaitable<void> send_video_event(ferrowind::VideoEvent event) override;
  void on_video_stream_end() override;

  bool is_primary() const { return is_primary_; }

 private:
  BridgeHandles handles_;
  const bool is_primary_;
  // Still holding the session's claim: primary and the stream has not ended.
  bool holds_claim_;
  asio::any_io_executor runtime_;
  BridgeTimeouts timeouts_;
  std::shared_ptr<VideoPacing> pacing_ = std::make_shared<VideoPacing>();
};

// Sends one video packet, or drops a frame while the page is behind; "video_queue_stalled" when
// the page has not read for `timeouts.video_send` while packets are held for it.
asio::awaitable<void> forward_video_event(BridgeHandles handles, bool is_primary, ferrowind::VideoEvent event,
                                          BridgeTimeouts timeouts, std::shared_ptr<VideoPacing> pacing);
// The video-ended packet that found the queue full: waits up to `timeout`, "video_end" otherwise.
asio::awaitable<void> send_video_end_marker(MediaSender tx, MediaPacket packet, SessionEndReason stop,
                                            SteadyClock::duration timeout);

// The receiver's event sink and video sink factory for one session. `runtime` is the
// receiver's runtime, on which the video-ended task runs (and is dropped with it).
class MediaBridge final : public ferrowind::ReceiverEventSink, public ferrowind::VideoSinkFactory {
 public:
  MediaBridge(MediaSender media_tx, SessionEndReason stop, asio::any_io_executor runtime, BridgeTimeouts timeouts = {});

  std::unique_ptr<ferrowind::PcmSink> open_audio_sink(ferrowind::AudioFormat format) override;
  void on_volume(float) override {}
  void on_metadata(const ferrowind::TrackMetadata&) override {}
  void on_artwork(std::span<const std::uint8_t>) override {}
  void on_progress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  // The application never controls the sender: the handle is let go at once.
  void on_remote_control(std::shared_ptr<ferrowind::RemoteControl>) override {}
  void on_client_connected(const std::string&) override {}
  void on_client_disconnected(const std::string&) override {}
  void on_error(const ferrowind::ReceiverError&) override {}

  std::unique_ptr<ferrowind::VideoSink> make_video_sink() override;

  const BridgeHandles& handles() const { return handles_; }

 private:
  BridgeHandles handles_;
  asio::any_io_executor runtime_;
  BridgeTimeouts timeouts_;
};

}  // namespace orbelune::airplay

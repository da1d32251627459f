#pragma once

// A recording stand-in for the application's side of the receiver boundary. It behaves as the
// application's bridge does where the receiver relies on it (every operation returns at once,
// open_audio_sink always gives a sink, only the first live video sink is primary until its
// stream ends) and keeps everything it was handed for tests to inspect.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sink.hpp"

namespace ferrowind::testing {

struct RecordedVideoEvent {
  MirrorPacketKind kind;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> payload;
  // Which sink received it (0 = the first one made).
  std::size_t sink_index = 0;
};

// Everything the receiver handed over, in arrival order per kind.
struct Recording {
  std::vector<AudioFormat> audio_formats;
  std::vector<float> pcm;
  std::size_t pcm_writes = 0;
  std::size_t flushes = 0;
  std::vector<float> volumes;
  std::vector<TrackMetadata> metadata;
  std::vector<std::vector<std::uint8_t>> artwork;
  std::vector<std::array<std::uint32_t, 3>> progress;
  std::vector<std::shared_ptr<RemoteControl>> remote_controls;
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
  std::vector<std::string> errors;
  std::size_t video_sinks_made = 0;
  // Sinks handed out and not yet let go.
  std::size_t audio_sinks_held = 0;
  std::size_t video_sinks_held = 0;
  std::vector<RecordedVideoEvent> video_events;
  std::size_t video_stream_ends = 0;
};

class RecordingSinks final : public ReceiverEventSink,
                             public VideoSinkFactory,
                             public std::enable_shared_from_this<RecordingSinks> {
 public:
  static std::shared_ptr<RecordingSinks> create() { return std::shared_ptr<RecordingSinks>(new RecordingSinks()); }

  // A copy of what was recorded so far.
  Recording snapshot() const;
  // Waits until the predicate holds on the recording, at most the time-out; true if it held.
  bool wait_for(const std::function<bool(const Recording&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Called under the recording's lock after every change (for writing files as data arrives).
  void set_observer(std::function<void(const Recording&)> observer);
  // From now on the connections, disconnections and errors are kept only until the observer
  // has seen them, so that a long run of connections does not grow the recording.
  void pass_on_peer_events();

  std::unique_ptr<PcmSink> open_audio_sink(AudioFormat format) override;
  void on_volume(float volume) override;
  void on_metadata(const TrackMetadata& metadata) override;
  void on_artwork(std::span<const std::uint8_t> image) override;
  void on_progress(std::uint32_t start, std::uint32_t current, std::uint32_t end) override;
  void on_remote_control(std::shared_ptr<RemoteControl> remote) override;
  void on_client_connected(const std::string& peer_ip) override;
  void on_client_disconnected(const std::string& peer_ip) override;
  void on_error(const ReceiverError& error) override;
  std::unique_ptr<VideoSink> make_video_sink() override;

 private:
  RecordingSinks() = default;
  friend class RecordingPcmSink;
  friend class RecordingVideoSink;
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f(rec_);
      if (observer_) observer_(rec_);
      if (pass_on_peer_events_) {
        rec_.connected.clear();
        rec_.disconnected.clear();
        rec_.errors.clear();
      }
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Recording rec_;
  std::function<void(const Recording&)> observer_;
  bool video_claimed_ = false;
  bool pass_on_peer_events_ = false;
};

}  // namespace ferrowind::testing

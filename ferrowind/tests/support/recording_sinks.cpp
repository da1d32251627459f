/*
 * Collects what the receiver hands over into one Recording guarded by a mutex. Apart from the
 * count of video sinks made, changes go through update(), which applies them under the lock, runs
 * the observer and then wakes the threads in wait_for(). The sinks given out share ownership of
 * the recorder, so they can still report to it when they are destroyed late. A separate claim flag
 * decides which video sink's events are kept. The mutex is not recursive, so observers and
 * predicates must not call back into the recorder.
 */
#include "support/recording_sinks.hpp"

namespace ferrowind::testing {

class RecordingPcmSink final : public PcmSink {
 public:
  explicit RecordingPcmSink(std::shared_ptr<RecordingSinks> owner) : owner_(std::move(owner)) {
    owner_->update([](Recording& r) { ++r.audio_sinks_held; });
  }
  ~RecordingPcmSink() override {
    owner_->update([](Recording& r) { --r.audio_sinks_held; });
  }
  void write(std::span<const float> samples) override {
    // The samples and the write count change in one update, so a waiter never sees one without the
    // other.
    owner_->update([&](Recording& r) {
      r.pcm.insert(r.pcm.end(), samples.begin(), samples.end());
      ++r.pcm_writes;
    });
  }
  void flush() override {
    owner_->update([](Recording& r) { ++r.flushes; });
  }

 private:
  std::shared_ptr<RecordingSinks> owner_;
};

class RecordingVideoSink final : public VideoSink {
 public:
  RecordingVideoSink(std::shared_ptr<RecordingSinks> owner, std::size_t index, bool primary)
      : owner_(std::move(owner)), index_(index), primary_(primary) {
    owner_->update([](Recording& r) { ++r.video_sinks_held; });
  }
  // A sink dropped without its stream end still gives up the claim, as the application's does.
  ~RecordingVideoSink() override {
    owner_->update([](Recording& r) { --r.video_sinks_held; });
    if (!primary_) return;
    // update() takes the same mutex, so this lock can be acquired only after that call has
    // returned.
    std::lock_guard lock(owner_->mutex_);
    owner_->video_claimed_ = false;
  }

  asio::awaitable<void> send_video_event(VideoEvent event) override {
    record(std::move(event));
    co_return;
  }
  void on_video_stream_end() override {
    if (!primary_) return;
    // Giving up the primary role here keeps the destructor from clearing the claim a second time,
    // when a newer sink may already hold it. It also makes a repeated stream end do nothing, and
    // later events on this sink are dropped.
    primary_ = false;
    owner_->update([](Recording& r) { ++r.video_stream_ends; });
    std::lock_guard lock(owner_->mutex_);
    owner_->video_claimed_ = false;
  }

 private:
  void record(VideoEvent event) {
    // Events on a sink that is not primary leave no trace in the recording.
    if (!primary_) return;
    owner_->update([&](Recording& r) {
      RecordedVideoEvent e{event.kind, event.timestamp, {}, index_};
      // An event without a payload is recorded with an empty one.
      if (event.payload) e.payload.assign(event.payload->begin(), event.payload->end());
      r.video_events.push_back(std::move(e));
    });
  }
  std::shared_ptr<RecordingSinks> owner_;
  std::size_t index_;
  bool primary_;
};

Recording RecordingSinks::snapshot() const {
  std::lock_guard lock(mutex_);
  return rec_;
}

bool RecordingSinks::wait_for(const std::function<bool(const Recording&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so a condition that already holds returns at
  // once. It runs with mutex_ held and should look only at the recording it is given.
  return cv_.wait_for(lock, timeout, [&] { return pred(rec_); });
}

void RecordingSinks::set_observer(std::function<void(const Recording&)> observer) {
  std::lock_guard lock(mutex_);
  // The observer is not called for what is already recorded; it first runs at the next update.
  observer_ = std::move(observer);
}

std::unique_ptr<PcmSink> RecordingSinks::open_audio_sink(AudioFormat format) {
  update([&](Recording& r) { r.audio_formats.push_back(format); });
  // shared_from_this() needs an existing shared_ptr owner, which create() guarantees because the
  // constructor is private.
  return std::make_unique<RecordingPcmSink>(shared_from_this());
}

void RecordingSinks::on_volume(float volume) {
  update([&](Recording& r) { r.volumes.push_back(volume); });
}
void RecordingSinks::on_metadata(const TrackMetadata& metadata) {
  update([&](Recording& r) { r.metadata.push_back(metadata); });
}
void RecordingSinks::on_artwork(std::span<const std::uint8_t> image) {
  update([&](Recording& r) { r.artwork.emplace_back(image.begin(), image.end()); });
}
void RecordingSinks::on_progress(std::uint32_t start, std::uint32_t current, std::uint32_t end) {
  update([&](Recording& r) { r.progress.push_back({start, current, end}); });
}
void RecordingSinks::on_remote_control(std::shared_ptr<RemoteControl> remote) {
  update([&](Recording& r) { r.remote_controls.push_back(std::move(remote)); });
}
void RecordingSinks::pass_on_peer_events() {
  std::lock_guard lock(mutex_);
  // Nothing is cleared yet: the next update of any kind empties the three lists after the observer
  // has run. From then on wait_for() cannot see their entries, since they are gone before the lock
  // is released.
  pass_on_peer_events_ = true;
}
void RecordingSinks::on_client_connected(const std::string& peer_ip) {
  update([&](Recording& r) { r.connected.push_back(peer_ip); });
}
void RecordingSinks::on_client_disconnected(const std::string& peer_ip) {
  update([&](Recording& r) { r.disconnected.push_back(peer_ip); });
}
void RecordingSinks::on_error(const ReceiverError& error) {
  update([&](Recording& r) { r.errors.push_back(error.to_string()); });
}

std::unique_ptr<VideoSink> RecordingSinks::make_video_sink() {
  std::size_t index;
  bool primary;
  {
    // Testing and taking the claim under one lock keeps two simultaneous calls from both becoming
    // primary. If sinks 0 and 1 are made in turn, only 0 is primary; once 0 ends its stream, sink
    // 2 becomes primary while 1 remains secondary.
    std::lock_guard lock(mutex_);
    index = rec_.video_sinks_made++;
    primary = !video_claimed_;
    video_claimed_ = true;
  }
  cv_.notify_all();
  // The constructor calls update(), which locks mutex_, so the block above must have released it.
  // That update is also when the observer first sees the new count.
  return std::make_unique<RecordingVideoSink>(shared_from_this(), index, primary);
}

}  // namespace ferrowind::testing

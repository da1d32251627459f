#pragma once

// When the media streams of one control connection last played. The connection owns the mark
// and each of its streams holds a share: a stream notes its start, and each piece of media that
// plays (audio that authenticated and decoded to a frame at least, a whole video frame handed
// on), from the stream's own strand or thread. The connection limit reads it to tell a sender
// that plays from one that only keeps its connection (or a stream without media) open.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace ferrowind::net {

// How long the streams of the connection that holds the receiver must have played nothing
// before another sender's claim may take the receiver from it.
inline constexpr std::chrono::milliseconds kReplaceAfterStreamIdle{5000};

class StreamActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // A stream starts: a sender still setting up is given the replacement time from here. Only
  // the connection's first start, and a start after media has played, count, so that a sender
  // that sets up stream after stream and plays nothing is not kept by its set-ups.
  void stream_started(Clock::time_point at = Clock::now()) noexcept {
    const Clock::rep start = start_.load(std::memory_order_relaxed);
    if (start != kNever && played_.load(std::memory_order_relaxed) < start) return;
    start_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void media_played(Clock::time_point at = Clock::now()) noexcept {
    played_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The later of the last start that counts and the last media played; empty while no stream
  // of the connection has started.
  std::optional<Clock::time_point> last() const noexcept {
    const Clock::rep at = std::max(start_.load(std::memory_order_relaxed), played_.load(std::memory_order_relaxed));
    if (at == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> start_{kNever};
  std::atomic<Clock::rep> played_{kNever};
};

// A stream set up without a control connection (tests) holds no mark.
inline void note_stream_started(const std::shared_ptr<StreamActivity>& activity) noexcept {
  if (activity) activity->stream_started();
}
inline void note_media_played(const std::shared_ptr<StreamActivity>& activity) noexcept {
  if (activity) activity->media_played();
}

}  // namespace ferrowind::net

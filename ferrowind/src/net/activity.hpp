#pragma once

// When the media streams of one control connection last showed life. The connection owns the
// mark and each of its streams holds a share, marking it as a stream starts and at every packet
// from the stream's own strand or thread; the connection limit reads it to tell a sender that
// plays from one that only keeps its connection open.

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace ferrowind::net {

// How long the streams of a control connection must have taken no packet before a new
// connection may take its permit.
inline constexpr std::chrono::milliseconds kReplaceAfterStreamIdle{5000};

class StreamActivity {
 public:
  using Clock = std::chrono::steady_clock;

  void mark() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Empty while no stream of the connection has started.
  std::optional<Clock::time_point> last() const noexcept {
    const Clock::rep at = last_.load(std::memory_order_relaxed);
    if (at == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

// A stream set up without a control connection (tests) holds no mark.
inline void mark_activity(const std::shared_ptr<StreamActivity>& activity) noexcept {
  if (activity) activity->mark();
}

}  // namespace ferrowind::net

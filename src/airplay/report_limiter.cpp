/*
 * Occurrences add up under a mutex until a due note or take_pending hands over the total and
 * zeroes it.
 */
#include "airplay/report_limiter.hpp"

#include <utility>

namespace orbelune::airplay {

ReportLimiter::ReportLimiter(SteadyClock::duration interval, Now now)
    : interval_(interval), now_(now ? std::move(now) : Now([] { return SteadyClock::now(); })) {}

std::optional<std::uint64_t> ReportLimiter::note(std::uint64_t count) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  pending_ += count;
  // With 10 s, single notes at 0, 4 and 11 s give 1, nothing and 2.
  if (last_report_ && now - *last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  return std::exchange(pending_, 0);
}

std::uint64_t ReportLimiter::take_pending() {
  std::lock_guard lock(mutex_);
  // last_report_ stays, so the interval runs on.
  return std::exchange(pending_, 0);
}

}  // namespace orbelune::airplay

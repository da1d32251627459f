#pragma once

// A failure that can repeat as fast as a peer or a loop makes it would flood the log: its
// reports come at most once per interval, each with the number of occurrences it stands for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace orbelune::airplay {

using SteadyClock = std::chrono::steady_clock;

inline constexpr SteadyClock::duration kReportInterval = std::chrono::seconds(10);

class ReportLimiter {
 public:
  using Now = std::function<SteadyClock::time_point()>;
  // `now` defaults to the steady clock.
  explicit ReportLimiter(SteadyClock::duration interval = kReportInterval, Now now = {});

  // Counts `count` occurrences. When a report is due (the first occurrence, or the first once
  // the interval since the last report has passed) answers the occurrences it covers: these
  // and every one held back since the last report.
  std::optional<std::uint64_t> note(std::uint64_t count = 1);
  // The occurrences held back and not reported yet; none are held back afterwards.
  std::uint64_t take_pending();

 private:
  SteadyClock::duration interval_;
  Now now_;
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> last_report_;
  std::uint64_t pending_ = 0;
};

}  // namespace orbelune::airplay

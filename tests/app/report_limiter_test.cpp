#include "airplay/report_limiter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;

TEST(ReportLimiter, TheFirstOccurrenceAtOnceThenOneReportPerIntervalCoveringWhatWasHeldBack) {
  SteadyClock::time_point now{};
  ReportLimiter limiter(10s, [&now] { return now; });
  struct Step {
    SteadyClock::duration at;
    std::uint64_t count;
    std::optional<std::uint64_t> reported;
  };
  const Step steps[] = {
      {0s, 1, 1},             // the first at once
      {1s, 5, std::nullopt},  // held back
      {9s, 2, std::nullopt},  // still within the interval
      {10s, 1, 8},            // due: this one and the seven held back
      {19'999ms, 4, std::nullopt},
      {20s, 0, 4},  // a report counts from the last one, not from the last occurrence
      {31s, 3, 3},
  };
  for (const auto& step : steps) {
    now = SteadyClock::time_point{} + step.at;
    EXPECT_EQ(limiter.note(step.count), step.reported) << "at " << step.at.count();
  }
  EXPECT_EQ(limiter.take_pending(), 0u);
  now += 1s;
  EXPECT_EQ(limiter.note(6), std::nullopt);
  EXPECT_EQ(limiter.take_pending(), 6u);
  EXPECT_EQ(limiter.take_pending(), 0u) << "what was taken is not taken twice";
}

}  // namespace
}  // namespace orbelune::airplay

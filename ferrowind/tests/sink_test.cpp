#include "sink.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ferrowind {
namespace {

struct CountingSink : PcmSink {
  std::vector<std::size_t> writes;
  std::size_t total = 0;
  void write(std::span<const float> samples) override {
    writes.push_back(samples.size());
    total += samples.size();
  }
  void flush() override {}
};

TEST(WritePcm, SplitsIntoWholeFramesWithinTheLimit) {
  struct Case {
    std::size_t samples, channels;
    std::vector<std::size_t> writes;
  };
  const std::size_t limit = kMaxPcmWriteSamples;
  const Case cases[] = {
      {0, 2, {}},
      {704, 2, {704}},
      {limit, 2, {limit}},
      {limit + 2, 2, {limit, 2}},
      {3 * limit, 1, {limit, limit, limit}},
      // Six channels do not divide the limit: each part ends on a frame.
      {limit / 6 * 6 + 12, 6, {limit / 6 * 6, 12}},
      // An incomplete last frame is left out.
      {705, 2, {704}},
      {100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.channels) + " channels");
    CountingSink sink;
    const std::vector<float> samples(c.samples, 0.25f);
    write_pcm(sink, samples, c.channels);
    EXPECT_EQ(sink.writes, c.writes);
  }
}

}  // namespace
}  // namespace ferrowind

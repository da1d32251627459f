#include "stream/sealed_audio.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ferrowind::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RealtimeAlacCookie, CarriesTheStreamParameters) {
  const auto cookie = stream_alac_cookie({44100, 24, 2}, 352);
  Bytes expected(24, 0);
  const Bytes config{0, 0, 1, 0x60, 0, 24, 40, 10, 14, 2, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  expected.insert(expected.end(), config.begin(), config.end());
  EXPECT_EQ(Bytes(cookie.begin(), cookie.end()), expected);

  const auto decoder = make_stream_alac_decoder({48000, 16, 2}, 4096);
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(decoder->frame_length(), 4096u);
  EXPECT_EQ(decoder->bit_depth(), 16);
  EXPECT_EQ(decoder->bytes_per_frame(), 4u);
  EXPECT_EQ(decoder->pb(), 40);
  EXPECT_EQ(decoder->mb(), 10);
  EXPECT_EQ(decoder->kb(), 14);
  EXPECT_EQ(decoder->max_run(), 255);
  EXPECT_EQ(decoder->sample_rate(), 48000u);
  EXPECT_FALSE(make_stream_alac_decoder({44100, 16, 2}, codec::kAlacMaxFrameLength + 1).has_value());
}

}  // namespace
}  // namespace ferrowind::stream

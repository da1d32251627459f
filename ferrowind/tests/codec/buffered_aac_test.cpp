/*
 * Checks the buffered AAC decoder for its speaker masks, its samples and its refusals. One decoder
 * takes a stream's units in order and each result is held against ffmpeg's samples for the same
 * position, because an AAC frame overlaps the one before it and matches only when the decoder has
 * seen that one too.
 */
#include "codec/buffered_aac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/media_tools.hpp"

namespace ferrowind::codec {
namespace {

TEST(BufferedAac, ChannelMasks) {
  // Three channels and zero channels both fall back to 0x3, the front pair.
  const std::pair<std::uint8_t, std::uint64_t> cases[] = {{8, 0x63F}, {6, 0x3F}, {1, 0x4},
                                                          {2, 0x3},   {3, 0x3},  {0, 0x3}};
  for (auto [channels, mask] : cases) EXPECT_EQ(buffered_aac_channel_mask(channels), mask) << int(channels);
}

// Raw packets with no configuration record decode like ffmpeg's decoding of the same stream.
TEST(BufferedAac, RawPacketsDecodeLikeFfmpeg) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    test::ScratchDir dir;
    const auto fixture = test::make_aac_fixture(dir, channels, 48000);
    ASSERT_TRUE(fixture.has_value());
    auto decoder = new_buffered_aac_decoder(48000, static_cast<std::uint8_t>(channels));
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    for (std::size_t u = 0; u < fixture->stream.units.size(); ++u) {
      const auto pcm = decode_buffered_aac(*decoder, fixture->stream.units[u]);
      ASSERT_TRUE(pcm.has_value()) << "unit " << u;
      ASSERT_EQ(pcm->size(), 1024u * channels);
      float worst = 0;
      // The reference is interleaved and continuous, so stereo unit 2 starts at float 2 * 1024 * 2
      // = 4096.
      for (std::size_t i = 0; i < pcm->size(); ++i)
        worst = std::max(worst, std::abs((*pcm)[i] - fixture->reference[u * 1024 * channels + i]));
      EXPECT_LT(worst, 1e-5f) << "unit " << u;
    }
    // An empty unit is an error, not a frame of no samples.
    EXPECT_FALSE(decode_buffered_aac(*decoder, {}).has_value());
    const std::vector<std::uint8_t> garbage(64, 0xff);
    EXPECT_FALSE(decode_buffered_aac(*decoder, garbage).has_value());
  }
}

TEST(BufferedAac, RefusedSetUpsCarryAText) {
  const auto zero = new_buffered_aac_decoder(0, 2);
  ASSERT_FALSE(zero.has_value());
  EXPECT_FALSE(zero.error().empty());
}

}  // namespace
}  // namespace ferrowind::codec

/*
 * Checks that recognise_buffered_format maps six 32-bit codes to the right name, sample rate,
 * channel count and ALAC flag, and gives an empty result for other values.
 */
#include "stream/buffered_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace ferrowind::stream {
namespace {

TEST(BufferedAudioFormat, RecognisedCodes) {
  struct Case {
    std::uint32_t code;
    const char* name;
    std::uint32_t rate;
    std::uint8_t channels;
    bool alac;
  };
  const Case cases[] = {
      {0x0000FACE, "Alac44100S16Stereo", 44100, 2, true},   {0x15000000, "Alac48000S24Stereo", 48000, 2, true},
      {0x16000000, "Aac44100F24Stereo", 44100, 2, false},   {0x17000000, "Aac48000F24Stereo", 48000, 2, false},
      {0x27000000, "Aac48000F24Surround51", 48000, 6, false}, {0x28000000, "Aac48000F24Surround71", 48000, 8, false},
  };
  for (const auto& c : cases) {
    const auto f = recognise_buffered_format(c.code);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(to_string(f->format), c.name);
    EXPECT_EQ(f->sample_rate, c.rate);
    EXPECT_EQ(f->channels, c.channels);
    EXPECT_EQ(f->alac, c.alac);
  }
  // Two of these are near misses: 0x16000001 is one bit off the accepted 0x16000000, and
  // 0xFACE0000 is 0x0000FACE with its halves swapped, so matching on part of the code would fail
  // here.
  for (std::uint32_t code : {0u, 1u, 0x16000001u, 0xFACE0000u}) EXPECT_FALSE(recognise_buffered_format(code)) << code;
  EXPECT_EQ(to_string(BufferedAudioFormat::None), "None");
}

}  // namespace
}  // namespace ferrowind::stream

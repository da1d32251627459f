/*
 * Checks how AAC set-ups turn into configuration bytes and open decoders, and how single units
 * decode into a buffer of the caller's. Good streams are compared with ffmpeg's samples frame by
 * frame. Bad units are fed to a decoder between good ones, with the buffer filled beforehand, to
 * show that a failure writes nothing and that later units still decode.
 */
#include "codec/mirror_aac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/bytes.hpp"
#include "support/media_tools.hpp"

namespace ferrowind::codec {
namespace {

using test::Bytes;
using test::hex;

TEST(AacConfig, AudioSpecificConfigBytesAndRefusals) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t channels;
    bool eld;
    std::uint32_t frame;
    std::optional<std::string> bytes;
  };
  // The bytes pack bit fields from the top. 1210 is 00010 for object type 2, 0100 for 44,100 Hz,
  // 0010 for two channels and three zero bits. The ELD form starts with 11111 000111, which is 32
  // + 7 = 39, then rate and channels; the next bit is the frame length, 1 for 480 (f8e85000) and 0
  // for 512 (f8e84000).
  const Case cases[] = {
      {44100, 2, false, 1024, "1210"},       {48000, 2, false, 1024, "1190"},
      {44100, 2, true, 480, "f8e85000"},     {48000, 2, true, 480, "f8e65000"},
      {44100, 2, true, 512, "f8e84000"},     {8000, 1, false, 1024, "1588"},
      {96000, 1, true, 512, "f8e02000"},     {7350, 2, false, 1024, std::nullopt},
      {44100, 3, false, 1024, std::nullopt}, {44100, 0, false, 1024, std::nullopt},
      {44100, 2, false, 960, std::nullopt},  {44100, 2, true, 1024, std::nullopt},
      {0, 2, false, 1024, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.channels) + (c.eld ? " eld " : " lc ") +
                 std::to_string(c.frame));
    const auto asc = aac_audio_specific_config(c.rate, c.channels, c.eld, c.frame);
    ASSERT_EQ(asc.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*asc, hex(*c.bytes));
    }
    // Opening must accept exactly the set-ups that have configuration bytes.
    EXPECT_EQ(open_aac_decoder(c.rate, c.channels, c.eld, c.frame).has_value(), c.bytes.has_value());
  }
}

TEST(AacConfig, EldConfigurationsOpen) {
  for (std::uint32_t rate : {44100u, 48000u, 32000u, 24000u, 16000u})
    for (std::uint8_t channels : {1, 2})
      for (std::uint32_t frame : {480u, 512u})
        EXPECT_TRUE(open_aac_decoder(rate, channels, true, frame).has_value())
            << rate << " " << int(channels) << " " << frame;
}

// The parameter is the channel count, mono or stereo.
class AacLcFixture : public ::testing::TestWithParam<unsigned> {};

// Frame by frame against ffmpeg's own decoding of the stream.
TEST_P(AacLcFixture, DecodesLikeFfmpeg) {
  const unsigned channels = GetParam();
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, channels, 44100);
  ASSERT_TRUE(fixture.has_value());
  ASSERT_EQ(fixture->stream.object_type, 2);
  // Checked before the loop, since the comparison below indexes the reference by unit and would
  // otherwise read past its end.
  ASSERT_EQ(fixture->reference.size(), fixture->stream.units.size() * 1024 * channels);
  auto decoder = open_aac_decoder(44100, static_cast<std::uint8_t>(channels), false, 1024);
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> out(kAacMaxFrameSamples);
  for (std::size_t u = 0; u < fixture->stream.units.size(); ++u) {
    const auto n = decode_aac_frame(*decoder, fixture->stream.units[u], out);
    ASSERT_TRUE(n.has_value()) << "unit " << u;
    ASSERT_EQ(*n, 1024u * channels);
    float worst = 0;
    for (std::size_t i = 0; i < *n; ++i)
      worst = std::max(worst, std::abs(out[i] - fixture->reference[u * 1024 * channels + i]));
    EXPECT_LT(worst, 1e-5f) << "unit " << u;
  }
}

INSTANTIATE_TEST_SUITE_P(Aac, AacLcFixture, ::testing::Values(1u, 2u));

TEST(AacDecode, BadUnitsFailAndTheDecoderStaysUsable) {
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& units = fixture->stream.units;
  auto decoder = open_aac_decoder(44100, 2, false, 1024);
  ASSERT_TRUE(decoder.has_value());
  // 7.0 lies far outside normal sample values, so a single written float shows up in untouched().
  std::vector<float> out(kAacMaxFrameSamples, 7.0f);
  auto untouched = [&] { return std::ranges::all_of(out, [](float v) { return v == 7.0f; }); };

  EXPECT_FALSE(decode_aac_frame(*decoder, {}, out).has_value());
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bytes garbage(1 + rng() % 300);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
    // Random bytes may now and then form a valid frame; they must never land partly.
    const auto n = decode_aac_frame(*decoder, garbage, out);
    if (!n) {
      EXPECT_TRUE(untouched());
    } else {
      EXPECT_LE(*n, out.size());
      // A decoded round overwrote the marks, so they are put back for the next failing round.
      std::ranges::fill(out, 7.0f);
    }
  }
  // Only success is asked for here: units 0 to 4 never reached this decoder, so the overlap
  // differs from the reference.
  EXPECT_TRUE(decode_aac_frame(*decoder, units[5], out).has_value());

  Bytes trailing = units[6];
  // Extra bytes behind a complete unit refuse the whole unit, with no samples handed out from its
  // valid part.
  trailing.insert(trailing.end(), {0x21, 0x10, 0x05, 0x40});
  std::ranges::fill(out, 7.0f);
  EXPECT_FALSE(decode_aac_frame(*decoder, trailing, out).has_value());
  EXPECT_TRUE(untouched());
  EXPECT_EQ(decode_aac_frame(*decoder, units[7], out), 2048u);

  // Room for one float less than the frame: a failure that writes nothing.
  std::ranges::fill(out, 7.0f);
  // A stereo frame needs 1024 * 2 = 2048 floats.
  EXPECT_FALSE(decode_aac_frame(*decoder, units[8], std::span(out).first(2047)).has_value());
  EXPECT_TRUE(untouched());
  EXPECT_EQ(decode_aac_frame(*decoder, units[9], out), 2048u);
}

}  // namespace
}  // namespace ferrowind::codec

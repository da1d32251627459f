/*
 * Checks two helpers that turn a stream's format and frame length into ALAC decoding state: one by
 * comparing the cookie's bytes, the other by decoding packets from a separate encoder and
 * comparing every sample.
 */
#include "stream/sealed_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/alac.hpp"
#include "support/media_tools.hpp"

namespace ferrowind::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RealtimeAlacCookie, CarriesTheStreamParameters) {
  const auto cookie = stream_alac_cookie({44100, 24, 2}, 352);
  Bytes expected(24, 0);
  // The arguments reappear here with multi-byte numbers big-endian: 0x0160 is 352 frames, then 24
  // bits and 2 channels, and the closing 0xAC44 is 44100.
  const Bytes config{0, 0, 1, 0x60, 0, 24, 40, 10, 14, 2, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  expected.insert(expected.end(), config.begin(), config.end());
  EXPECT_EQ(Bytes(cookie.begin(), cookie.end()), expected);
}

// The decoder a stream makes from its SETUP's numbers takes what libavcodec's encoder wrote for
// them, sample for sample; a frame length no ALAC stream can have makes none.
TEST(RealtimeAlacDecoder, DecodesAnIndependentEncodersPacketsBitExactly) {
  constexpr unsigned kFrames = 352;
  std::vector<std::int16_t> pcm;
  // Exactly four full frames, so no packet is short and each must decode to the same size.
  for (unsigned i = 0; i < 4 * kFrames; ++i)
    for (unsigned c = 0; c < 2; ++c)
      pcm.push_back(static_cast<std::int16_t>(std::lround(12000 * std::sin(0.01 * (c + 1) * i))));
  const auto packets = test::encode_alac_s16(pcm, 2, 48000, kFrames);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 4u);

  auto decoder = make_stream_alac_decoder({48000, 16, 2}, kFrames);
  ASSERT_TRUE(decoder.has_value());
  std::vector<std::int16_t> decoded;
  for (const auto& packet : *packets) {
    // Two channels of two bytes make 4 bytes a frame, 1408 for a packet.
    Bytes out(kFrames * 4, 0);
    const std::size_t n = codec::alac_decode_packet(*decoder, packet, out);
    ASSERT_EQ(n, out.size());
    // Output bytes are low byte first: 0x34, 0x12 gives 0x1234.
    for (std::size_t i = 0; i + 1 < n; i += 2) decoded.push_back(static_cast<std::int16_t>(out[i] | (out[i + 1] << 8)));
  }
  EXPECT_EQ(decoded, pcm);

  EXPECT_FALSE(make_stream_alac_decoder({44100, 16, 2}, codec::kAlacMaxFrameLength + 1).has_value());
}

}  // namespace
}  // namespace ferrowind::stream

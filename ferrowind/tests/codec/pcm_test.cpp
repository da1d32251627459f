#include "codec/pcm.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/bytes.hpp"

namespace ferrowind::codec {
namespace {

using test::Bytes;
using test::hex;

// Each sample's two bytes, most significant first, as a two's complement value over 2^15.
TEST(PcmBe16, SamplesAsFloats) {
  struct Case {
    std::string_view bytes;
    float value;
  };
  const Case cases[] = {
      {"0000", 0.0f},
      {"0001", 0x1p-15f},
      {"7fff", 32767 * 0x1p-15f},
      {"8000", -1.0f},
      {"8001", -32767 * 0x1p-15f},
      {"ffff", -0x1p-15f},
      {"4000", 0.5f},
      {"c000", -0.5f},
      {"0100", 256 * 0x1p-15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<float> out(1, 9.0f);
    ASSERT_EQ(decode_pcm_be16(hex(c.bytes), 1, out), 1u);
    EXPECT_EQ(out[0], c.value);
  }
  // Interleaved frames keep their order, and only the samples decoded are written.
  std::vector<float> out(5, 9.0f);
  ASSERT_EQ(decode_pcm_be16(hex("4000c000"
                                "00018000"),
                            2, out),
            4u);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 0x1p-15f, -1.0f, 9.0f}));
}

// A payload that is not whole frames of the channels, or does not fit, writes nothing.
TEST(PcmBe16, RefusesPayloadsThatAreNotWholeFramesOrDoNotFit) {
  struct Case {
    const char* what;
    Bytes payload;
    std::uint8_t channels;
    std::size_t room;
    std::optional<std::size_t> samples;
  };
  const Case cases[] = {
      {"empty", {}, 2, 8, std::nullopt},
      {"no channels", hex("00010002"), 0, 8, std::nullopt},
      {"odd byte", hex("000100"), 1, 8, std::nullopt},
      {"half a stereo frame",
       hex("00010002"
           "0003"),
       2, 8, std::nullopt},
      {"one sample more than the room", hex("000100020003"), 1, 2, std::nullopt},
      {"exactly the room", hex("000100020003"), 1, 3, 3},
      {"eight channels", Bytes(16, 0x7f), 8, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out(c.room, 9.0f);
    EXPECT_EQ(decode_pcm_be16(c.payload, c.channels, out), c.samples);
    if (!c.samples) {
      EXPECT_EQ(out, std::vector<float>(c.room, 9.0f));
    }
  }
}

}  // namespace
}  // namespace ferrowind::codec

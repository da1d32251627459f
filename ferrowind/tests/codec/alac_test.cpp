/*
 * Tests the ALAC decoder with packets built bit by bit, with files encoded by ffmpeg, and with
 * random or truncated bytes. A decoder is made from a channel count and a frame size in bytes,
 * then takes a cookie before it can decode. The byte output is checked against known samples, the
 * source PCM and libavcodec, and the float output against the same values scaled to the range from
 * -1 to 1. The random engines have fixed seeds, so a failing round comes back on the next run.
 */
#include "codec/alac.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "support/media_tools.hpp"

namespace ferrowind::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A cookie in the layout senders use: 24 header bytes, then the ALACSpecificConfig.
Bytes make_cookie(std::uint32_t frame_length, std::uint8_t bit_depth, std::uint8_t pb, std::uint8_t mb, std::uint8_t kb,
                  std::uint8_t channels) {
  // The fields are big-endian, so a frame length of 352 becomes 00 00 01 60. The whole cookie is
  // 24 + 4 + 6 + 14 = 48 bytes.
  Bytes c(24, 0);
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(frame_length >> s));
  // The leading zero is the compatible version, which sits between the frame length and the bit
  // depth.
  for (std::uint8_t b : {std::uint8_t{0}, bit_depth, pb, mb, kb, channels}) c.push_back(b);
  // The fixed tail holds a max run of 0x00ff = 255, zero for both the largest frame size and the
  // average bit rate, and a sample rate of 0xac44 = 44100. Tests that read these fields back rely
  // on the values.
  for (std::uint8_t b : {0x00, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xac, 0x44}) c.push_back(b);
  return c;
}

// Collects bits from the most significant end of each byte, the order in which the decoder reads
// them. Writing 1 in 3 bits and then 0 in 4 bits gives the byte 0x20.
class BitWriter {
 public:
  void put(std::uint64_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      // A fresh byte starts as zero, so the unused low bits of the last byte are padding zeros.
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  // A Golomb value in its escape form: nine 1 bits, then the value in the read size.
  void escaped_value(std::uint32_t value, unsigned width) {
    // The width has to equal the decoder's read size for that element, or every later bit is read
    // from the wrong place. The 16-bit single channel packets here use 16.
    put(0x1ff, 9);
    put(value, width);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// Element header: tag, instance, 12 unused bits, then the flags and the optional count.
void put_header(BitWriter& w, unsigned tag, std::optional<std::uint32_t> count, unsigned shifted, bool escape) {
  // Tag 0 is a single channel and tag 1 a channel pair. Without the count the header takes 3 + 4 +
  // 12 + 1 + 2 + 1 = 23 bits, so what follows does not start on a byte boundary.
  w.put(tag, 3);
  w.put(0, 4);
  w.put(0, 12);
  w.put(count ? 1 : 0, 1);
  w.put(shifted, 2);
  w.put(escape ? 1 : 0, 1);
  // The count comes after all the flags, although its own flag is the first of them.
  if (count) w.put(*count, 32);
}

void put_channel_header(BitWriter& w, unsigned q, unsigned modifier, const std::vector<std::int16_t>& coefs) {
  w.put(0, 4);
  w.put(q, 4);
  w.put(modifier, 3);
  // The count has 5 bits, so at most 31 coefficients can be written.
  w.put(coefs.size(), 5);
  for (auto c : coefs) w.put(static_cast<std::uint16_t>(c), 16);
}

// Residual r as the unsigned value the Rice stage reads.
std::uint32_t fold(std::int32_t r) {
  // Signs alternate as the values grow: 0, -1, 1, -2 become 0, 1, 2, 3. The cast comes before the
  // doubling, so the doubling is done in unsigned arithmetic.
  return r >= 0 ? 2 * static_cast<std::uint32_t>(r) : 2 * static_cast<std::uint32_t>(-r) - 1;
}

TEST(AlacFormat, DebugForm) {
  EXPECT_EQ(to_string(AlacFormat{44100, 16, 2}), "AlacFormat { sample_rate: 44100, bit_depth: 16, channels: 2 }");
}

TEST(AlacCookie, FieldsAndShortOrOversizedCookies) {
  AlacDecoder d(2, 4);
  Bytes cookie = make_cookie(352, 16, 40, 10, 14, 2);
  // One byte less than the full 48 must be refused.
  Bytes short_cookie(cookie.begin(), cookie.end() - 1);
  EXPECT_FALSE(alac_config_from_cookie(d, short_cookie));
  // After the refusal the decoder still has no configuration: the frame length stays 0, the byte
  // form reports 0 bytes and the float form gives no value.
  EXPECT_EQ(d.frame_length(), 0u);
  Bytes out(4 * 352, 0);
  EXPECT_EQ(alac_decode_packet(d, Bytes(8, 0), out), 0u);
  EXPECT_FALSE(alac_decode_to_f32(d, Bytes(8, 0)).has_value());

  ASSERT_TRUE(alac_config_from_cookie(d, cookie));
  EXPECT_EQ(d.frame_length(), 352u);
  EXPECT_EQ(d.bit_depth(), 16);
  EXPECT_EQ(d.pb(), 40);
  EXPECT_EQ(d.mb(), 10);
  EXPECT_EQ(d.kb(), 14);
  EXPECT_EQ(d.max_run(), 255);
  EXPECT_EQ(d.sample_rate(), 44100u);

  // A refused cookie must leave the earlier configuration in place, so the frame length is still
  // 352 afterwards.
  EXPECT_FALSE(alac_config_from_cookie(d, make_cookie(kAlacMaxFrameLength + 1, 16, 40, 10, 14, 2)));
  EXPECT_EQ(d.frame_length(), 352u);
}

// Every field at its own width and place, each byte distinct, and the decoder reads back what
// was written.
TEST(AlacCookie, WrittenFromAConfigAndReadBack) {
  const AlacConfig config{.frame_length = 0x00010000,
                          .compatible_version = 1,
                          .bit_depth = 24,
                          .pb = 40,
                          .mb = 10,
                          .kb = 14,
                          .channels = 6,
                          .max_run = 0x1234,
                          .max_frame_bytes = 0x89ABCDEF,
                          .avg_bit_rate = 0x01020304,
                          .sample_rate = 96000};
  const auto cookie = alac_cookie(config);
  Bytes expected(24, 0);
  // Compared byte for byte after 24 zero header bytes. For example, bit depth 24 is 0x18 and
  // sample rate 96000 is 00 01 77 00. The version and the channel count are checked here alone, as
  // the read-back below does not cover them.
  for (std::uint8_t b : {0x00, 0x01, 0x00, 0x00, 0x01, 0x18, 0x28, 0x0a, 0x0e, 0x06, 0x12, 0x34,
                         0x89, 0xab, 0xcd, 0xef, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x77, 0x00})
    expected.push_back(b);
  EXPECT_EQ(Bytes(cookie.begin(), cookie.end()), expected);

  // Six channels of 3 bytes make a frame of 18 bytes.
  AlacDecoder d(6, 18);
  ASSERT_TRUE(alac_config_from_cookie(d, cookie));
  EXPECT_EQ(d.frame_length(), config.frame_length);
  EXPECT_EQ(d.bit_depth(), config.bit_depth);
  EXPECT_EQ(d.pb(), config.pb);
  EXPECT_EQ(d.mb(), config.mb);
  EXPECT_EQ(d.kb(), config.kb);
  EXPECT_EQ(d.max_run(), config.max_run);
  EXPECT_EQ(d.max_frame_bytes(), config.max_frame_bytes);
  EXPECT_EQ(d.avg_bit_rate(), config.avg_bit_rate);
  EXPECT_EQ(d.sample_rate(), config.sample_rate);
}

// Packets built bit by bit, each with what it must decode to.
TEST(AlacPackets, HandBuiltTable) {
  const std::uint32_t fl = 352;
  std::vector<std::int32_t> order31_residuals;
  // The first residual is 997, and each run of seven sums to 0 apart from that offset. The running
  // sum therefore stays between 994 and 1000 and fits 16 bits.
  for (int i = 0; i < 352; ++i) order31_residuals.push_back((i % 7) - 3 + (i == 0 ? 1000 : 0));

  struct Case {
    std::string name;
    std::uint32_t channels;
    std::uint8_t bit_depth, pb, mb;
    Bytes packet;
    std::size_t expect_bytes;
    std::vector<std::int32_t> expect_ch0;  // channel 0 as 16- or 24-bit values; empty: not checked
    std::vector<std::int32_t> expect_ch1;
  };
  std::vector<Case> cases;

  // The first three bits of 0xe0 are 111, which is tag 7. A full frame of 4 * 352 = 1408 bytes is
  // reported, and because no channel values are listed the loop below also expects the buffer to
  // be left untouched.
  cases.push_back({"tag 7 is silence", 2, 16, 40, 10, {0xe0, 0x12, 0x34}, 4 * fl, {}, {}});
  {
    BitWriter w;
    put_header(w, 0, 100, 0, true);
    // The raw samples run from -15000 to 14700 in steps of 300. The packet has one channel and the
    // decoder two, so 100 samples take 400 bytes and the slots of channel 1 keep their fill.
    for (int i = 0; i < 100; ++i) w.put(static_cast<std::uint16_t>(i * 300 - 15000), 16);
    std::vector<std::int32_t> ch0;
    for (int i = 0; i < 100; ++i) ch0.push_back(i * 300 - 15000);
    cases.push_back({"sample count 100 of 352", 2, 16, 40, 10, w.bytes(), 4 * 100, ch0, {}});
  }
  {
    // One residual of -2, then a zero run far longer than the packet: it ends at its last sample.
    BitWriter w;
    put_header(w, 0, std::nullopt, 0, false);
    w.put(0, 16);
    // Without coefficients the residuals are the samples themselves, so the result is -2 followed
    // by 351 zeros.
    put_channel_header(w, 0, 4, {});
    w.put(0b1110, 4);            // k = 1: three 1 bits, value 3, residual -2
    w.escaped_value(60000, 16);  // the run
    std::vector<std::int32_t> ch0(fl, 0);
    ch0[0] = -2;
    cases.push_back({"zero run past the end", 1, 16, 40, 0, w.bytes(), 2 * fl, ch0, {}});
  }
  {
    // pb 0 keeps the history at mb, so no run is read and every value can be sent escaped.
    BitWriter w;
    put_header(w, 0, std::nullopt, 0, false);
    w.put(0, 16);
    // The coefficients of 123 play no part in the expected samples. A decoder that used them as an
    // ordinary predictor would give other values.
    put_channel_header(w, 5, 2, std::vector<std::int16_t>(31, 123));
    for (auto r : order31_residuals) w.escaped_value(fold(r), 16);
    std::vector<std::int32_t> ch0;
    std::int32_t s = 0;
    // The assignment inside the call stores the running sum, which is the expected sample.
    for (auto r : order31_residuals) ch0.push_back(s += r);
    cases.push_back({"order 31 is previous plus residual", 1, 16, 0, 200, w.bytes(), 2 * fl, ch0, {}});
  }
  {
    BitWriter w;
    // Four samples per channel with a shifted count of 2. Each value is still written in full 24
    // bits, since an escaped element has no separate low bytes.
    put_header(w, 1, 4, 2, true);
    const std::int32_t values[] = {-8388608, 8388607, 1, -1, 4660, -4660, 0, 77};
    // Left and right values alternate, so the even entries are expected in channel 0 and the odd
    // ones in channel 1.
    for (auto v : values) w.put(static_cast<std::uint32_t>(v) & 0xffffff, 24);
    cases.push_back({"24-bit pair escape ignores shifted bytes",
                     2,
                     24,
                     40,
                     10,
                     w.bytes(),
                     6 * 4,
                     {-8388608, 1, 4660, 0},
                     {8388607, -1, -4660, 77}});
  }
  {
    BitWriter w;
    put_header(w, 1, std::nullopt, 0, true);
    // All 704 values are present, so the refusal comes from the channel count and not from a lack
    // of data.
    for (std::uint32_t i = 0; i < 2 * fl; ++i) w.put(i, 16);
    cases.push_back({"pair on a one-channel decoder", 1, 16, 40, 10, w.bytes(), 0, {}, {}});
  }
  {
    BitWriter w;
    // A count of 353 is one above the configured 352, the smallest count that must be refused.
    put_header(w, 0, fl + 1, 0, true);
    cases.push_back({"more samples than the frame length", 2, 16, 40, 10, w.bytes(), 0, {}, {}});
  }
  {
    BitWriter w;
    // Three shifted bytes take 24 bits, the full depth of this case, and leave nothing for the
    // residuals.
    put_header(w, 0, std::nullopt, 3, false);
    cases.push_back({"three shifted bytes", 2, 24, 40, 10, w.bytes(), 0, {}, {}});
    cases.push_back({"read size of 0 bits",
                     1,
                     8,
                     40,
                     10,
                     [] {
                       // One shifted byte takes all 8 bits of the depth, so the read size is 8 - 8
                       // = 0.
                       BitWriter v;
                       put_header(v, 0, std::nullopt, 1, false);
                       return v.bytes();
                     }(),
                     0,
                     {},
                     {}});
    cases.push_back({"escape with bit depth 0",
                     1,
                     0,
                     40,
                     10,
                     [] {
                       // An escaped element reads samples at the bit depth, which is 0 here.
                       BitWriter v;
                       put_header(v, 0, std::nullopt, 0, true);
                       return v.bytes();
                     }(),
                     0,
                     {},
                     {}});
    cases.push_back({"read size above 32 bits",
                     2,
                     40,
                     40,
                     10,
                     [] {
                       // A depth of 40 is past 32 bits even before the extra bit that a channel
                       // pair needs.
                       BitWriter v;
                       put_header(v, 1, std::nullopt, 0, false);
                       return v.bytes();
                     }(),
                     0,
                     {},
                     {}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Depths other than 24 are treated as 2 bytes wide. For the odd depths 0, 8 and 40 this only
    // sets the size of the marker buffer, since those cases are refused.
    const std::uint32_t sample_bytes = c.bit_depth == 24 ? 3 : 2;
    // The lower bound of 1 keeps the frame size above zero for the case with bit depth 0.
    AlacDecoder d(c.channels, std::max(1, c.bit_depth / 8) * c.channels);
    ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(fl, c.bit_depth, c.pb, c.mb, 14, 2)));
    // A marker fill shows which slots were written.
    Bytes out(std::size_t{sample_bytes} * std::max(c.channels, 1u) * fl, 0xa5);
    const Bytes before = out;
    EXPECT_EQ(alac_decode_packet(d, c.packet, out), c.expect_bytes);
    // Covers refused packets and the silence case: neither may change a byte of the marker fill.
    if (c.expect_bytes == 0 || (c.expect_ch0.empty() && c.expect_ch1.empty())) {
      EXPECT_EQ(out, before);
      continue;
    }
    const std::size_t stride = std::size_t{sample_bytes} * c.channels;
    for (int ch = 0; ch < 2; ++ch) {
      const auto& expect = ch == 0 ? c.expect_ch0 : c.expect_ch1;
      for (std::size_t i = 0; i < expect.size(); ++i) {
        const std::uint8_t* at = &out[i * stride + ch * sample_bytes];
        std::uint32_t raw = at[0] | (at[1] << 8) | (sample_bytes == 3 ? at[2] << 16 : 0);
        const unsigned shift = 32 - 8 * sample_bytes;
        // Moving the value to the top of the word and back extends its sign. The bytes fe ff give
        // raw 0xfffe, which becomes 0xfffe0000 and then -2.
        ASSERT_EQ(static_cast<std::int32_t>(raw << shift) >> shift, expect[i]) << "channel " << ch << " sample " << i;
      }
      // Slots of channel 1 stay as they were when the packet carries one channel.
      if (c.channels == 2 && c.expect_ch1.empty()) {
        for (std::size_t i = 0; i < expect.size(); ++i)
          ASSERT_EQ(out[i * stride + sample_bytes], 0xa5) << "sample " << i;
      }
    }
  }
}

// Read as zero bits: a single channel element of a full frame; channel 1 is left as it was.
TEST(AlacPackets, EmptyPacketFillsChannelZeroOnly) {
  AlacDecoder d(2, 4);
  ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(352, 16, 40, 10, 14, 2)));
  Bytes out(4 * 352, 0xa5);
  EXPECT_EQ(alac_decode_packet(d, {}, out), 4u * 352);
  for (std::size_t i = 0; i < 352; ++i) {
    ASSERT_EQ(out[4 * i + 2], 0xa5) << i;
    ASSERT_EQ(out[4 * i + 3], 0xa5) << i;
  }
  // Shows that channel 0 was written. Without it a decoder that wrote nothing would pass the loop
  // above.
  EXPECT_NE(out[0], 0xa5);
}

TEST(AlacPackets, OutputCapacityIsNeverExceeded) {
  AlacDecoder d(2, 4);
  ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(352, 16, 40, 10, 14, 2)));
  // The largest capacity is 1407 bytes, one short of a full frame.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{4 * 352 - 1}}) {
    // The 16 bytes past the span are a guard: the decoder is told of the capacity alone, so a
    // write beyond it changes the fill.
    Bytes out(capacity + 16, 0x5a);
    EXPECT_EQ(alac_decode_packet(d, {}, std::span(out).first(capacity)), 0u);
    EXPECT_TRUE(std::ranges::all_of(out, [](auto b) { return b == 0x5a; }));
    // Tag 7 has to respect the room too, although it carries no samples.
    EXPECT_EQ(alac_decode_packet(d, Bytes{0xe0}, std::span(out).first(capacity)), 0u);
  }
  // One float short of the 704 that a full frame of two channels needs.
  std::vector<float> floats(2 * 352 - 1);
  EXPECT_FALSE(alac_decode_to_f32(d, {}, floats).has_value());
}

// A sender's element of one sample must not make the receiver hold a whole frame per packet.
TEST(AlacFloat, OneSampleElementHoldsOnlyItsSamples) {
  for (bool pair : {false, true}) {
    BitWriter w;
    put_header(w, pair ? 1 : 0, 1, 0, true);
    w.put(0x1234, 16);
    if (pair) w.put(0x4321, 16);
    AlacDecoder d(2, 4);
    // With a frame length of 4096 a whole frame would be 8192 floats, far above the capacity limit
    // of 8 checked below.
    ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(4096, 16, 40, 10, 14, 2)));
    const auto f = alac_decode_to_f32(d, w.bytes());
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->size(), 2u);
    EXPECT_LE(f->capacity(), 8u);
    EXPECT_EQ((*f)[0], 0x1234 * 0x1p-15f);
    // A single channel element leaves channel 1 without data, and the float form must give 0
    // there.
    EXPECT_EQ((*f)[1], pair ? 0x4321 * 0x1p-15f : 0.0f);
  }
}

// Floats are the byte form's values read back, for every width of frame the caller gives.
TEST(AlacFloat, FloatsHoldTheBytePathsValues) {
  std::mt19937 rng(7);
  BitWriter real;
  put_header(real, 1, std::nullopt, 0, false);
  real.put(0x0401, 16);
  put_channel_header(real, 9, 4, {1200, -400, 90, 11});
  put_channel_header(real, 3, 7, {-7, 3});
  // Random words stand in for the residual bits: 2400 bytes after valid headers, so the entropy
  // decoding and the predictors run on arbitrary values.
  for (int i = 0; i < 600; ++i) real.put(rng(), 32);
  const Bytes base = real.bytes();
  for (std::uint8_t depth : {std::uint8_t{16}, std::uint8_t{24}}) {
    const std::uint32_t sample_bytes = depth / 8u;
    for (std::uint32_t channels : {1u, 2u, 3u}) {
      // The second size leaves room for one more sample than there are channels, so frames wider
      // than their channels are covered as well.
      for (std::uint32_t frame_bytes : {sample_bytes * channels, sample_bytes * channels + sample_bytes}) {
        AlacDecoder d(channels, frame_bytes);
        ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(352, depth, 40, 10, 14, 2)));
        for (int round = 0; round < 200; ++round) {
          // The length runs from 0 to one below the full size, so each packet is cut short and
          // some are empty.
          Bytes packet(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(rng() % base.size()));
          if (round % 2 == 1) {
            for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
            // Clearing the top two bits leaves tag 0 or 1, so random packets get past the tag.
            // Rounds 1, 5, 9 and so on also set the third bit, which forces a pair.
            if (!packet.empty())
              packet[0] = static_cast<std::uint8_t>((packet[0] & 0x3f) | (round % 4 == 1 ? 0x20 : 0));
          }
          // Zero fill matters: slots the packet does not write must read as 0 here, because the
          // float form is expected to hold 0 in them.
          Bytes bytes(std::size_t{frame_bytes} * 352, 0);
          const std::size_t n = alac_decode_packet(d, packet, bytes);
          // The fill of -7 lies outside the range of decoded samples, so a slot counted but not
          // written shows up as a mismatch.
          std::vector<float> floats(std::size_t{frame_bytes} * 352, -7.0f);
          const auto count = alac_decode_to_f32(d, packet, floats);
          // Both forms must accept and refuse the same packets; a byte count of 0 is the refusal
          // of the byte form.
          ASSERT_EQ(count.has_value(), n != 0) << round;
          if (!count) continue;
          ASSERT_EQ(*count, n / sample_bytes) << round;
          // Walks every sample slot in the reported frames, including the spare one in wider
          // frames.
          for (std::size_t i = 0; i < *count; ++i) {
            const std::uint8_t* at = &bytes[i * sample_bytes];
            const std::uint32_t raw = at[0] | (std::uint32_t{at[1]} << 8) |
                                      (sample_bytes == 3 ? std::uint32_t{at[2]} << 16 : 0u);
            const std::int32_t v = sample_bytes == 2 ? static_cast<std::int16_t>(raw)
                                                     : static_cast<std::int32_t>(raw << 8) >> 8;
            // Scaling by a power of two is exact, and a 24-bit integer fits a float without
            // rounding, so the values can be compared for equality.
            ASSERT_EQ(floats[i], static_cast<float>(v) * (sample_bytes == 2 ? 0x1p-15f : 0x1p-23f))
                << "round " << round << " sample " << i;
          }
        }
      }
    }
  }
}

TEST(AlacFloat, SixteenBitEndsOfRange) {
  BitWriter w;
  put_header(w, 0, 2, 0, true);
  // The lowest 16-bit value maps to exactly -1, while the highest gives 32767 / 32768 =
  // 0.999969482421875, just below 1. The odd entries belong to the channel the packet does not
  // carry.
  w.put(0x8000, 16);
  w.put(0x7fff, 16);
  AlacDecoder d(2, 4);
  ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(352, 16, 40, 10, 14, 2)));
  const auto f = alac_decode_to_f32(d, w.bytes());
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 4u);
  EXPECT_EQ((*f)[0], -1.0f);
  EXPECT_EQ((*f)[1], 0.0f);
  EXPECT_EQ((*f)[2], 0.999969482421875f);
  EXPECT_EQ((*f)[3], 0.0f);

  // The cookie with bit depth 20 is accepted, yet the float form must refuse to decode with it.
  AlacDecoder twenty(2, 4);
  ASSERT_TRUE(alac_config_from_cookie(twenty, make_cookie(352, 20, 40, 10, 14, 2)));
  EXPECT_FALSE(alac_decode_to_f32(twenty, w.bytes()).has_value());
}

// Source PCM of four segments, each one encoder frame long except the last: a tone with a
// little noise, silence (long zero runs), full-scale noise (escape frames) and a short tone.
Bytes source_pcm(unsigned channels, unsigned sample_bytes, std::uint32_t frame) {
  std::mt19937 rng(12345);
  // With a frame of 4096 this is 13288 sample frames, which the encoder splits into three full
  // packets and one of 1000.
  const std::uint32_t frames = 3 * frame + 1000;
  Bytes pcm;
  const double full = sample_bytes == 3 ? 8388607.0 : 32767.0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      std::int32_t v = 0;
      const std::uint32_t segment = i / frame;
      if (segment == 0 || segment == 3) {
        // Channel 0 gets 440 Hz and channel 1 gets 660 Hz, so swapped channels would be noticed.
        // The level of 0.6 leaves headroom for the noise of -32 to 31 without overflow.
        const double tone = std::sin(2 * M_PI * (440.0 + 220 * c) * i / 44100.0) * 0.6;
        v = static_cast<std::int32_t>(tone * full) + static_cast<std::int32_t>(rng() % 64) - 32;
      } else if (segment == 2) {
        v = static_cast<std::int32_t>(rng() & (sample_bytes == 3 ? 0xffffff : 0xffff));
        // Turns the masked bits into a signed value: 0x8000 becomes 32768 - 65536 = -32768.
        if (v & (sample_bytes == 3 ? 0x800000 : 0x8000)) v -= sample_bytes == 3 ? 0x1000000 : 0x10000;
      }
      // The low byte goes first, to match the s16le and s24le input formats given to ffmpeg.
      for (unsigned b = 0; b < sample_bytes; ++b) pcm.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
  }
  return pcm;
}

// libavcodec's own ALAC decoder as the second judge, its output in the same byte layout.
Bytes decode_with_libavcodec(const test::CafAlac& caf, unsigned channels, unsigned sample_bytes) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  // An empty result makes the comparison in the caller fail, because the other side holds samples
  // by then.
  if (codec == nullptr) return {};
  // avcodec_free_context takes the address of the pointer, hence the small lambda as deleter.
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
  ctx->sample_rate = 44100;
  // libavcodec wants extradata from its own allocator with zeroed padding at the end, and frees it
  // together with the context.
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(caf.atom.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, caf.atom.data(), caf.atom.size());
  ctx->extradata_size = static_cast<int>(caf.atom.size());
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Bytes out;
  for (const auto& p : caf.packets) {
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    if (avcodec_send_packet(ctx.get(), pkt) < 0) break;
    // The decoder holds its own reference to the data once the packet is sent, so the packet can
    // be filled again in the next turn.
    av_packet_unref(pkt);
    // Reads frames until none is ready, which has to happen before more packets are sent.
    while (avcodec_receive_frame(ctx.get(), frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
          std::uint32_t v = 0;
          // Samples come in one plane per channel. The 32-bit form carries a 24-bit sample in its
          // upper bits, so 1 arrives as 0x100 and the shift by 8 restores it. Interleaving the
          // planes gives the layout of the source PCM.
          if (frame->format == AV_SAMPLE_FMT_S16P)
            v = static_cast<std::uint16_t>(reinterpret_cast<const std::int16_t*>(frame->extended_data[c])[i]);
          else
            v = static_cast<std::uint32_t>(reinterpret_cast<const std::int32_t*>(frame->extended_data[c])[i]) >> 8;
          for (unsigned b = 0; b < sample_bytes; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return out;
}

struct Fixture {
  unsigned channels;
  unsigned bits;
};

class AlacFfmpegFixtures : public ::testing::TestWithParam<Fixture> {};

// Encodes the known PCM with ffmpeg, decodes the packets in both output forms, and compares the
// bytes with the source and with libavcodec. As the codec is lossless, every comparison is exact.
TEST_P(AlacFfmpegFixtures, DecodeBitExactlyToSourceAndLibavcodec) {
  const auto [channels, bits] = GetParam();
  const unsigned sample_bytes = bits / 8;
  const std::uint32_t frame = 4096;  // the encoder's frame length
  test::ScratchDir dir;
  const Bytes pcm = source_pcm(channels, sample_bytes, frame);
  ASSERT_TRUE(test::write_file(dir / "in.raw", pcm));
  ASSERT_TRUE(
      test::run_ffmpeg({"-f", bits == 24 ? "s24le" : "s16le", "-ar", "44100", "-ac", std::to_string(channels), "-i",
                        (dir / "in.raw").string(), "-c:a", "alac", "-f", "caf", (dir / "out.caf").string()}));
  const auto file = test::read_file(dir / "out.caf");
  ASSERT_TRUE(file.has_value());
  const auto caf = test::parse_caf_alac(*file);
  ASSERT_TRUE(caf.has_value());
  // One packet for each segment of the source, which lets the checks below pick the noise and the
  // short tone by index.
  ASSERT_EQ(caf->packets.size(), 4u);

  // The fixture holds what it is meant to: an escape frame and a short last frame.
  auto header_bits = [](const Bytes& p) { return (std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2]; };
  // The 23 header bits fill the top of these three bytes. The escape flag is the last of them and
  // lands on bit 1; the count flag comes three bits earlier, on bit 4.
  EXPECT_TRUE(header_bits(caf->packets[2]) & (1u << 1)) << "noise frame sent escaped";
  EXPECT_TRUE(header_bits(caf->packets[3]) & (1u << 4)) << "last frame carries its sample count";

  AlacDecoder d(channels, sample_bytes * channels);
  ASSERT_TRUE(alac_config_from_cookie(d, caf->cookie));
  EXPECT_EQ(d.frame_length(), frame);
  EXPECT_EQ(d.bit_depth(), bits);
  Bytes ours;
  std::vector<float> floats;
  for (const auto& p : caf->packets) {
    Bytes out(std::size_t{sample_bytes} * channels * frame, 0);
    const std::size_t n = alac_decode_packet(d, p, out);
    ASSERT_GT(n, 0u);
    // Takes just the bytes reported, as the last packet fills 1000 of the 4096 frames.
    ours.insert(ours.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    const auto f = alac_decode_to_f32(d, p);
    ASSERT_TRUE(f.has_value());
    floats.insert(floats.end(), f->begin(), f->end());
  }
  // Sizes are compared first, because the mismatch position printed below is meaningful only for
  // ranges of equal length.
  ASSERT_EQ(ours.size(), pcm.size());
  EXPECT_TRUE(ours == pcm) << "differs from the source at byte " << std::ranges::mismatch(ours, pcm).in1 - ours.begin();
  const Bytes theirs = decode_with_libavcodec(*caf, channels, sample_bytes);
  EXPECT_TRUE(theirs == ours) << "differs from libavcodec";

  ASSERT_EQ(floats.size(), pcm.size() / sample_bytes);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const std::uint8_t* at = &pcm[i * sample_bytes];
    std::uint32_t raw = at[0] | (at[1] << 8) | (sample_bytes == 3 ? at[2] << 16 : 0);
    const unsigned shift = 32 - bits;
    const auto v = static_cast<std::int32_t>(raw << shift) >> shift;
    // The divisor is 32768 for 16 bits and 8388608 for 24, so the lowest sample becomes -1.
    ASSERT_EQ(floats[i], static_cast<float>(v) / static_cast<float>(1u << (bits - 1))) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Alac, AlacFfmpegFixtures,
                         ::testing::Values(Fixture{1, 16}, Fixture{2, 16}, Fixture{1, 24}, Fixture{2, 24}),
                         [](const auto& p) {
                           // Gives names such as 2ch24bit. The test framework accepts letters and
                           // digits here and needs each name to be different.
                           return std::to_string(p.param.channels) + "ch" + std::to_string(p.param.bits) + "bit";
                         });

// Random bytes, truncated real packets and extreme cookies: every call stays in bounds (the
// sanitizers watch) and never reports more bytes than it was given room for.
TEST(AlacRobustness, RandomTruncatedPacketsAndExtremeCookies) {
  std::mt19937 rng(99);
  BitWriter real;
  put_header(real, 1, std::nullopt, 0, false);
  real.put(0x0401, 16);
  put_channel_header(real, 9, 4, {1200, -400, 90, 11});
  put_channel_header(real, 3, 7, {-7, 3});
  for (int i = 0; i < 600; ++i) real.put(rng(), 32);
  const Bytes base = real.bytes();

  struct Cookie {
    std::uint32_t frame_length;
    std::uint8_t bit_depth, pb, mb, kb;
  };
  // Covers frame lengths from a single sample up to the largest accepted, bit depths of 1, 32 and
  // 33, and the ends of the byte range for the other parameters.
  const Cookie cookies[] = {
      {352, 16, 40, 10, 14}, {1, 16, 255, 255, 255}, {2, 24, 255, 0, 32},      {31, 32, 40, 10, 31},
      {5, 1, 40, 10, 0},     {352, 33, 0, 0, 0},     {4096, 24, 255, 255, 40}, {kAlacMaxFrameLength, 16, 40, 10, 14}};
  for (const auto& c : cookies) {
    for (std::uint32_t channels : {1u, 2u, 3u}) {
      AlacDecoder d(channels, std::max(1, c.bit_depth / 8) * channels);
      ASSERT_TRUE(alac_config_from_cookie(d, make_cookie(c.frame_length, c.bit_depth, c.pb, c.mb, c.kb, 2)));
      // Both buffers are exactly one full frame long, so a write past the end falls outside the
      // allocation, where the address sanitizer can see it.
      Bytes out(std::size_t{d.bytes_per_frame()} * c.frame_length);
      std::vector<float> floats(std::size_t{channels} * c.frame_length);
      // Long frames cost far more per packet, so they get 4 rounds. That still runs each of the
      // three packet kinds at least once.
      const int rounds = c.frame_length > 4096 ? 4 : 60;
      for (int round = 0; round < rounds; ++round) {
        Bytes packet;
        if (round % 3 == 0) {
          packet.assign(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(rng() % base.size()));
        } else {
          packet.resize(rng() % 400);
          for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
          if (round % 3 == 2 && !packet.empty()) packet[0] &= 0x3f;  // tags 0 and 1
        }
        // The samples are not compared, since most of these packets have no defined content; the
        // limit on the count is what must hold.
        EXPECT_LE(alac_decode_packet(d, packet, out), out.size());
        const auto n = alac_decode_to_f32(d, packet, floats);
        if (n) {
          EXPECT_LE(*n, floats.size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace ferrowind::codec

/*
 * Checks, without a socket, how a mirroring packet's header is read, how type and payload together
 * choose the packet's kind, and when a payload counts as whole NAL units. Literal bytes go into
 * one free function at a time, so the tests share no state and may run in any order.
 */
#include "stream/video_stream_packet.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ferrowind::stream {
namespace {

using test::Bytes;

TEST(VideoPacketHeader, FieldsAtTheirOffsetsOthersIgnored) {
  // The 0xEE filling stays in bytes 5 to 7 and from 16 on. If one of them leaked into a field, the
  // comparison below would fail.
  Bytes h(kVideoHeaderSize, 0xEE);
  const Bytes size{0x78, 0x56, 0x34, 0x12};
  std::copy(size.begin(), size.end(), h.begin());
  h[4] = 0x05;
  const Bytes ts{1, 2, 3, 4, 5, 6, 7, 0x88};
  std::copy(ts.begin(), ts.end(), h.begin() + 8);
  // Both numbers are little-endian: 78 56 34 12 reads as 0x12345678. The last timestamp byte,
  // 0x88, sets the top bit, so a value cut to fewer bits would show.
  EXPECT_EQ(parse_video_packet_header(h), (VideoPacketHeader{0x12345678, 5, 0x8807060504030201ull}));

  // Byte 5 takes no part in the type.
  Bytes frame(kVideoHeaderSize, 0);
  frame[5] = 1;
  EXPECT_EQ(parse_video_packet_header(frame)->payload_type, 0);

  EXPECT_FALSE(parse_video_packet_header(std::span(h).first(kVideoHeaderSize - 1)).has_value());
  EXPECT_FALSE(parse_video_packet_header({}).has_value());
}

TEST(VideoPacketKind, ByTypeAndConfiguration) {
  const Bytes hvcc = test::concat({Bytes(4, 0), test::hex("68766331")});  // "hvc1" at 4..7
  const struct {
    std::uint8_t type;
    Bytes payload;
    MirrorPacketKind kind;
  } cases[] = {
      {0, {1, 2, 3}, MirrorPacketKind::payload()},
      {0, hvcc, MirrorPacketKind::payload()},
      {1, Bytes(7, 0), MirrorPacketKind::avcc()},
      {1, Bytes(64, 0), MirrorPacketKind::avcc()},
      {1, hvcc, MirrorPacketKind::hvcc()},
      {1, test::concat({hvcc, Bytes(40, 1)}), MirrorPacketKind::hvcc()},
      // "hvc1" starting at byte 3 of a 7-byte payload is not enough.
      {1, test::hex("00000068766331"), MirrorPacketKind::avcc()},
      {5, {}, MirrorPacketKind::plist()},
      {2, {}, MirrorPacketKind::other_type(2)},
      {255, {9}, MirrorPacketKind::other_type(255)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_video_packet(c.type, c.payload), c.kind) << int(c.type) << " " << c.payload.size();
}

// What counts as a picture when the receiver tells a mirroring sender that plays from one
// that only sends packets.
TEST(VideoPacketFrame, WholeNalUnitsOnly) {
  // A unit is a four-byte big-endian length and that many bytes, so 00000003 65888f is one unit of
  // 3. The length 2^32 - 1 would wrap a 32-bit sum with its 4 prefix bytes to 3, which lies inside
  // the payload.
  const struct {
    const char* what;
    Bytes payload;
    bool whole;
  } cases[] = {
      {"one unit", test::hex("0000000365888f"), true},
      {"two units", test::hex("00000001090000000265b8"), true},
      {"empty", {}, false},
      {"one byte", {0x65}, false},
      {"a length without its unit", test::hex("00000004658888"), false},
      {"a byte after the last unit", test::hex("0000000165aa"), false},
      {"an empty unit", test::hex("0000000000000001aa"), false},
      {"a length of 2^32 - 1", test::hex("ffffffff65"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_whole_nal_units(c.payload), c.whole) << c.what;
}

}  // namespace
}  // namespace ferrowind::stream

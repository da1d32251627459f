/*
 * Feeds announcement text to parse_sdp and compares either the whole SdpInfo or single fields. The
 * cases pin down which lines are kept, which occurrence of a repeated line wins, and that values
 * are taken byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/sdp.hpp"

namespace ferrowind::proto {
namespace {

const std::vector<std::string> kAnnounce = {
    "v=0",
    "o=iTunes 3413821438 0 IN IP4 192.0.2.1",
    "s=iTunes",
    "c=IN IP4 192.0.2.1",
    "t=0 0",
    "m=audio 0 RTP/AVP 96",
    "a=rtpmap:96 AppleLossless",
    "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100",
    "a=aesiv:zHP6n1AbdaDkBbkb0Yy5bw",
    "a=min-latency:11025",
};

std::string joined(const std::vector<std::string>& lines, std::string_view end) {
  std::string s;
  for (const auto& l : lines) s += l + std::string(end);
  return s;
}

TEST(Sdp, AnnouncementWithAnyLineEnding) {
  // The o=, s=, t= and m= lines have no field set here, so they must leave no trace in the result.
  SdpInfo expected;
  expected.version = "0";
  expected.connection = "IN IP4 192.0.2.1";
  expected.rtpmap = "96 AppleLossless";
  expected.fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
  expected.aesiv = "zHP6n1AbdaDkBbkb0Yy5bw";
  expected.min_latency = "11025";
  for (std::string_view end : {"\r\n", "\n", "\r\r\n"}) {
    EXPECT_EQ(parse_sdp(joined(kAnnounce, end)), expected);
    // The final line may lack its line end.
    auto text = joined(kAnnounce, end);
    text.resize(text.size() - end.size());
    EXPECT_EQ(parse_sdp(text), expected);
  }
}

// Repeats go two ways: v=, c=, aesiv and min-latency take the last occurrence, rtpmap and fmtp the
// first.
TEST(Sdp, FirstOrLastWins) {
  const auto info = parse_sdp(
      "v=0\nv=1\nc=IN IP4 a\nc=IN IP4 b\na=rtpmap:96 first\na=rtpmap:97 second\na=fmtp:1\na=fmtp:2\n"
      "a=aesiv:one\na=aesiv:two\na=min-latency:1\na=min-latency:2\n");
  EXPECT_EQ(info.version, "1");
  EXPECT_EQ(info.connection, "IN IP4 b");
  EXPECT_EQ(info.rtpmap, "96 first");
  EXPECT_EQ(info.fmtp, "1");
  EXPECT_EQ(info.aesiv, "two");
  EXPECT_EQ(info.min_latency, "2");
}

TEST(Sdp, SkippedLinesAndExactValues) {
  // Keys match by exact case, and a line without '=' or an rtpmap without a colon is ignored.
  EXPECT_EQ(parse_sdp("A=rtpmap:96 x\na=RTPMAP:96 x\na=rtpmap\na\n=\nab\nx=1\n"), SdpInfo{});
  EXPECT_EQ(parse_sdp(""), SdpInfo{});
  EXPECT_EQ(parse_sdp("\n\n\r\n"), SdpInfo{});
  // An attribute's value starts after the first colon, so "aesiv::x:" gives ":x:". An empty value
  // is present as "", unlike the missing rtpmap.
  const auto info = parse_sdp("a=fmtp:\nv=  0 \na=aesiv::x:\r\nc=\n");
  EXPECT_EQ(info.fmtp, "");
  EXPECT_EQ(info.version, "  0 ");
  EXPECT_EQ(info.aesiv, ":x:");
  EXPECT_EQ(info.connection, "");
  EXPECT_FALSE(info.rtpmap);
}

}  // namespace
}  // namespace ferrowind::proto

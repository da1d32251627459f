/*
 * Builds tagged binary listings by hand and checks the track metadata that parse_dmap_metadata
 * reads from them. An item is a four-byte tag, a big-endian 32-bit length and the value; listing
 * puts items behind a container header, which the parser skips. The later tests feed wrong
 * lengths, truncated tails and unknown tags, and use a log capture to see what the returned
 * metadata cannot show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/dmap.hpp"
#include "util/log.hpp"

namespace ferrowind::proto::dmap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is separate from the value so that a test can claim more bytes than it supplies. It
// is written high byte first: 12 becomes 00 00 00 0C.
Bytes item(std::string_view tag, const Bytes& value, std::uint32_t len) {
  Bytes out(tag.begin(), tag.end());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The well-formed case, where the length field is the real size of the value.
Bytes item(std::string_view tag, const Bytes& value) {
  return item(tag, value, static_cast<std::uint32_t>(value.size()));
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes listing(const std::vector<Bytes>& items) {
  Bytes inner;
  for (const auto& i : items) inner.insert(inner.end(), i.begin(), i.end());
  return item("mlit", inner);
}

TEST(Dmap, SampleListing) {
  const auto body = listing({item("minm", text("Song")), item("asar", text("Band")),
                             item("astm", {0x00, 0x03, 0xA9, 0x80}), item("astn", {0x00, 0x05})});
  // Comparing the whole struct also proves that fields without an item stay unset. The duration
  // bytes 00 03 A9 80 are 3 * 65536 + 43392 = 240000.
  TrackMetadata expected;
  expected.title = "Song";
  expected.artist = "Band";
  expected.duration_ms = 240000;
  expected.track_number = 5;
  EXPECT_EQ(parse_dmap_metadata(body), expected);
}

TEST(Dmap, EveryField) {
  // The track number uses two different bytes, 1 and 2, so reading them in the wrong order would
  // give 0x0201 instead of 0x0102.
  const auto body = listing({item("minm", text("T\xc3\xa9")), item("asar", text("A")), item("asal", text("L")),
                             item("asgn", text("G")), item("astm", {0, 0, 0, 1}), item("astn", {1, 2}),
                             item("asdn", {0, 2}), item("asdk", {0})});
  const auto m = parse_dmap_metadata(body);
  EXPECT_EQ(m.title, "T\xc3\xa9");
  EXPECT_EQ(m.album, "L");
  EXPECT_EQ(m.genre, "G");
  EXPECT_EQ(m.duration_ms, 1u);
  EXPECT_EQ(m.track_number, 0x0102);
  // The disc number is the two-byte item; the one-byte data kind next to it does not touch it.
  EXPECT_EQ(m.disc_number, 2);
}

TEST(Dmap, WrongLengthsAndBadTextClearTheField) {
  // Duration and title are first set by a good item and then cleared by a bad one with the same
  // tag: eight bytes instead of four, and text that is not UTF-8. The track and disc items are one
  // and three bytes long where two are needed.
  const auto body = listing({item("astm", {0, 0, 0, 1}), item("astm", {0, 0, 0, 0, 0, 0, 0, 1}),
                             item("minm", text("ok")), item("minm", {0xff, 0xfe}), item("astn", {5}),
                             item("asdn", {0, 0, 1})});
  EXPECT_EQ(parse_dmap_metadata(body), TrackMetadata{});
}

TEST(Dmap, TruncatedItemsKeepWhatWasRead) {
  struct Case {
    const char* what;
    Bytes tail;
  };
  // The first length stays too large even after the album item is appended: 2 + 9 = 11 bytes
  // follow, and 12 are claimed. The length 0xFFFFFFF8 plus an eight-byte header would wrap to 0 in
  // 32 bits. The five-byte tail takes three bytes of the album item to complete its length,
  // 0x00617361, which also runs past the end.
  const Case cases[] = {
      {"value past the end", item("asar", text("Ba"), 12)},
      {"length of 0xFFFFFFFF", item("asar", text("Band"), 0xFFFFFFFF)},
      {"length of 0xFFFFFFF8", item("asar", text("Band"), 0xFFFFFFF8)},
      {"half a header", Bytes{'a', 's', 'a', 'r', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = listing({item("minm", text("Song"))});
    // The tail goes behind the listing, whose own length field still covers the title item alone.
    body.insert(body.end(), c.tail.begin(), c.tail.end());
    // An album item after the bad one is not reached.
    body.insert(body.end(), {'a', 's', 'a', 'l', 0, 0, 0, 1, 'x'});
    const auto m = parse_dmap_metadata(body);
    EXPECT_EQ(m.title, "Song");
    EXPECT_FALSE(m.artist);
    EXPECT_FALSE(m.album);
  }
}

TEST(Dmap, ShortBodiesAndTheSkippedHeader) {
  log::ScopedCapture capture(log::Level::Trace);
  // Sizes around the eight-byte header: 8 is a container header with nothing in it, and 15 is one
  // byte short of a first item header. So no tag is read, yet each of the five bodies logs its
  // summary.
  for (std::size_t n : {0, 1, 7, 8, 15}) {
    const Bytes body(n, 'x');
    EXPECT_EQ(parse_dmap_metadata(body), TrackMetadata{});
  }
  EXPECT_EQ(capture.sink().find("Track metadata parsed").size(), 5u);
  EXPECT_TRUE(capture.sink().find("DMAP: unknown tag").empty());
  // Without a container, the first item's header is taken as the container's.
  const auto bare = item("minm", text("SongXXXXasar"));
  // After the skipped header the parser sees the tag "Song" with the length "XXXX", 0x58585858,
  // which is far past the end.
  EXPECT_EQ(parse_dmap_metadata(bare), TrackMetadata{});
}

TEST(Dmap, UnknownTagsAreLoggedAndSkipped) {
  log::ScopedCapture capture(log::Level::Trace);
  // The second tag is spelled in hex escapes because a, b and c are hex digits and would otherwise
  // be absorbed into the \xff escape.
  const auto body = listing(
      {item("mper", {1, 2, 3, 4, 5, 6, 7, 8}), item("\xff\x61\x62\x63", {}), item("minm", text("After"))});
  // The title is found only if the unknown items are stepped over by their lengths, 8 and 0.
  EXPECT_EQ(parse_dmap_metadata(body).title, "After");
  const auto unknown = capture.sink().find("DMAP: unknown tag");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].target, "ferrowind::proto::dmap");
  EXPECT_EQ(unknown[0].level, log::Level::Trace);
  ASSERT_EQ(unknown[0].fields.size(), 2u);
  EXPECT_EQ(unknown[0].fields[0].value, "mper");
  EXPECT_EQ(unknown[0].fields[1].value, "8");
  // The byte 0xff is not valid UTF-8 and is logged as U+FFFD. The literal is split so that "abc"
  // does not extend the last escape.
  EXPECT_EQ(unknown[1].fields[0].value,
            "\xEF\xBF\xBD"
            "abc");
  const auto parsed = capture.sink().find("Track metadata parsed");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].level, log::Level::Debug);
  EXPECT_EQ(parsed[0].fields.at(0).name, "meta");
  // Looks only for the title inside the logged text, which leaves the rest of the format free to
  // change.
  EXPECT_NE(parsed[0].fields.at(0).value.find("After"), std::string::npos);
}

}  // namespace
}  // namespace ferrowind::proto::dmap

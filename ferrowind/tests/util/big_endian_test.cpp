/*
 * Checks the big-endian reader, writer, appender and padded load against shared tables, at buffer
 * edges, in constant evaluation and against bytes packed by Python. Two helpers turn a width into
 * the matching named method, so one table row can drive reading, writing and appending. Reader and
 * writer both carry a position and an ok state that, once lost, is not regained, so the tests
 * check ok after the values and often try one more access to see that the failure holds.
 */
#include "util/big_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <sstream>

#include "support/bytes.hpp"
#include "support/python_peer.hpp"

namespace ferrowind::util {
namespace {

using test::Bytes;
using test::hex;

// The named field of `width` bytes, so every one of them is judged by the same tables.
std::uint64_t read_field(BigEndianReader& r, std::size_t width) {
  // Widths 5 and 7 have no named method. An unlisted width fails the test and yields 0, rather
  // than passing unnoticed.
  switch (width) {
    case 1: return r.u8();
    case 2: return r.u16();
    case 3: return r.u24();
    case 4: return r.u32();
    case 6: return r.u48();
    case 8: return r.u64();
    default: ADD_FAILURE() << "no field of " << width << " bytes"; return 0;
  }
}

// The casts keep the low bytes, so a value wider than the field can be passed: 0x0102030405060708
// at width 2 reaches u16 as 0x0708.
void write_field(BigEndianWriter& w, std::size_t width, std::uint64_t v) {
  switch (width) {
    case 1: w.u8(static_cast<std::uint8_t>(v)); return;
    case 2: w.u16(static_cast<std::uint16_t>(v)); return;
    case 3: w.u24(static_cast<std::uint32_t>(v)); return;
    case 4: w.u32(static_cast<std::uint32_t>(v)); return;
    case 6: w.u48(v); return;
    case 8: w.u64(v); return;
    default: ADD_FAILURE() << "no field of " << width << " bytes";
  }
}

// Must list just the widths that the two switches above handle, as any other one fails the test
// there.
constexpr std::array<std::size_t, 6> kWidths = {1, 2, 3, 4, 6, 8};

// The field's width is not stored but follows from the hex text: "010203" decodes to three bytes,
// so it is read as a u24.
struct FieldCase {
  std::string_view bytes;
  std::uint64_t value;
};

// Values with the top bit set are never sign-extended.
const FieldCase kFields[] = {
    {"7f", 0x7F},
    {"80", 0x80},
    {"0102", 0x0102},
    {"fffe", 0xFFFE},
    {"010203", 0x010203},
    {"800001", 0x800001},
    {"01020304", 0x01020304},
    {"80000001", 0x80000001},
    {"0000ac44", 44100},
    {"010203040506", 0x010203040506},
    {"ffffffffffff", 0xFFFFFFFFFFFF},
    {"0102030405060708", 0x0102030405060708},
    {"8000000000000001", 0x8000000000000001},
    {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFF},
};

TEST(BigEndianReader, ReadsEachWidthExactly) {
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.bytes);
    const Bytes b = hex(c.bytes);
    BigEndianReader named(b);
    EXPECT_EQ(read_field(named, b.size()), c.value);
    EXPECT_TRUE(named.ok());
    EXPECT_EQ(named.remaining(), 0u);
    // The same bytes through the run-time-sized read, which must agree with the named one.
    BigEndianReader sized(b);
    EXPECT_EQ(sized.uint(b.size()), c.value);
    EXPECT_TRUE(sized.ok());
    // From an offset, past a byte that is not part of the field.
    const Bytes shifted = test::concat({{0xAA}, b});
    BigEndianReader at(shifted, 1);
    EXPECT_EQ(read_field(at, b.size()), c.value);
    EXPECT_TRUE(at.ok());
  }
}

TEST(BigEndianReader, FieldsFollowOneAnother) {
  const Bytes b = hex(
      "80e0"
      "1234"
      "0000ac44"
      "deadbeef"
      "05060708"
      "090a0b0c0d0e");
  // The position moves by each field's size: 1 + 1 + 2 + 4 makes 8, and the skip of four brings it
  // to 12, past deadbeef.
  BigEndianReader r(b);
  EXPECT_EQ(r.u8(), 0x80);
  EXPECT_EQ(r.u8(), 0xE0);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 44100u);
  r.skip(4);
  EXPECT_EQ(r.position(), 12u);
  const auto four = r.bytes(4);
  EXPECT_EQ(Bytes(four.begin(), four.end()), hex("05060708"));
  // Reads of length zero succeed in mid-buffer and do not move the position, or the u48 after them
  // would be wrong.
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_EQ(r.uint(0), 0u);
  EXPECT_EQ(r.u48(), 0x090A0B0C0D0Eu);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

// A field that ends at the last byte is read; one a byte short yields 0 and fails the reader,
// which then stays failed even for a read that would fit.
TEST(BigEndianReader, ReadsAtTheEndAndOneByteShort) {
  const Bytes all = hex("0102030405060708");
  for (const std::size_t width : kWidths) {
    SCOPED_TRACE(width);
    const auto exact = std::span(all).first(width);
    // The span ends with the field, so the field itself fits and the u8 after it has nothing left.
    // The first byte is 01, so a successful read cannot be mistaken for the 0 of a failed one.
    BigEndianReader at_end(exact);
    EXPECT_NE(read_field(at_end, width), 0u);
    EXPECT_TRUE(at_end.ok());
    EXPECT_EQ(at_end.u8(), 0u);
    EXPECT_FALSE(at_end.ok());

    // Leaves width - 1 bytes: for width 4 the offset is 5, and only bytes 5, 6 and 7 remain. The
    // failed read moves the position to the end instead of leaving it at 5.
    BigEndianReader short_one(all, all.size() - width + 1);
    EXPECT_EQ(read_field(short_one, width), 0u);
    EXPECT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.remaining(), 0u);
    EXPECT_EQ(short_one.position(), all.size());

    BigEndianReader sized(all, all.size() - width + 1);
    EXPECT_EQ(sized.uint(width), 0u);
    EXPECT_FALSE(sized.ok());
  }
  // Two bytes remain, so the u32 fails. The u8 would have fitted and found 07, so its 0 shows that
  // the earlier failure sticks.
  BigEndianReader r(all, 6);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(BigEndianReader, RefusesWhatCannotBeThere) {
  const Bytes b = hex("0102030405060708090a");
  // Each case opens a reader at an offset into the ten bytes, runs one action and states whether
  // the reader should still be ok.
  struct Case {
    const char* what;
    std::size_t offset;
    std::function<void(BigEndianReader&)> read;
    bool ok;
  };
  // An offset equal to the size is valid, and one past it fails on construction, before a read.
  // Nine bytes are refused though ten are there, because the result holds only eight. With
  // SIZE_MAX, position plus length would wrap round from 4 to 3, so a bounds check made by adding
  // the two would wrongly accept it.
  const Case cases[] = {
      {"offset at the end", 10, [](BigEndianReader&) {}, true},
      {"offset past the end", 11, [](BigEndianReader&) {}, false},
      {"offset past the end, nothing read", 11, [](BigEndianReader& r) { r.uint(0); }, false},
      {"nine bytes wide", 0, [](BigEndianReader& r) { EXPECT_EQ(r.uint(9), 0u); }, false},
      {"bytes to the end", 2, [](BigEndianReader& r) { EXPECT_EQ(r.bytes(8).size(), 8u); }, true},
      {"bytes one short", 2, [](BigEndianReader& r) { EXPECT_TRUE(r.bytes(9).empty()); }, false},
      {"skip to the end", 0, [](BigEndianReader& r) { r.skip(10); }, true},
      {"skip one past", 0, [](BigEndianReader& r) { r.skip(11); }, false},
      {"a length past any buffer", 4, [](BigEndianReader& r) { r.skip(SIZE_MAX); }, false},
      {"an empty reader", 10, [](BigEndianReader& r) { EXPECT_EQ(r.u8(), 0u); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BigEndianReader r(b, c.offset);
    c.read(r);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
  // A default-constructed reader has no bytes, so its first real read fails.
  BigEndianReader none;
  EXPECT_EQ(none.u16(), 0u);
  EXPECT_FALSE(none.ok());
}

TEST(BigEndianWriter, WritesEachWidthAndReadsBack) {
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.bytes);
    const Bytes expected = hex(c.bytes);
    // The filler differs from the expected bytes, so a byte left unwritten shows up in the
    // comparison.
    Bytes out(expected.size(), 0x55);
    BigEndianWriter w(out);
    write_field(w, expected.size(), c.value);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, expected);
    BigEndianReader r(out);
    EXPECT_EQ(read_field(r, out.size()), c.value);

    // The appender grows the vector and must leave what is already in it alone.
    Bytes appended = {0xAA};
    append_big_endian(appended, c.value, expected.size());
    EXPECT_EQ(appended, test::concat({{0xAA}, expected}));
  }
}

// A field that does not fit writes none of its bytes.
TEST(BigEndianWriter, WritesAtTheEndAndRefusesOneByteShort) {
  for (const std::size_t width : kWidths) {
    SCOPED_TRACE(width);
    // One spare byte in front, so the field starts at offset 1 and fills the rest. Its last byte
    // is 08 at every width, since a narrower field takes the value's low end.
    Bytes exact(width + 1, 0);
    BigEndianWriter at_end(exact, 1);
    write_field(at_end, width, 0x0102030405060708);
    EXPECT_TRUE(at_end.ok());
    EXPECT_EQ(at_end.remaining(), 0u);
    EXPECT_EQ(exact.back(), 0x08);

    // Starting at offset 2 leaves width - 1 bytes, one too few.
    Bytes short_one(width + 1, 0x55);
    BigEndianWriter w(short_one, 2);
    write_field(w, width, 0x0102030405060708);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(short_one, Bytes(width + 1, 0x55));
    // From width 2 up there is room for this byte, yet it is refused, because a failed writer
    // stays failed.
    w.u8(1);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(short_one, Bytes(width + 1, 0x55));
  }
  Bytes out(4, 0);
  BigEndianWriter w(out, 1);
  // Two bytes go to offsets 1 and 2, and the skip passes offset 3 without changing it. That uses
  // up the buffer, so the next single byte is refused.
  w.bytes(hex("aabb"));
  w.skip(1);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, hex("00aabb00"));
  w.bytes(hex("cc"));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out, hex("00aabb00"));
  BigEndianWriter past(out, 5);
  EXPECT_FALSE(past.ok());
}

TEST(BigEndianWriter, AppendsWidthsBeyondEightAsLeadingZeros) {
  // Width 0 adds nothing, width 10 puts two zero bytes before the eight of the value, and width 1
  // keeps only the low byte, 02.
  Bytes out;
  append_big_endian(out, 0x0102, 0);
  append_big_endian(out, 0x0102030405060708, 10);
  append_big_endian(out, 0x0102, 1);
  EXPECT_EQ(out, hex("0000"
                     "0102030405060708"
                     "02"));
}

// A bit reader's window: the bytes past the end, however far, read as zeros.
TEST(BigEndianPadded, ReadsEightBytesWithZerosPastTheEnd) {
  const Bytes b = hex("0102030405060708090a");
  struct Case {
    std::size_t offset;
    std::uint64_t value;
  };
  // At offset 3 the seven bytes 04 to 0A are left, and one zero fills the window. At SIZE_MAX,
  // adding eight would wrap round to 7 and look like a position inside the buffer, so the largest
  // offsets must give 0 as well.
  const Case cases[] = {
      {0, 0x0102030405060708},
      {2, 0x030405060708090A},
      {3, 0x0405060708090A00},
      {9, 0x0A00000000000000},
      {10, 0},
      {11, 0},
      {SIZE_MAX - 8, 0},
      {SIZE_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(load_big_endian_padded(b, c.offset), c.value);
  }
  EXPECT_EQ(load_big_endian_padded({}, 0), 0u);
  static_assert(load_big_endian_padded(std::array<std::uint8_t, 2>{0xAB, 0xCD}, 0) == 0xABCD000000000000);
}

// The same fields in constant evaluation, where the byte-swapping load is not used.
TEST(BigEndianReader, ReadsInConstantEvaluation) {
  // Running the lambda as a constant makes the compiler carry out the reads. A failed reader turns
  // the result into 0, which the static_assert then rejects.
  constexpr auto read = [] {
    constexpr std::array<std::uint8_t, 7> b = {0x80, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE};
    BigEndianReader r(b);
    const std::uint64_t v = r.u8() + r.u32() + r.u16();
    return r.ok() ? v : 0;
  }();
  static_assert(read == 0x80 + 0x01020304 + 0xFFFE);
  constexpr auto written = [] {
    std::array<std::uint8_t, 6> b{};
    BigEndianWriter w(b);
    w.u16(0xABCD);
    w.u32(0x01020304);
    return b;
  }();
  static_assert(written == std::array<std::uint8_t, 6>{0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(read, 0x80u + 0x01020304u + 0xFFFEu);
}

// Python's struct module packs a seeded run of fields of every width: the reader takes them
// back in order and ends exactly at the end; the writer and the appender make the same bytes.
TEST(BigEndianReader, MatchesPythonStruct) {
  // The second argument is the number of fields, checked again below. The first line of output is
  // the packed hex, and after it comes one width and value pair per field.
  const auto out = test::run_python_peer("big_endian_peer.py", {"20240", "400"});
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  std::string packed_hex;
  ASSERT_TRUE(std::getline(lines, packed_hex));
  const Bytes packed = hex(packed_hex);
  std::vector<std::pair<std::size_t, std::uint64_t>> fields;
  std::size_t width = 0;
  std::uint64_t value = 0;
  while (lines >> width >> value) fields.emplace_back(width, value);
  ASSERT_EQ(fields.size(), 400u);

  BigEndianReader r(packed);
  Bytes written(packed.size(), 0);
  BigEndianWriter w(written);
  Bytes appended;
  // All three walk the same list in step, so a wrong width in the reader or writer also shifts
  // each field after it.
  for (const auto& [field_width, field_value] : fields) {
    EXPECT_EQ(read_field(r, field_width), field_value) << "at " << r.position();
    write_field(w, field_width, field_value);
    append_big_endian(appended, field_value, field_width);
  }
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  // One more read must fail, which shows that the fields used up the packed bytes exactly.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.remaining(), 0u);
  EXPECT_EQ(written, packed);
  EXPECT_EQ(appended, packed);
}

}  // namespace
}  // namespace ferrowind::util

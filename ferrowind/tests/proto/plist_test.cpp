/*
 * Tests the binary plist reader, writer and value types, partly against a Python program as an
 * independent judge. The describe function turns a value into one line of text, and the Python
 * peer prints the same notation, so either side's output can be compared as strings. Bodies travel
 * through temporary files; malformed ones are assembled byte by byte. Depth and value count have
 * exact limits, tested on both sides, and the remaining tests fix how dictionaries order, replace
 * and look up their entries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "proto/plist.hpp"
#include "support/python_peer.hpp"
#include "util/text.hpp"

namespace ferrowind::proto::plist {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text is shown as hex so that commas, brackets or non-ASCII characters in it cannot be confused
// with the notation itself.
std::string hex_of(std::string_view s) {
  return util::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Gives the bits of a double, high byte first, so that two values compare exactly and without
// decimal rounding: 1.0 becomes 3ff0000000000000.
std::string bits_of(double d) {
  const auto b = std::bit_cast<std::uint64_t>(d);
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  return util::hex_encode(be);
}

// The same notation as protocol_peers/plist_judge.py prints.
std::string describe(const Value& v) {
  // Signed and unsigned integers print alike, so a difference between those two kinds does not
  // show here; KeepsSignedAndUnsignedApart checks it. Each accessor is dereferenced only under its
  // own kind, where it has a value.
  switch (v.kind()) {
    case Kind::Boolean: return *v.as_bool() ? "true" : "false";
    case Kind::Signed: return "i:" + std::to_string(*v.as_signed());
    case Kind::Unsigned: return "i:" + std::to_string(*v.as_unsigned());
    case Kind::Real: return "r:" + bits_of(*v.as_real());
    case Kind::String: return "s:" + hex_of(*v.as_string());
    case Kind::Data: return "d:" + util::hex_encode(*v.as_data());
    case Kind::Date: return "t:" + bits_of(v.as_date()->seconds);
    case Kind::Uid: return "u:" + std::to_string(v.as_uid()->value);
    case Kind::Array: {
      std::string s = "[";
      // The text starts as one bracket, so a size above 1 means that an element is already there
      // and a comma is due.
      for (const auto& item : *v.as_array()) s += (s.size() > 1 ? "," : "") + describe(item);
      return s + "]";
    }
    case Kind::Dictionary: {
      std::string s = "{";
      // Entries are printed in stored order, not sorted, so a change of order shows up as a
      // different text.
      for (const auto& [k, item] : *v.as_dictionary())
        s += (s.size() > 1 ? "," : "") + hex_of(k) + "=" + describe(item);
      return s + "}";
    }
  }
  return "?";
}

// Owns a file by its path and removes it on destruction. Keep it as a local and do not copy it,
// since each copy would remove the same path.
class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/plist_test_XXXXXX";
    const int fd = mkstemp(name);
    // Only the name is needed afterwards: reads and writes open the file again by path.
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  void write(const Bytes& b) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before another process opens it.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes read() const {
    std::ifstream in(path_, std::ios::binary);
    // The empty braces become a default-constructed iterator, which marks the end of the stream.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

std::string python_describe(const Bytes& body) {
  TempFile f;
  f.write(body);
  // On failure the text returned can never equal an expected description, so the comparison fails
  // with a readable reason.
  auto out = test::run_python_peer("plist_judge.py", {"describe", f.path()});
  return out ? *out : "python failed";
}

Value mixed_value() {
  Dictionary d;
  // "zeta" goes in before "alpha" so that any sorting of the keys would be noticed.
  d.insert("zeta", -1);
  d.insert("alpha", std::numeric_limits<std::uint64_t>::max());
  // The integers sit on both sides of the one-, two- and four-byte limits, such as 255 and 256.
  // 2^63 fits only an unsigned 64-bit integer, and the smallest int64 only a signed one.
  d.insert("mid", Array{true, false, 0, 255, 256, 65535, 65536, std::uint64_t{1} << 32,
                        std::numeric_limits<std::int64_t>::max(), std::uint64_t{1} << 63,
                        std::numeric_limits<std::int64_t>::min(), -129});
  d.insert("real", 44100.0);
  d.insert("neg", -0.25);
  // The last character lies outside the 16-bit range and needs a surrogate pair in UTF-16.
  d.insert("text", "Gr\u00fc\u00dfe \u266b \U0001f3b5");
  d.insert("empty", "");
  Data data;
  // A marker byte has room for counts up to 14; 20 bytes force the count into a separate integer.
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(i));
  d.insert("data", data);
  d.insert("blob", Data{});
  d.insert("date", Date{86400.0});
  // 300 does not fit in one byte, so the identifier needs at least two.
  d.insert("uid", Uid{300});
  d.insert("nested", Dictionary{{"a", Dictionary{{"b", Dictionary{{"c", Array{}}}}}}});
  return d;
}

Value big_value() {
  Array streams;
  // 300 distinct dictionaries mean more than 256 objects, too many for one-byte references. The
  // 70000-character string below has a length beyond 16 bits.
  for (int i = 0; i < 300; ++i) streams.push_back(Dictionary{{"type", 103}, {"sr", 44100.0}, {"n", i}});
  Dictionary keys;
  // Pads to two digits, k00 to k19, so that the order of insertion is also the sorted order.
  for (int i = 0; i < 20; ++i) keys.insert((i < 10 ? "k0" : "k") + std::to_string(i), i);
  return Dictionary{{"streams", streams}, {"long", std::string(70000, 'x')}, {"keys", keys}};
}

TEST(PlistWriter, PythonReadsTypesAndOrder) {
  // The last sample has 15 characters, the first length that no longer fits in the marker byte.
  const Value samples[] = {mixed_value(), big_value(),  Array{"peer-1", "peer-2", "fe80::1"},
                           Value(true),   Dictionary{}, Value(std::string(15, 'q'))};
  for (const auto& value : samples) {
    auto body = write_binary(value);
    ASSERT_TRUE(body) << body.error();
    // The peer ends its output with a newline, which describe does not add.
    EXPECT_EQ(python_describe(*body), describe(value) + "\n");
  }
}

TEST(PlistWriter, RefusesWhatCannotBeWritten) {
  // 0xC3 opens a two-byte UTF-8 sequence that never continues.
  EXPECT_FALSE(write_binary(Dictionary{{"name", std::string("\xc3")}}));
  EXPECT_FALSE(write_binary(Array{std::string("\xed\xa0\x80")}));  // an encoded surrogate
  Value deep = Array{};
  // The value starts as one array and the loop wraps it kMaxDepth - 1 times, which gives exactly
  // kMaxDepth levels. That many can be written, and one more is refused.
  for (std::size_t i = 1; i < kMaxDepth; ++i) deep = Array{deep};
  EXPECT_TRUE(write_binary(deep));
  EXPECT_FALSE(write_binary(Array{deep}));
}

TEST(PlistReader, ReadsWhatPythonWrites) {
  for (const char* name : {"mixed", "big", "top_array"}) {
    SCOPED_TRACE(name);
    TempFile f;
    // With "make" the peer writes the named sample to the file and prints its description, which
    // becomes the expected text.
    auto expected = test::run_python_peer("plist_judge.py", {"make", name, f.path()});
    ASSERT_TRUE(expected);
    auto value = read_binary(f.read());
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(describe(*value) + "\n", *expected);
  }
}

TEST(PlistReader, KeepsSignedAndUnsignedApart) {
  TempFile f;
  ASSERT_TRUE(test::run_python_peer("plist_judge.py", {"make", "mixed", f.path()}));
  auto value = read_binary(f.read());
  ASSERT_TRUE(value);
  const auto& d = *value->as_dictionary();
  EXPECT_EQ(d.find("zeta")->kind(), Kind::Signed);
  EXPECT_EQ(d.find("zeta")->as_signed(), -1);
  // An accessor gives nothing when the number does not fit its type, and does not wrap: -1 has no
  // unsigned reading and the largest uint64 no signed one.
  EXPECT_FALSE(d.find("zeta")->as_unsigned());
  EXPECT_EQ(d.find("alpha")->kind(), Kind::Unsigned);
  EXPECT_EQ(d.find("alpha")->as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(d.find("alpha")->as_signed());
  EXPECT_FALSE(d.find("real")->as_unsigned());
  EXPECT_EQ(d.find("real")->as_real(), 44100.0);
  EXPECT_EQ(d.find("mid")->as_array()->at(0).as_bool(), true);
  // Element 2 is the integer 0. The check is that it has no boolean reading at all, not that it
  // reads as false.
  EXPECT_FALSE(d.find("mid")->as_array()->at(2).as_bool());
}

TEST(PlistReader, RoundTripsOurOwnBodies) {
  for (const auto& value : {mixed_value(), big_value()}) {
    auto body = write_binary(value);
    ASSERT_TRUE(body);
    auto back = read_binary(*body);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
    // The description also compares reals by their bits and entries by their order.
    EXPECT_EQ(describe(*back), describe(value));
  }
}

// A body assembled object by object, with two-byte offsets and one-byte references.
Bytes assemble(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t ref_width = 1,
               std::uint64_t count_override = 0) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint8_t> offsets;
  for (const auto& o : objects) {
    // The object starts at the current end of the body, so its offset is recorded before its bytes
    // are appended. Two bytes limit this to objects that start below 65536.
    offsets.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  const std::uint64_t table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The trailer is 32 bytes: six zeros, the offset width, the reference width, then object count,
  // top object and table position as eight-byte big-endian numbers.
  out.insert(out.end(), 6, 0);
  out.push_back(2);
  out.push_back(ref_width);
  // An override of 0 means the real count, so a claimed count of zero cannot be expressed.
  const std::uint64_t count = count_override ? count_override : objects.size();
  for (auto v : {count, top, table})
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The high half of a marker gives the type and the low half the size. 0xD2 is a dictionary of two
// entries with all key references first, so {0xD2, 1, 1, 2, 3} uses key object 1 twice, with
// objects 2 and 3 as the values.
TEST(PlistReader, HandBuiltBodiesParse) {
  // {"a": [1, "a"]} with the key string shared.
  auto v = read_binary(assemble({{0xD1, 1, 2}, {0x51, 'a'}, {0xA2, 3, 1}, {0x10, 1}}));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(describe(*v), "{61=[i:1,s:61]}");
  // A dictionary whose key repeats keeps the first place and the last value.
  auto dup = read_binary(assemble({{0xD2, 1, 1, 2, 3}, {0x51, 'k'}, {0x10, 1}, {0x10, 2}}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(describe(*dup), "{6b=i:2}");
}

TEST(PlistReader, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    Bytes body;
  };
  // Layout of this body: header in bytes 0 to 7, the array at 8, the integer at 10, the offset
  // table at 12 and the trailer at 16, 48 bytes in all. The cases below patch single bytes of it
  // by position.
  const Bytes good = assemble({{0xA1, 1}, {0x10, 7}});
  const std::size_t trailer = good.size() - 32;
  auto with = [&](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b.at(at) = byte;
    return b;
  };
  // The last offset-table entry is the one of object 1, the integer.
  auto with_offset = [&](std::uint16_t offset) {
    // The two bytes before the trailer are the last table entry, stored high byte first.
    Bytes b = with(trailer - 2, static_cast<std::uint8_t>(offset >> 8));
    b.at(trailer - 1) = static_cast<std::uint8_t>(offset);
    return b;
  };
  // Among the patched cases, trailer - 4 is 12, the start of the offset table, and 0xF0 in the
  // final byte moves the table to 240 in a body of 48 bytes. Trailer bytes 6 and 7 are the two
  // widths.
  const Case cases[] = {
      {"empty", {}},
      {"wrong magic", with(6, '1')},
      {"offset past the end", with_offset(0xFFFF)},
      {"offset into the offset table", with_offset(static_cast<std::uint16_t>(trailer - 4))},
      {"offset into the header", with_offset(2)},
      {"offset table past the end", with(good.size() - 1, 0xF0)},
      {"offset width 0", with(trailer + 6, 0)},
      {"reference width 9", with(trailer + 7, 9)},
      {"top object out of range", assemble({{0xA1, 1}, {0x10, 7}}, 2)},
      {"absurd object count", assemble({{0xA1, 1}, {0x10, 7}}, 0, 1, 0xFFFFFFFFFFFFFFFFull)},
      {"reference out of range", assemble({{0xA1, 5}, {0x10, 7}})},
      {"self reference", assemble({{0xA1, 0}})},
      {"two-step cycle", assemble({{0xD1, 1, 2}, {0x51, 'k'}, {0xA1, 0}})},
      {"array count past the end", assemble({{0xAF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 1}, {0x10, 7}})},
      {"data count past the end", assemble({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"utf-16 count that overflows", assemble({{0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"negative count", assemble({{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"count that is not an integer", assemble({{0x4F, 0x22, 0, 0, 0, 0}})},
      {"truncated integer", assemble({{0x13, 1, 2}})},
      {"integer of 32 bytes", assemble({{0x15, 1}})},
      {"sixteen-byte integer beyond 64 bits", assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"non-string key", assemble({{0xD1, 1, 1}, {0x10, 1}})},
      {"unpaired surrogate", assemble({{0x61, 0xD8, 0x00}})},
      {"reversed surrogates", assemble({{0x62, 0xDC, 0x00, 0xD8, 0x00}})},
      {"high byte in an ASCII string", assemble({{0x51, 0xE9}})},
      {"unknown marker", assemble({{0x70}})},
      {"null object", assemble({{0x00}})},
      {"set", assemble({{0xC1, 1}, {0x10, 1}})},
      {"uid of nine bytes", assemble({{0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_binary(c.body);
    ASSERT_FALSE(r);
    // The error must be of the ProtocolError kind as well as carry the right text.
    EXPECT_NE(r.error().get<ProtocolError>(), nullptr);
    EXPECT_TRUE(r.error().to_string().starts_with("protocol error: plist parse error: ")) << r.error().to_string();
  }
}

TEST(PlistReader, RefusesEveryTruncation) {
  auto body = write_binary(mixed_value());
  ASSERT_TRUE(body);
  // The trailer is located from the end, so each cut makes the reader take other bytes for it;
  // bodies shorter than a trailer are included, down to none at all.
  for (std::size_t n = 0; n < body->size(); ++n) EXPECT_FALSE(read_binary(std::span(body->data(), n))) << n;
}

TEST(PlistReader, NestingDepthIsCapped) {
  auto nested = [](std::size_t levels) {
    // Object i is an array holding object i + 1; the last is an empty array.
    std::vector<Bytes> objects;
    // References are one byte wide, so levels must not exceed 255 or the numbers would wrap.
    for (std::size_t i = 0; i < levels; ++i) objects.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
    objects.push_back({0xA0});
    return assemble(objects);
  };
  // kMaxDepth arrays, one inside the other, and then one more.
  EXPECT_TRUE(read_binary(nested(kMaxDepth - 1)));
  // The closing empty array counts as a level too, so this is kMaxDepth + 1 arrays.
  auto r = read_binary(nested(kMaxDepth));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: plist parse error: nesting too deep");
}

TEST(PlistReader, SharedObjectsCannotExpandWithoutBound) {
  // Each array holds the next one twice: 2^60 values from a body of a few hundred bytes.
  std::vector<Bytes> objects;
  for (std::uint8_t i = 0; i < 60; ++i)
    objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  objects.push_back({0x10, 1});
  auto r = read_binary(assemble(objects));
  ASSERT_FALSE(r);
  // The message shows that the count of values stopped the reading and not the nesting depth.
  // Shared objects count each time they are reached.
  EXPECT_EQ(r.error().to_string(), "protocol error: plist parse error: too many values");
}

TEST(PlistReader, ValueCountIsCappedBeforeRoomIsReserved) {
  auto array_of = [](std::size_t n) {
    // Object 0 is an integer, object 1 an array referring to it n times.
    Bytes array = {0xAF,
                   0x12,
                   static_cast<std::uint8_t>(n >> 24),
                   static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)};
    // All references point to the same integer, so the body needs one byte per element. The
    // integer comes first because both objects must start within reach of a two-byte offset, which
    // would fail for one placed behind the long array.
    array.insert(array.end(), n, 0);
    return assemble({{0x10, 7}, array}, 1);
  };
  // The array itself counts as a value, so kMaxReadValues - 1 elements reach the limit exactly and
  // one more element exceeds it.
  auto ok = read_binary(array_of(kMaxReadValues - 1));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->as_array()->size(), kMaxReadValues - 1);
  auto r = read_binary(array_of(kMaxReadValues));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: plist parse error: too many values");
}

TEST(PlistReader, LargeDictionaries) {
  // At this size, checking each new key against all earlier ones would take about 1.25 billion
  // comparisons, on building the dictionary and again on reading it.
  std::vector<Dictionary::Entry> entries;
  for (int i = 0; i < 50000; ++i) entries.emplace_back("key" + std::to_string(i), i);
  const Value big = Dictionary(std::move(entries));
  auto body = write_binary(big);
  ASSERT_TRUE(body);
  auto back = read_binary(*body);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->as_dictionary()->size(), 50000u);
  EXPECT_EQ(back->as_dictionary()->entries()[49999].first, "key49999");
  EXPECT_EQ(back->as_dictionary()->find("key123")->as_unsigned(), 123u);
}

TEST(PlistValue, DictionaryFromEntries) {
  // The second "b" keeps the place of the first and replaces its value, the same rule the reader
  // follows for repeated keys.
  const Dictionary d(std::vector<Dictionary::Entry>{{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.entries()[0].first, "b");
  EXPECT_EQ(d.entries()[0].second.as_unsigned(), 3u);
  EXPECT_EQ(d.entries()[1].first, "a");
}

TEST(PlistValue, DictionaryKeepsInsertionOrder) {
  Dictionary d{{"b", 1}, {"a", 2}};
  d.insert("c", 3);
  // Replacing a value may change its kind, here from integer to string, and does not move the
  // entry.
  d.insert("b", "again");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.entries()[0].first, "b");
  EXPECT_EQ(*d.entries()[0].second.as_string(), "again");
  EXPECT_EQ(d.entries()[1].first, "a");
  EXPECT_EQ(d.entries()[2].first, "c");
  EXPECT_EQ(d.find("a")->as_unsigned(), 2u);
  EXPECT_FALSE(d.find("z"));
  EXPECT_FALSE(d.find("A"));
}

TEST(PlistValue, TypedLookUpsReadOnlyTheirOwnKind) {
  const Dictionary d{{"bool", true}, {"small", 5},         {"big", std::uint64_t{1} << 63}, {"negative", -5},
                     {"text", "x"},  {"data", Data{1, 2}}, {"array", Array{1, 2, 3}},       {"real", 1.5}};
  // Which look-ups find each key: a small non-negative integer reads both ways, as the value's
  // own accessors read it; an absent key reads as nothing.
  struct Case {
    std::string_view key;
    // Whether each look-up is expected to find something for the key; the values themselves are
    // checked after the loop.
    bool as_bool, as_unsigned, as_signed, as_string, as_data, as_array;
  };
  const Case cases[] = {
      {"bool", true, false, false, false, false, false},    {"small", false, true, true, false, false, false},
      {"big", false, true, false, false, false, false},     {"negative", false, false, true, false, false, false},
      {"text", false, false, false, true, false, false},    {"data", false, false, false, false, true, false},
      {"array", false, false, false, false, false, true},   {"real", false, false, false, false, false, false},
      {"absent", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d.find_bool(c.key).has_value(), c.as_bool);
    EXPECT_EQ(d.find_unsigned(c.key).has_value(), c.as_unsigned);
    EXPECT_EQ(d.find_signed(c.key).has_value(), c.as_signed);
    // These three look-ups return pointers, null when the key is absent or holds another kind; the
    // scalar ones return optionals.
    EXPECT_EQ(d.find_string(c.key) != nullptr, c.as_string);
    EXPECT_EQ(d.find_data(c.key) != nullptr, c.as_data);
    EXPECT_EQ(d.find_array(c.key) != nullptr, c.as_array);
  }
  EXPECT_EQ(d.find_bool("bool"), true);
  EXPECT_EQ(d.find_unsigned("small"), 5u);
  EXPECT_EQ(d.find_signed("small"), 5);
  EXPECT_EQ(d.find_unsigned("big"), std::uint64_t{1} << 63);
  EXPECT_EQ(d.find_signed("negative"), -5);
  EXPECT_EQ(*d.find_string("text"), "x");
  EXPECT_EQ(*d.find_data("data"), (Data{1, 2}));
  EXPECT_EQ(d.find_array("array")->size(), 3u);
  // Keys are matched exactly.
  EXPECT_FALSE(d.find_bool("Bool"));
}

TEST(PlistValue, KeysComeInEntryOrder) {
  Dictionary d{{"b", 1}, {"a", 2}};
  d.insert("c", 3);
  d.insert("b", 4);
  // Inserting "b" again adds no second key, and "b" stays in front.
  EXPECT_EQ(d.keys(), (std::vector<std::string_view>{"b", "a", "c"}));
  EXPECT_TRUE(Dictionary().keys().empty());
}

TEST(PlistValue, IntegerAccessorsCoverBothForms) {
  EXPECT_EQ(Value(-1).as_signed(), -1);
  EXPECT_FALSE(Value(-1).as_unsigned());
  EXPECT_EQ(Value(5).as_unsigned(), 5u);
  EXPECT_EQ(Value(std::uint64_t{5}).as_signed(), 5);
  EXPECT_FALSE(Value(std::uint64_t{1} << 63).as_signed());
  // Integers compare by value, however they were constructed, but an integer never equals a real
  // of the same value.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_FALSE(Value(5) == Value(5.0));
  // Nothing is converted: neither numeric text nor a boolean reads as an integer.
  EXPECT_FALSE(Value("5").as_unsigned());
  EXPECT_FALSE(Value(true).as_unsigned());
}

}  // namespace
}  // namespace ferrowind::proto::plist

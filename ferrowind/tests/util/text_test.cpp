/*
 * Checks the text helpers: hex and MAC forms, trimming, list formatting and the repair of invalid
 * UTF-8. They are plain functions without shared state, so each test stands alone and mostly pairs
 * an input with its exact output.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace ferrowind::util {
namespace {

std::vector<std::uint8_t> bytes(std::string_view hex) { return *hex_decode(hex); }

TEST(Text, HexAndMacForms) {
  auto mac = bytes("a1b2c3d4e5f6");
  EXPECT_EQ(hex_encode(mac), "a1b2c3d4e5f6");
  EXPECT_EQ(format_mac_colon(mac), "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(format_mac_compact(mac), "A1B2C3D4E5F6");
  // Digits of either case are accepted, but an odd number of them or a character that is no hex
  // digit is refused.
  EXPECT_EQ(hex_decode("A1b2"), bytes("a1b2"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Text, TrimTakesAsciiSpaceFromBothEndsOnly) {
  EXPECT_EQ(util::trim_ascii_space(" \t\r\n\f\vx y\v\f\n\r\t "), "x y");
  EXPECT_EQ(util::trim_ascii_space(" \t "), "");
  EXPECT_EQ(util::trim_ascii_space(""), "");
  // Not ASCII space: a no-break space (U+00A0) stays.
  EXPECT_EQ(util::trim_ascii_space("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Text, BracketedListKeepsItemsAsTheyAre) {
  EXPECT_EQ(bracketed_list({}), "[]");
  const std::string_view one[] = {"a b"};
  EXPECT_EQ(bracketed_list(one), "[a b]");
  const std::string_view three[] = {"x", "", "y, z"};
  // Items are neither quoted nor escaped, so an empty item or one with a comma cannot be told
  // apart in the result.
  EXPECT_EQ(bracketed_list(three), "[x, , y, z]");
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                       // truncated two-byte sequence
      {"\xE2\x82", r},                   // truncated three-byte sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // the euro sign
      {"\xED\xA0\x80", r + r + r},       // a surrogate is three invalid bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},  // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << hex_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
    // Text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace ferrowind::util

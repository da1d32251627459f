/*
 * Pins down the type-length-value coding in both directions: joining fragments, refusing cut-off
 * input, splitting long values, looking items up and building error replies. A length byte counts
 * to 255 at most, so a longer value travels as several items of one type, and a full item is the
 * sign that more may follow. The parser tests build wire bytes by hand, and the encoder's output
 * is parsed again to close the loop.
 */
#include "crypto/tlv8.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::concat;
using test::hex;
using test::repeat;

// Writes one raw item without splitting. The length is cast to a byte, so value may hold at most
// 255 bytes; 256 would be announced as 0.
Bytes item(std::uint8_t type, const Bytes& value) {
  Bytes out{type, static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(Tlv8, ParsesFragmentsAndKeepsItems) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::pair<std::uint8_t, std::size_t>> items;  // type, value length
  };
  // After 255 + 255 = 510 bytes the next 17 still belong to the value, giving 527. After 255 + 100
  // = 355 the short fragment has ended it, so the 5 bytes that follow become an item of their own.
  const Case cases[] = {
      {"empty input", {}, {}},
      {"empty value", hex("0500"), {{5, 0}}},
      {"255 + 129 fragments join", concat({item(3, repeat(1, 255)), item(3, repeat(2, 129))}), {{3, 384}}},
      {"255 + 255 + 17 join",
       concat({item(3, repeat(1, 255)), item(3, repeat(2, 255)), item(3, repeat(3, 17))}),
       {{3, 527}}},
      {"empty fragment after 255 is absorbed", concat({item(3, repeat(1, 255)), hex("0300")}), {{3, 255}}},
      {"empty item after 16 stays", concat({item(3, repeat(1, 16)), hex("0300")}), {{3, 16}, {3, 0}}},
      {"join looks at the accumulated length",
       concat({item(3, repeat(1, 255)), item(3, repeat(2, 100)), item(3, repeat(3, 5))}),
       {{3, 355}, {3, 5}}},
      {"same type, short values", concat({item(1, repeat(1, 3)), item(1, repeat(2, 2))}), {{1, 3}, {1, 2}}},
      {"join only with the item just before",
       concat({item(3, repeat(1, 255)), item(4, repeat(2, 64)), item(3, repeat(3, 10))}),
       {{3, 255}, {4, 64}, {3, 10}}},
      {"unknown types survive", hex("ff0107"), {{0xff, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = tlv_parse(c.input);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->items.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(parsed->items[i].type, c.items[i].first);
      EXPECT_EQ(parsed->items[i].value.size(), c.items[i].second);
    }
  }
}

TEST(Tlv8, RefusesTruncatedInput) {
  // The input ends after a type, inside a value, after a whole item plus a header that promises 2
  // bytes, and after 1 of 255 bytes. In the third case the good first item must not be returned
  // either.
  for (const char* input : {"06", "060201", "0601020702", "03ff00"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(tlv_parse(hex(input)).has_value());
  }
}

TEST(Tlv8, EncodesFragments) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> fragments;
  };
  // An empty value still takes one item of length 0, while 510 is two full fragments with no empty
  // one behind them.
  const Case cases[] = {{0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {384, {255, 129}}, {510, {255, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Tlv8 list;
    Bytes value(c.length);
    // The pattern repeats after 256 bytes, not 255, so the second fragment starts with 0xff and a
    // lost or swapped fragment changes the value.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    tlv_add(list, TlvType::PublicKey, value);
    const Bytes encoded = tlv_encode(list);
    std::size_t at = 0;
    for (std::size_t f : c.fragments) {
      ASSERT_LE(at + 2 + f, encoded.size());
      EXPECT_EQ(encoded[at], 3);
      EXPECT_EQ(encoded[at + 1], f);
      // Two header bytes plus the fragment: a value of 384 takes 257 + 131 = 388 bytes.
      at += 2 + f;
    }
    EXPECT_EQ(at, encoded.size());
    auto back = tlv_parse(encoded);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->items.size(), 1u);
    EXPECT_EQ(back->items[0].value, value);
  }
  EXPECT_TRUE(tlv_encode(Tlv8{}).empty());
}

TEST(Tlv8, FindTakesTheFirstItemOfItsType) {
  // The two type 1 items are short and not adjacent, so they stay separate and find has a real
  // choice.
  auto parsed = tlv_parse(concat({item(1, hex("616263")), item(6, hex("")), item(1, hex("6465"))}));
  ASSERT_TRUE(parsed.has_value());
  const TlvItem* id = parsed->find(TlvType::Identifier);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->value, hex("616263"));
  const TlvItem* state = parsed->find(TlvType::State);
  ASSERT_NE(state, nullptr);  // present, though empty
  EXPECT_TRUE(state->value.empty());
  EXPECT_EQ(parsed->find(TlvType::Proof), nullptr);
}

TEST(Tlv8, ErrorReply) {
  // The argument lands in the type 6 item; the type 7 item holds 2 in both replies.
  EXPECT_EQ(build_error_tlv(2), hex("060102070102"));
  EXPECT_EQ(build_error_tlv(6), hex("060106070102"));
}

}  // namespace
}  // namespace ferrowind::crypto

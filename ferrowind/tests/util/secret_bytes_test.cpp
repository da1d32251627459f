/*
 * Checks that a move empties its source and that a clone keeps its bytes when the buffer it came
 * from is cleared.
 */
#include "util/secret_bytes.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace ferrowind::util {
namespace {

std::vector<std::uint8_t> bytes(std::string_view hex) { return *hex_decode(hex); }

TEST(SecretBytes, MovesLeaveNothingBehind) {
  SecretBytes s(bytes("0102030405"));
  SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.size(), 5u);
  auto copy = t.clone();
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(copy.span()[4], 5);
}

}  // namespace
}  // namespace ferrowind::util

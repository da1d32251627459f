/*
 * Small inline helpers that build byte vectors from hex text, from parts or from one repeated
 * byte, and turn bytes back into text.
 */
#pragma once

// Byte-string helpers shared by the crypto tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace ferrowind::test {

using Bytes = std::vector<std::uint8_t>;

// Malformed hex fails the test without stopping it: the caller goes on with an empty vector.
inline Bytes hex(std::string_view text) {
  auto b = util::hex_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

}  // namespace ferrowind::test

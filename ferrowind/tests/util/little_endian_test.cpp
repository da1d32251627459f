#include "util/little_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace ferrowind::util {
namespace {

constexpr std::uint64_t kValue = 0x0807060504030201;

// A field of Width bytes inside a buffer: its bytes are 01, 02, ... in order, the bytes around
// it are left as they were, and it loads back as the value's low Width bytes.
template <std::size_t Width>
void check_width() {
  SCOPED_TRACE(Width);
  std::array<std::uint8_t, Width + 2> buffer;
  buffer.fill(0xee);
  store_little_endian(std::span(buffer).template subspan<1, Width>(), kValue);
  EXPECT_EQ(buffer.front(), 0xee);
  EXPECT_EQ(buffer.back(), 0xee);
  for (std::size_t i = 0; i < Width; ++i) EXPECT_EQ(buffer[1 + i], i + 1) << "byte " << i;
  const std::uint64_t low = Width == 8 ? kValue : kValue & ((std::uint64_t{1} << (8 * Width)) - 1);
  const std::array<std::uint8_t, Width + 2>& stored = buffer;
  EXPECT_EQ(load_little_endian(std::span(stored).template subspan<1, Width>()), low);
}

TEST(LittleEndian, FieldsOfEveryWidthStoreAndLoadLeastSignificantFirst) {
  check_width<1>();
  check_width<2>();
  check_width<3>();
  check_width<4>();
  check_width<8>();
}

}  // namespace
}  // namespace ferrowind::util

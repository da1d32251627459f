#pragma once

// Big-endian fields of what peers send and of what the receiver builds for them (RTP and PTP
// headers, ALAC cookies, binary property lists, DMAP items), read and written through one
// checked cursor each. A read or write that would pass the end does nothing, yields 0 and
// fails the cursor for good, so a parser reads a whole group of fields and asks ok() once
// before it uses any of them: every length is checked where it is read. Beside them, the
// padded eight-byte window a bit reader (ALAC's) peeks through. All of it is inline and
// allocates nothing, for the per-packet paths.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace ferrowind::util {

namespace detail {

// The unsigned type of exactly Width bytes, where there is one.
template <std::size_t Width>
using ExactUnsigned = std::conditional_t<
    Width == 2, std::uint16_t,
    std::conditional_t<Width == 4, std::uint32_t, std::conditional_t<Width == 8, std::uint64_t, void>>>;

// Width (1 to 8) bytes from p, most significant first; the caller has checked they are there.
template <std::size_t Width>
constexpr std::uint64_t load_big_endian(const std::uint8_t* p) noexcept {
  if
    !consteval {
      // One load and one byte swap: the compiler need not recognise the shifts below as such.
      if constexpr (!std::is_void_v<ExactUnsigned<Width>>) {
        ExactUnsigned<Width> v;
        std::memcpy(&v, p, Width);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        return v;
      }
    }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < Width; ++i) v = v << 8 | p[i];
  return v;
}

template <std::size_t Width>
constexpr void store_big_endian(std::uint8_t* p, std::uint64_t v) noexcept {
  for (std::size_t i = 0; i < Width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (Width - 1 - i)));
}

}  // namespace detail

class BigEndianReader {
 public:
  constexpr BigEndianReader() noexcept = default;
  // Reads from `offset` on; an offset past the end fails the reader at once.
  constexpr explicit BigEndianReader(std::span<const std::uint8_t> bytes, std::size_t offset = 0) noexcept
      : bytes_(bytes), pos_(offset <= bytes.size() ? offset : bytes.size()), ok_(offset <= bytes.size()) {}

  constexpr std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(fixed<1>()); }
  constexpr std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(fixed<2>()); }
  constexpr std::uint32_t u24() noexcept { return static_cast<std::uint32_t>(fixed<3>()); }
  constexpr std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(fixed<4>()); }
  constexpr std::uint64_t u48() noexcept { return fixed<6>(); }
  constexpr std::uint64_t u64() noexcept { return fixed<8>(); }

  // A field whose width the data itself sets: 0 to 8 bytes (0 reads nothing and is 0). A
  // wider field fails the reader, as a value it could not hold.
  constexpr std::uint64_t uint(std::size_t width) noexcept {
    if (width > 8 || !take(width)) {
      fail();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | bytes_[pos_ - width + i];
    return v;
  }

  // The next n bytes as they are; empty when fewer remain.
  constexpr std::span<const std::uint8_t> bytes(std::size_t n) noexcept {
    if (!take(n)) return {};
    return bytes_.subspan(pos_ - n, n);
  }

  constexpr void skip(std::size_t n) noexcept { take(n); }

  // No read so far has passed the end.
  constexpr bool ok() const noexcept { return ok_; }
  // Where the next field starts; the end once the reader has failed.
  constexpr std::size_t position() const noexcept { return pos_; }
  constexpr std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  // Moves past n bytes, or fails the reader when fewer remain. After a failure nothing
  // remains, so every later read fails too.
  constexpr bool take(std::size_t n) noexcept {
    if (n > bytes_.size() - pos_) {
      fail();
      return false;
    }
    pos_ += n;
    return true;
  }

  constexpr void fail() noexcept {
    ok_ = false;
    pos_ = bytes_.size();
  }

  template <std::size_t Width>
  constexpr std::uint64_t fixed() noexcept {
    if (!take(Width)) return 0;
    return detail::load_big_endian<Width>(bytes_.data() + pos_ - Width);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The eight bytes from `offset` as one big-endian value, those past the end read as zeros: the
// window of a bit reader, whose position may run past the end of its data.
constexpr std::uint64_t load_big_endian_padded(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  // No object is that large, so all eight bytes are past the end. A bit position's byte (a bit
  // count over 8) never is: compilers drop the test, and offset + i below cannot wrap.
  if (offset > SIZE_MAX - 8) return 0;
  std::uint64_t v = 0;
  if (offset + 8 <= bytes.size()) {
    v = detail::load_big_endian<8>(bytes.data() + offset);
  } else {
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (offset + i < bytes.size() ? bytes[offset + i] : 0u);
  }
  return v;
}

// Writes into a buffer whose size was fixed beforehand; the growing form is append_big_endian.
class BigEndianWriter {
 public:
  // Writes from `offset` on; an offset past the end fails the writer at once.
  constexpr explicit BigEndianWriter(std::span<std::uint8_t> out, std::size_t offset = 0) noexcept
      : out_(out), pos_(offset <= out.size() ? offset : out.size()), ok_(offset <= out.size()) {}

  constexpr void u8(std::uint8_t v) noexcept { fixed<1>(v); }
  constexpr void u16(std::uint16_t v) noexcept { fixed<2>(v); }
  // The low 24 bits of v.
  constexpr void u24(std::uint32_t v) noexcept { fixed<3>(v); }
  constexpr void u32(std::uint32_t v) noexcept { fixed<4>(v); }
  // The low 48 bits of v.
  constexpr void u48(std::uint64_t v) noexcept { fixed<6>(v); }
  constexpr void u64(std::uint64_t v) noexcept { fixed<8>(v); }

  constexpr void bytes(std::span<const std::uint8_t> b) noexcept {
    if (!take(b.size())) return;
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_ - b.size()));
  }

  // Leaves n bytes as they are.
  constexpr void skip(std::size_t n) noexcept { take(n); }

  // Every write so far fitted.
  constexpr bool ok() const noexcept { return ok_; }
  constexpr std::size_t position() const noexcept { return pos_; }
  constexpr std::size_t remaining() const noexcept { return out_.size() - pos_; }

 private:
  constexpr bool take(std::size_t n) noexcept {
    if (n > out_.size() - pos_) {
      ok_ = false;
      pos_ = out_.size();
      return false;
    }
    pos_ += n;
    return true;
  }

  template <std::size_t Width>
  constexpr void fixed(std::uint64_t v) noexcept {
    if (take(Width)) detail::store_big_endian<Width>(out_.data() + pos_ - Width, v);
  }

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends v as `width` bytes, most significant first; widths past 8 start with zeros.
inline void append_big_endian(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}

}  // namespace ferrowind::util

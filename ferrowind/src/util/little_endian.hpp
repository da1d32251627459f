#pragma once

// Little-endian fields of what the receiver hands on in-process (the media packets of a
// native session: their values, lengths and audio parameters, and PCM on a big-endian host).
// Peers' fields are big-endian (util/big_endian.hpp). The field's width is its span's fixed
// extent, so a store or load cannot pass the end the caller sized.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrowind::util {

// The low Width bytes of v, least significant first.
template <std::size_t Width>
  requires(Width >= 1 && Width <= 8)
constexpr void store_little_endian(std::span<std::uint8_t, Width> out, std::uint64_t v) noexcept {
  for (std::size_t i = 0; i < Width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::size_t Width>
  requires(Width >= 1 && Width <= 8)
constexpr std::uint64_t load_little_endian(std::span<const std::uint8_t, Width> in) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < Width; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

}  // namespace ferrowind::util

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrowind::util {

// Fills the buffer from the system's secure random source; false only when it fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_vector(std::size_t size);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// The Ed25519 public key of a 32-byte secret seed; none if the seed is not 32 bytes.
std::optional<std::array<std::uint8_t, 32>> ed25519_public_from_seed(std::span<const std::uint8_t> seed);

// Constant-time equality of two byte strings (lengths are not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ferrowind::util

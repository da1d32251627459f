#include "crypto/video_cipher.hpp"

#include <utility>

namespace ferrowind::crypto {

std::optional<VideoCipher> VideoCipher::create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  auto ctr = AesCtrCipher::create(key, iv);
  if (!ctr) return std::nullopt;
  return VideoCipher(std::move(*ctr));
}

}  // namespace ferrowind::crypto

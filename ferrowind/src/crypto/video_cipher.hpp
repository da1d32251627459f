#pragma once

// The keystream of one screen-mirroring stream: AES-128 in counter mode, continuous over the
// stream's encrypted payloads, so a payload starts at the very keystream byte where the one
// before it stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/aes.hpp"

namespace ferrowind::crypto {

// Owned by the one task receiving the stream; never reset or shared.
class VideoCipher {
 public:
  // None when key or IV is not 16 bytes.
  static std::optional<VideoCipher> create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

  // XORs the payload in place with the next keystream bytes; decrypts and encrypts alike.
  void apply(std::span<std::uint8_t> payload) { ctr_.apply(payload); }
  // Keystream bytes left from the last block, which the next payload starts with: 0 to 15.
  std::size_t keystream_left() const { return ctr_.keystream_left(); }

 private:
  explicit VideoCipher(AesCtrCipher ctr) : ctr_(std::move(ctr)) {}
  // The library context keeps the counter and the unused bytes of the block between calls.
  AesCtrCipher ctr_;
};

inline void video_keystream_apply(VideoCipher& cipher, std::span<std::uint8_t> payload) { cipher.apply(payload); }

}  // namespace ferrowind::crypto

#pragma once

// The keystream of one screen-mirroring stream: AES-128 in counter mode, continuous over the
// stream's encrypted payloads, so a payload starts at the very keystream byte where the one
// before it stopped; and the stream's key and IV, derived from the session's media key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/aes.hpp"
#include "util/secret_bytes.hpp"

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

// The first 16 bytes of SHA-512 over `first` followed by `second`: how a media key is bound to
// the pairing and how each stream's key and IV are made. Empty if the library fails.
util::SecretBytes sha512_prefix16(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

struct StreamKeyIv {
  util::SecretBytes key;
  util::SecretBytes iv;
};
// From the session's media key and the stream's connection id, whose 64 bits are written as an
// unsigned decimal. Both empty if the library fails.
StreamKeyIv derive_stream_key_iv(std::span<const std::uint8_t> base_key, std::uint64_t stream_connection_id);

}  // namespace ferrowind::crypto

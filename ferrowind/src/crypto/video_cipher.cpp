/*
 * Builds the counter-mode cipher for a mirroring stream and derives its key and IV by hashing a
 * distinct label, the stream's id and the media key.
 */
#include "crypto/video_cipher.hpp"

#include <string>
#include <utility>

#include "crypto/primitives.hpp"

namespace ferrowind::crypto {

std::optional<VideoCipher> VideoCipher::create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  auto ctr = AesCtrCipher::create(key, iv);
  if (!ctr) return std::nullopt;
  return VideoCipher(std::move(*ctr));
}

util::SecretBytes sha512_prefix16(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  Sha512 hash;
  Sha512Digest digest{};
  // Declared after digest, so it wipes the full hash on both returns, before the array goes out of
  // scope.
  util::WipeOnExit wipe(digest);
  if (!hash.update(first).update(second).finish(digest)) return {};
  return util::SecretBytes(std::span<const std::uint8_t>(digest.data(), 16));
}

StreamKeyIv derive_stream_key_iv(std::span<const std::uint8_t> base_key, std::uint64_t stream_connection_id) {
  const std::string id = std::to_string(stream_connection_id);
  StreamKeyIv out;
  out.key = sha512_prefix16(as_bytes("AirPlayStreamKey" + id), base_key);
  out.iv = sha512_prefix16(as_bytes("AirPlayStreamIV" + id), base_key);
  // One failed half discards the other, so a caller never holds a key without its IV.
  if (out.key.empty() || out.iv.empty()) return {};
  return out;
}

}  // namespace ferrowind::crypto

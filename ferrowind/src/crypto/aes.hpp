#pragma once

// AES-128 in counter mode over a 128-bit big-endian counter, as a keystream that continues
// across calls: pieces give the same bytes as their concatenation at once. And AES-128 CBC
// decryption of whole blocks, each call a chain of its own from the same IV.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace ferrowind::crypto {

class AesCtrCipher {
 public:
  // None when key or IV is not 16 bytes, or the library fails.
  static std::optional<AesCtrCipher> create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  AesCtrCipher(AesCtrCipher&& other) noexcept;
  AesCtrCipher& operator=(AesCtrCipher&& other) noexcept;
  AesCtrCipher(const AesCtrCipher&) = delete;
  AesCtrCipher& operator=(const AesCtrCipher&) = delete;
  ~AesCtrCipher();  // the library context cleanses the key schedule

  // XORs the bytes in place with the next keystream bytes; encrypts and decrypts alike.
  void apply(std::span<std::uint8_t> data);
  // Keystream bytes of the current block not used yet: 0 to 15.
  std::size_t keystream_left() const;

 private:
  explicit AesCtrCipher(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
};

inline void aes_ctr_apply(AesCtrCipher& cipher, std::span<std::uint8_t> data) { cipher.apply(data); }

// Keeps the key schedule and the IV; the IV is wiped with the object.
class AesCbcDecryptor {
 public:
  // None when key or IV is not 16 bytes, or the library fails.
  static std::optional<AesCbcDecryptor> create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  AesCbcDecryptor(AesCbcDecryptor&& other) noexcept;
  AesCbcDecryptor& operator=(AesCbcDecryptor&& other) noexcept;
  AesCbcDecryptor(const AesCbcDecryptor&) = delete;
  AesCbcDecryptor& operator=(const AesCbcDecryptor&) = delete;
  ~AesCbcDecryptor();

  // Decrypts the leading whole 16-byte blocks in place, starting from the IV every time; the
  // 0 to 15 bytes after them stay as they are. False only when the library fails.
  bool decrypt_blocks(std::span<std::uint8_t> data);

 private:
  AesCbcDecryptor(evp_cipher_ctx_st* ctx, std::span<const std::uint8_t> iv);
  evp_cipher_ctx_st* ctx_ = nullptr;
  std::uint8_t iv_[16] = {};
};

}  // namespace ferrowind::crypto

#pragma once

// The few OpenSSL operations pairing and framing share, behind plain spans so that the
// library's headers stay out of the rest of the receiver.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/secret_bytes.hpp"

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_st;

namespace ferrowind::crypto {

using Sha512Digest = std::array<std::uint8_t, 64>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA512 (extract then expand) filling out; false when the library fails.
[[nodiscard]] bool hkdf_sha512(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Incremental SHA-512.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  Sha512& update(std::span<const std::uint8_t> data);
  Sha512& update(std::string_view text) { return update(as_bytes(text)); }
  // False when the library failed at any step; the digest is then unusable.
  [[nodiscard]] bool finish(Sha512Digest& out);

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

// ChaCha20-Poly1305 under one key for many messages, each with its own 12-byte nonce.
// The key lives only in the library context, which cleanses it when freed.
class ChaChaPoly {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // An unusable cipher (valid() false) when the key is not 32 bytes or the library fails.
  ChaChaPoly(std::span<const std::uint8_t> key, bool encrypt);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  bool valid() const { return ctx_ != nullptr; }
  // out receives the ciphertext (same size as in); tag the 16-byte tag.
  [[nodiscard]] bool seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::span<std::uint8_t, kTagSize> tag);
  // out receives the plaintext before the tag is known to be good: on false the caller must
  // wipe it.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                          std::span<std::uint8_t> out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool encrypt_;
};

// One-shot forms: seal appends ciphertext and tag; open takes ciphertext followed by the tag
// and fills a wiping buffer, left empty when the tag is wrong.
[[nodiscard]] bool chacha_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                               std::vector<std::uint8_t>& out);
[[nodiscard]] bool chacha_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                               util::SecretBytes& out);

using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using X25519Key = std::array<std::uint8_t, 32>;

// An Ed25519 key made from its 32-byte secret seed (RFC 8032). Copies share the one
// immutable library key.
class Ed25519SigningKey {
 public:
  static std::optional<Ed25519SigningKey> from_seed(std::span<const std::uint8_t> seed);
  Ed25519SigningKey(const Ed25519SigningKey& other);
  Ed25519SigningKey& operator=(const Ed25519SigningKey& other);
  Ed25519SigningKey(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&& other) noexcept;
  ~Ed25519SigningKey();

  const Ed25519Public& public_key() const { return public_; }
  [[nodiscard]] bool sign(std::span<const std::uint8_t> message, Ed25519Signature& out) const;

 private:
  Ed25519SigningKey(evp_pkey_st* key, const Ed25519Public& pub) : key_(key), public_(pub) {}
  evp_pkey_st* key_ = nullptr;
  Ed25519Public public_{};
};

// RFC 8032 5.1.3 decoding: y below p and a square root for x exist. The library itself
// takes any 32 bytes as a public key.
bool ed25519_point_is_valid(std::span<const std::uint8_t> key);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// X25519 (RFC 7748). The derivation fails for a peer key of low order (an all-zero result).
[[nodiscard]] bool x25519_public_key(std::span<const std::uint8_t, 32> secret, X25519Key& out);
[[nodiscard]] bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
                                 std::span<std::uint8_t, 32> out);

// A 12-byte nonce of four zero bytes and an 8-byte ASCII label ("PS-Msg05", "PV-Msg02", ...).
std::array<std::uint8_t, 12> labelled_nonce(std::string_view label8);

}  // namespace ferrowind::crypto

#pragma once

// The legacy (AirPlay 1) pair-verify: two fixed-size messages in which both sides exchange
// X25519 ephemeral keys and sign them with Ed25519, the signatures travelling under an
// AES-128-CTR keystream hashed from the shared secret. It consults no pairing store and
// switches no channel to encryption.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/aes.hpp"
#include "crypto/primitives.hpp"
#include "error.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::crypto {

enum class LegacyPairPhase : std::uint8_t { Initial = 0, Handshake = 1, Finished = 2 };

struct LegacyPairVerify {
  explicit LegacyPairVerify(Ed25519SigningKey key) : signing_key(std::move(key)) {}

  Ed25519SigningKey signing_key;
  Ed25519Public controller_signing_public{};
  X25519Key ephemeral_public{};
  X25519Key controller_ephemeral{};
  util::SecretBytes shared_secret{32};
  LegacyPairPhase phase = LegacyPairPhase::Initial;
};

// Starts (or restarts) the exchange with a fresh ephemeral key. On failure nothing changes.
Result<void> legacy_pair_start(LegacyPairVerify& state, std::span<const std::uint8_t, 32> controller_ephemeral,
                               std::span<const std::uint8_t, 32> controller_signing_public);
// The receiver's signature over its ephemeral key then the sender's, under keystream bytes 0-63.
Result<std::array<std::uint8_t, 64>> legacy_pair_sign(LegacyPairVerify& state);
// The sender's signature over its ephemeral key then the receiver's, under keystream bytes 64-127.
Result<void> legacy_pair_verify(LegacyPairVerify& state, std::span<const std::uint8_t, 64> encrypted_signature);
Result<AesCtrCipher> legacy_pair_cipher(const LegacyPairVerify& state);
// The first n bytes of SHA-512(label | shared secret); n at most 64.
Result<util::SecretBytes> legacy_derive_key(const LegacyPairVerify& state, std::string_view label, std::size_t n);

}  // namespace ferrowind::crypto

/*
 * Runs the receiver's half of a short key exchange whose state lives in a LegacyPairVerify.
 * legacy_pair_start makes the ephemeral key and the X25519 secret and opens the Handshake phase,
 * in which legacy_pair_sign and legacy_pair_verify work; a matching signature ends it in Finished.
 * Both build their own AES-CTR cipher anew from the shared secret, so no keystream position is
 * kept between calls.
 */
#include "crypto/pairing.hpp"

#include <vector>

#include "util/crypto.hpp"

namespace ferrowind::crypto {

namespace {

std::unexpected<ReceiverError> handshake(std::string text) {
  return std::unexpected(ReceiverError(CryptoError::pairing_handshake(std::move(text))));
}

}  // namespace

Result<void> legacy_pair_start(LegacyPairVerify& state, std::span<const std::uint8_t, 32> controller_ephemeral,
                               std::span<const std::uint8_t, 32> controller_signing_public) {
  // Only Finished bars a start. A second start during Handshake replaces the keys of the first.
  if (state.phase == LegacyPairPhase::Finished) return handshake("already finished");
  std::array<std::uint8_t, 32> secret{};
  util::WipeOnExit wipe(secret);
  X25519Key ephemeral_public{};
  util::SecretBytes shared(32);
  if (!util::random_bytes(secret)) return handshake("random source failed");
  if (!x25519_public_key(secret, ephemeral_public)) return handshake("X25519 key generation failed");
  if (!x25519_shared(secret, controller_ephemeral, shared.span().first<32>()))
    return handshake("X25519 key agreement failed");
  // The state is written only from here on, after the last step that can fail, so a failed restart
  // leaves the earlier keys and phase matching each other.
  state.ephemeral_public = ephemeral_public;
  state.shared_secret = std::move(shared);
  std::copy(controller_ephemeral.begin(), controller_ephemeral.end(), state.controller_ephemeral.begin());
  std::copy(controller_signing_public.begin(), controller_signing_public.end(),
            state.controller_signing_public.begin());
  state.phase = LegacyPairPhase::Handshake;
  return {};
}

Result<std::array<std::uint8_t, 64>> legacy_pair_sign(LegacyPairVerify& state) {
  if (state.phase != LegacyPairPhase::Handshake) return handshake("not in handshake state");
  // The signed message is 64 bytes, the receiver's key first. legacy_pair_verify expects the
  // reverse order, so one side's signature does not fit the other's message.
  std::vector<std::uint8_t> message(state.ephemeral_public.begin(), state.ephemeral_public.end());
  message.insert(message.end(), state.controller_ephemeral.begin(), state.controller_ephemeral.end());
  Ed25519Signature signature{};
  if (!state.signing_key.sign(message, signature)) return handshake("Ed25519 signing failed");
  auto cipher = legacy_pair_cipher(state);
  if (!cipher) return std::unexpected(cipher.error());
  cipher->apply(signature);
  return signature;
}

Result<void> legacy_pair_verify(LegacyPairVerify& state, std::span<const std::uint8_t, 64> encrypted_signature) {
  if (state.phase != LegacyPairPhase::Handshake) return handshake("not in handshake state");
  auto cipher = legacy_pair_cipher(state);
  if (!cipher) return std::unexpected(cipher.error());
  // Keystream bytes 0 to 63 went to the receiver's own signature.
  std::array<std::uint8_t, 64> skipped{};
  cipher->apply(skipped);
  std::array<std::uint8_t, 64> signature{};
  // CTR decrypts with the same operation that encrypts, and in place, so the read-only input is
  // copied first.
  std::copy(encrypted_signature.begin(), encrypted_signature.end(), signature.begin());
  cipher->apply(signature);
  if (!ed25519_point_is_valid(state.controller_signing_public))
    return std::unexpected(ReceiverError(CryptoError::pairing_verify()));
  std::vector<std::uint8_t> message(state.controller_ephemeral.begin(), state.controller_ephemeral.end());
  message.insert(message.end(), state.ephemeral_public.begin(), state.ephemeral_public.end());
  if (!ed25519_verify(state.controller_signing_public, message, signature))
    return std::unexpected(ReceiverError(CryptoError::pairing_verify()));
  // Reached only with a matching signature; after a failed one the phase is still Handshake.
  state.phase = LegacyPairPhase::Finished;
  return {};
}

Result<AesCtrCipher> legacy_pair_cipher(const LegacyPairVerify& state) {
  // Key and IV are hashed from the same secret under different labels, 16 bytes each. Equal state
  // gives an equal cipher, starting again at keystream byte 0.
  auto key = legacy_derive_key(state, "Pair-Verify-AES-Key", 16);
  if (!key) return std::unexpected(key.error());
  auto iv = legacy_derive_key(state, "Pair-Verify-AES-IV", 16);
  if (!iv) return std::unexpected(iv.error());
  auto cipher = AesCtrCipher::create(key->span(), iv->span());
  if (!cipher) return std::unexpected(ReceiverError(CryptoError::aes("AES-CTR setup failed")));
  return std::move(*cipher);
}

Result<util::SecretBytes> legacy_derive_key(const LegacyPairVerify& state, std::string_view label, std::size_t n) {
  // A SHA-512 digest has 64 bytes, so a larger n would read past its end below.
  if (n > 64) return handshake("key_len > 64");
  Sha512Digest digest{};
  util::WipeOnExit wipe(digest);
  Sha512 h;
  if (!h.update(label).update(state.shared_secret.span()).finish(digest)) return handshake("SHA-512 failed");
  return util::SecretBytes(std::span<const std::uint8_t>(digest.data(), n));
}

}  // namespace ferrowind::crypto

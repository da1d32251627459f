/*
 * Turns a shared secret into two directional keys, then seals and opens length-prefixed
 * ChaCha20-Poly1305 frames with them. Key derivation yields a cipher whose two directions each
 * hold a key and a counter starting at 0. Sealing and opening build each nonce from that counter
 * and advance it per successful frame, so both ends must handle frames in the same order, without
 * gaps. The counter outlives the call, so a message may span several calls.
 */
#include "crypto/chacha_transport.hpp"

#include <array>
#include <cstring>

#include "crypto/primitives.hpp"

namespace ferrowind::crypto {

namespace {

// The first four bytes stay zero and the counter fills the other eight, lowest byte first: counter
// 258 (0x0102) gives nonce[4] = 2 and nonce[5] = 1.
std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Result<util::SecretBytes> derive_key(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info,
                                     const char* failure) {
  util::SecretBytes key(kTransportKeySize);
  if (!hkdf_sha512(secret, as_bytes(salt), as_bytes(info), key.span()))
    return std::unexpected(CryptoError::aes(failure));
  return key;
}

}  // namespace

Result<TransportCipher> derive_transport_keys(std::span<const std::uint8_t> secret, std::string_view write_salt,
                                              std::string_view write_info, std::string_view read_salt,
                                              std::string_view read_info) {
  auto write_key = derive_key(secret, write_salt, write_info, "HKDF write key failed");
  if (!write_key) return std::unexpected(write_key.error());
  auto read_key = derive_key(secret, read_salt, read_info, "HKDF read key failed");
  if (!read_key) return std::unexpected(read_key.error());
  TransportCipher cipher;
  cipher.write.key = std::move(*write_key);
  cipher.read.key = std::move(*read_key);
  return cipher;
}

// Both directions share one salt here, so only the info strings make their keys differ.
Result<TransportCipher> derive_transport_keys(std::span<const std::uint8_t> secret, const TransportLabels& labels) {
  return derive_transport_keys(secret, labels.salt, labels.write_info, labels.salt, labels.read_info);
}

Result<std::vector<std::uint8_t>> transport_encrypt(TransportDirection& write,
                                                    std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return std::unexpected(CryptoError::aes("empty plaintext"));
  // Rounds up so the output can be sized once: 2,500 bytes make 3 frames (1,024, 1,024 and 452)
  // and 2,500 + 3 * 18 = 2,554 output bytes.
  const std::size_t frames = (plaintext.size() + kTransportMaxBlock - 1) / kTransportMaxBlock;
  std::vector<std::uint8_t> out(plaintext.size() + frames * kTransportFrameOverhead);
  ChaChaPoly cipher(write.key.span(), true);
  std::size_t at = 0;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kTransportMaxBlock) {
    const std::size_t n = std::min(kTransportMaxBlock, plaintext.size() - offset);
    out[at] = static_cast<std::uint8_t>(n & 0xff);
    out[at + 1] = static_cast<std::uint8_t>(n >> 8);
    const auto nonce = counter_nonce(write.counter);
    std::span<std::uint8_t> frame(out.data() + at, n + kTransportFrameOverhead);
    // The two length bytes go in as associated data, so the tag covers them as well as the
    // ciphertext.
    if (!cipher.seal(nonce, frame.first(2), plaintext.subspan(offset, n), frame.subspan(2, n),
                     frame.subspan(2 + n).first<ChaChaPoly::kTagSize>()))
      return std::unexpected(CryptoError::aes("ChaCha20 encrypt failed"));
    // A nonce must not repeat under one key, so each sealed frame uses up a counter value.
    ++write.counter;
    at += frame.size();
  }
  return out;
}

Result<TransportPlaintext> transport_decrypt(TransportDirection& read, std::span<const std::uint8_t> input) {
  TransportPlaintext result;
  // Plaintext is written before its tag is checked; a failing frame wipes everything this
  // call produced so no unauthenticated byte outlives it.
  util::SecretBytes scratch;
  std::size_t produced = 0;
  std::size_t p = 0;
  ChaChaPoly cipher(read.key.span(), false);
  while (p + 2 <= input.size()) {
    const std::size_t len = input[p] | (static_cast<std::size_t>(input[p + 1]) << 8);
    // An incomplete frame ends the loop with `p` still at its length bytes and the counter
    // unmoved, so the caller can present it again once more input arrives. The loop condition
    // keeps the subtraction from wrapping.
    if (input.size() - p - 2 < len + ChaChaPoly::kTagSize) break;
    if (scratch.size() < produced + len) {
      // At least doubling keeps the copying low over many frames; only the `produced` bytes hold
      // plaintext worth moving.
      util::SecretBytes bigger(std::max(produced + len, scratch.size() * 2));
      if (produced > 0) std::memcpy(bigger.data(), scratch.data(), produced);
      scratch = std::move(bigger);
    }
    const auto nonce = counter_nonce(read.counter);
    const auto frame = input.subspan(p, len + kTransportFrameOverhead);
    if (!cipher.open(nonce, frame.first(2), frame.subspan(2, len), frame.subspan(2 + len).first<ChaChaPoly::kTagSize>(),
                     std::span<std::uint8_t>(scratch.data() + produced, len)))
      return std::unexpected(CryptoError::aes("ChaCha20 decrypt failed"));
    produced += len;
    ++read.counter;
    p += len + kTransportFrameOverhead;
  }
  result.plaintext.assign(scratch.data(), scratch.data() + produced);
  result.consumed = p;
  return result;
}

}  // namespace ferrowind::crypto

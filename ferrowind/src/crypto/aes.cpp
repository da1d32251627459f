#include "crypto/aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/secret_bytes.hpp"

namespace ferrowind::crypto {

std::optional<AesCtrCipher> AesCtrCipher::create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  // The library's counter mode steps the whole 16-byte block big-endian, wrapping from all
  // ones to zero, and keeps unused keystream bytes for the next call.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  return AesCtrCipher(ctx);
}

AesCtrCipher::AesCtrCipher(AesCtrCipher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesCtrCipher& AesCtrCipher::operator=(AesCtrCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AesCtrCipher::~AesCtrCipher() { EVP_CIPHER_CTX_free(ctx_); }

void AesCtrCipher::apply(std::span<std::uint8_t> data) {
  if (!ctx_ || data.empty()) return;
  // Counter mode never fails on a valid context, and works in place; large inputs go in
  // pieces because the library counts in int.
  constexpr std::size_t kPiece = 1 << 30;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, data.size() - at));
    int out = 0;
    EVP_EncryptUpdate(ctx_, data.data() + at, &out, data.data() + at, n);
  }
}

std::size_t AesCtrCipher::keystream_left() const {
  if (!ctx_) return 0;
  // The library counts the bytes used of the current block.
  const int used = EVP_CIPHER_CTX_get_num(ctx_);
  return used <= 0 ? 0 : static_cast<std::size_t>(16 - used);
}

std::optional<AesCbcDecryptor> AesCbcDecryptor::create(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv) {
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  return AesCbcDecryptor(ctx, iv);
}

AesCbcDecryptor::AesCbcDecryptor(evp_cipher_ctx_st* ctx, std::span<const std::uint8_t> iv) : ctx_(ctx) {
  std::copy(iv.begin(), iv.end(), iv_);
}

AesCbcDecryptor::AesCbcDecryptor(AesCbcDecryptor&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {
  std::memcpy(iv_, other.iv_, sizeof iv_);
  util::secure_wipe(other.iv_, sizeof other.iv_);
}

AesCbcDecryptor& AesCbcDecryptor::operator=(AesCbcDecryptor&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    std::memcpy(iv_, other.iv_, sizeof iv_);
    util::secure_wipe(other.iv_, sizeof other.iv_);
  }
  return *this;
}

AesCbcDecryptor::~AesCbcDecryptor() {
  EVP_CIPHER_CTX_free(ctx_);
  util::secure_wipe(iv_, sizeof iv_);
}

bool AesCbcDecryptor::decrypt_blocks(std::span<std::uint8_t> data) {
  const std::size_t whole = data.size() / 16 * 16;
  if (whole == 0) return true;
  if (!ctx_) return false;
  // Restarting with the stored IV and the kept key schedule begins a new chain.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_) != 1) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < whole; at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, whole - at));
    int out = 0;
    // Without padding and with whole blocks, the library writes exactly what it reads.
    if (EVP_DecryptUpdate(ctx_, data.data() + at, &out, data.data() + at, n) != 1 || out != n) return false;
  }
  return true;
}

}  // namespace ferrowind::crypto

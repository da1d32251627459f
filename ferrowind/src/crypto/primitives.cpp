#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace ferrowind::crypto {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

int to_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

bool hkdf_sha512(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // OpenSSL takes the parameters as non-const pointers but only reads them. An empty salt
  // must still be passed as a (zero-length) parameter.
  static std::uint8_t empty = 0;
  auto ptr = [](std::span<const std::uint8_t> s) {
    return s.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(s.data());
  };
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

Sha512::Sha512() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {
  if (ok_) ok_ = EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) == 1;
}

Sha512::~Sha512() { EVP_MD_CTX_free(ctx_); }

Sha512& Sha512::update(std::span<const std::uint8_t> data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  return *this;
}

bool Sha512::finish(Sha512Digest& out) {
  unsigned int len = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
  return ok_;
}

ChaChaPoly::ChaChaPoly(std::span<const std::uint8_t> key, bool encrypt) : encrypt_(encrypt) {
  if (key.size() != kKeySize) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaChaPoly::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      std::span<std::uint8_t, kTagSize> tag) {
  if (!ctx_ || !encrypt_ || out.size() < in.size()) return false;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), to_int(aad.size())) != 1) return false;
  if (!in.empty()) {
    if (EVP_CipherUpdate(ctx_, out.data(), &len, in.data(), to_int(in.size())) != 1) return false;
    if (static_cast<std::size_t>(len) != in.size()) return false;
  }
  std::uint8_t final_block[16];
  if (EVP_CipherFinal_ex(ctx_, final_block, &len) != 1 || len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, to_int(kTagSize), tag.data()) == 1;
}

bool ChaChaPoly::open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                      std::span<std::uint8_t> out) {
  if (!ctx_ || encrypt_ || out.size() < in.size()) return false;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  std::uint8_t tag_copy[kTagSize];
  std::memcpy(tag_copy, tag.data(), kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, to_int(kTagSize), tag_copy) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), to_int(aad.size())) != 1) return false;
  if (!in.empty()) {
    if (EVP_CipherUpdate(ctx_, out.data(), &len, in.data(), to_int(in.size())) != 1) return false;
    if (static_cast<std::size_t>(len) != in.size()) return false;
  }
  std::uint8_t final_block[16];
  return EVP_CipherFinal_ex(ctx_, final_block, &len) == 1 && len == 0;
}

bool chacha_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                 std::vector<std::uint8_t>& out) {
  ChaChaPoly cipher(key, true);
  if (!cipher.valid()) return false;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + ChaChaPoly::kTagSize);
  std::span<std::uint8_t> dest(out.data() + start, plaintext.size() + ChaChaPoly::kTagSize);
  if (!cipher.seal(nonce, aad, plaintext, dest.first(plaintext.size()),
                   dest.subspan(plaintext.size()).first<ChaChaPoly::kTagSize>())) {
    out.resize(start);
    return false;
  }
  return true;
}

bool chacha_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, util::SecretBytes& out) {
  out.clear();
  if (sealed.size() < ChaChaPoly::kTagSize) return false;
  ChaChaPoly cipher(key, false);
  if (!cipher.valid()) return false;
  const std::size_t n = sealed.size() - ChaChaPoly::kTagSize;
  util::SecretBytes scratch(n);
  if (!cipher.open(nonce, aad, sealed.first(n), sealed.subspan(n).first<ChaChaPoly::kTagSize>(), scratch.span()))
    return false;  // scratch wipes itself
  out = std::move(scratch);
  return true;
}

std::array<std::uint8_t, 12> labelled_nonce(std::string_view label8) {
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data() + 4, label8.data(), std::min<std::size_t>(label8.size(), 8));
  return nonce;
}

}  // namespace ferrowind::crypto

/*
 * Wraps OpenSSL for HKDF, SHA-512, ChaCha20-Poly1305, Ed25519 and X25519 behind spans and owning
 * types. Failures come back as false or nullopt, and an object whose setup failed refuses its
 * later work instead of crashing. chacha_seal and chacha_open build a cipher for a single message
 * and handle the layout of ciphertext followed by tag, while ChaChaPoly itself keeps its key
 * across messages and takes a nonce for each.
 */
#include "crypto/primitives.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <utility>

namespace ferrowind::crypto {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// The EVP cipher calls take lengths as int, so n must fit in one.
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
  // An empty span may hold a null pointer, so it is pointed at a real byte while its length stays
  // 0.
  auto ptr = [](std::span<const std::uint8_t> s) {
    return s.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(s.data());
  };
  // An array, since the constructor takes a non-const pointer; the length 0 passed with it makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The size of out decides how many bytes are derived. HKDF with SHA-512 yields at most 255 * 64
  // = 16320 bytes, and a longer request fails.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// ok_ turns false at the first failed step and stays false, so updates can be chained and only the
// result of finish needs checking.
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
  // A finalised context takes no more data until it is initialised again, so finish comes once,
  // after the last update.
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
  return ok_;
}

// The early returns rely on ctx_ starting out null, which seal and open treat as having no usable
// key.
ChaChaPoly::ChaChaPoly(std::span<const std::uint8_t> key, bool encrypt) : encrypt_(encrypt) {
  if (key.size() != kKeySize) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  // Cipher and key are set here without a nonce, so the key setup is paid once for all messages of
  // this object.
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    // Without this reset the destructor would free the same context a second time.
    ctx_ = nullptr;
  }
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

// The order of steps is fixed: nonce, associated data, plaintext, finalise, and only then can the
// tag be read. The caller must not repeat a nonce under the same key, since two messages would
// then share a keystream.
bool ChaChaPoly::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      std::span<std::uint8_t, kTagSize> tag) {
  if (!ctx_ || !encrypt_ || out.size() < in.size()) return false;
  int len = 0;
  // The null cipher and key keep those from the constructor; the new nonce restarts the state,
  // even after a message that failed halfway.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  // A null output pointer marks the input as associated data: covered by the tag but not written
  // anywhere.
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), to_int(aad.size())) != 1) return false;
  if (!in.empty()) {
    if (EVP_CipherUpdate(ctx_, out.data(), &len, in.data(), to_int(in.size())) != 1) return false;
    if (static_cast<std::size_t>(len) != in.size()) return false;
  }
  std::uint8_t final_block[16];
  // A stream cipher holds no partial block back, so finalising yields 0 bytes; the block only
  // gives the call somewhere to write.
  if (EVP_CipherFinal_ex(ctx_, final_block, &len) != 1 || len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, to_int(kTagSize), tag.data()) == 1;
}

// Plaintext reaches out before the tag has been checked, so on false the caller must discard
// whatever out holds.
bool ChaChaPoly::open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                      std::span<std::uint8_t> out) {
  if (!ctx_ || encrypt_ || out.size() < in.size()) return false;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  // The control call takes a non-const pointer, hence the copy. The expected tag is set before
  // finalising, which is where it is compared.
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
  // The result is appended. With 10 bytes in out and a plaintext of 20, out grows to 46:
  // ciphertext at 10 to 29, tag at 30 to 45. The inputs must not view out, because the resize may
  // move its storage.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + ChaChaPoly::kTagSize);
  std::span<std::uint8_t> dest(out.data() + start, plaintext.size() + ChaChaPoly::kTagSize);
  if (!cipher.seal(nonce, aad, plaintext, dest.first(plaintext.size()),
                   dest.subspan(plaintext.size()).first<ChaChaPoly::kTagSize>())) {
    // A failure gives out back with its earlier content and length.
    out.resize(start);
    return false;
  }
  return true;
}

bool chacha_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, util::SecretBytes& out) {
  out.clear();
  // Exactly 16 bytes is a legal message: n is then 0 and the tag of an empty plaintext is still
  // checked.
  if (sealed.size() < ChaChaPoly::kTagSize) return false;
  ChaChaPoly cipher(key, false);
  if (!cipher.valid()) return false;
  const std::size_t n = sealed.size() - ChaChaPoly::kTagSize;
  // Decrypting into a scratch buffer means out receives plaintext only once the tag has matched.
  util::SecretBytes scratch(n);
  if (!cipher.open(nonce, aad, sealed.first(n), sealed.subspan(n).first<ChaChaPoly::kTagSize>(), scratch.span()))
    return false;  // scratch wipes itself
  out = std::move(scratch);
  return true;
}

// Four zero bytes, then the label in bytes 4 to 11. A shorter label leaves zeros at the end and a
// longer one is cut, so labels that share their first 8 characters give the same nonce.
std::array<std::uint8_t, 12> labelled_nonce(std::string_view label8) {
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data() + 4, label8.data(), std::min<std::size_t>(label8.size(), 8));
  return nonce;
}

}  // namespace ferrowind::crypto

namespace ferrowind::crypto {

namespace {

// One deleter with an overload per OpenSSL type, so that Owned works for each of them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, PkeyFree>;

}  // namespace

std::optional<Ed25519SigningKey> Ed25519SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::nullopt;
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519Public pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  // Ownership passes to the new object only here; on the earlier returns the unique_ptr frees the
  // key.
  return Ed25519SigningKey(key.release(), pub);
}

// Copies share one EVP_PKEY through its reference count, and each destructor gives back one
// reference.
Ed25519SigningKey::Ed25519SigningKey(const Ed25519SigningKey& other) : key_(other.key_), public_(other.public_) {
  if (key_) EVP_PKEY_up_ref(key_);
}

Ed25519SigningKey& Ed25519SigningKey::operator=(const Ed25519SigningKey& other) {
  if (this != &other) {
    if (other.key_) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    public_ = other.public_;
  }
  return *this;
}

// The source is left with a null key, so its sign returns false, though its public key can still
// be read.
Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_(other.public_) {}

Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

Ed25519SigningKey::~Ed25519SigningKey() { EVP_PKEY_free(key_); }

bool Ed25519SigningKey::sign(std::span<const std::uint8_t> message, Ed25519Signature& out) const {
  if (!key_) return false;
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The digest is null because Ed25519 does its own hashing; for the same reason the message goes
  // in whole, in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1) return false;
  std::size_t len = out.size();
  return EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) == 1 && len == out.size();
}

// Tells whether 32 bytes decode to a curve point, by testing that x^2 has a root without computing
// x. The inverse of d y^2 + 1 always exists: -1 is a square mod p and d is not, so d y^2 is never
// -1.
bool ed25519_point_is_valid(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return false;
  // y is the little-endian value without its top bit, which is the sign of x.
  std::array<std::uint8_t, 32> be{};
  // BN_bin2bn reads big-endian, so the bytes are reversed; the sign bit, at the top of key[31],
  // lands at the top of be[0].
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> p(BN_new()), d(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
      w(BN_new()), e(BN_new()), one(BN_new()), tmp(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !one || !tmp) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (BN_set_word(tmp.get(), 19) != 1 || BN_set_bit(p.get(), 255) != 1 || BN_sub(p.get(), p.get(), tmp.get()) != 1)
    return false;
  // The 19 values from p to 2^255 - 1 would be second encodings of 0 to 18, so they are refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  if (BN_set_word(one.get(), 1) != 1 || BN_set_word(tmp.get(), 121666) != 1 ||
      !BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get()) || BN_set_word(tmp.get(), 121665) != 1 ||
      BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) != 1)
    return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1): valid when that is a square, and x = 0 carries no sign.
  if (BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) != 1 ||
      !BN_mod_inverse(tmp.get(), v.get(), p.get(), ctx.get()) ||
      BN_mod_mul(w.get(), u.get(), tmp.get(), p.get(), ctx.get()) != 1)
    return false;
  // For y = 1, y^2 - 1 is 0 and so x is 0: the encoding is valid with the sign bit clear and
  // refused with it set.
  if (BN_is_zero(w.get())) return !x_sign;
  // Euler's criterion: w^((p-1)/2) is 1 exactly for squares.
  if (BN_sub(e.get(), p.get(), one.get()) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(tmp.get(), w.get(), e.get(), p.get(), ctx.get()) != 1)
    return false;
  return BN_is_one(tmp.get());
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The call gives 0 for a mismatch and may give a negative value for other errors, so only 1
  // counts as success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Any 32 bytes serve as a secret, since X25519 fixes the required bits of the scalar itself.
bool x25519_public_key(std::span<const std::uint8_t, 32> secret, X25519Key& out) {
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return false;
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size();
}

// Each side passes its own secret and the other's public key, and both arrive at the same 32
// bytes.
bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
                   std::span<std::uint8_t, 32> out) {
  Owned<EVP_PKEY> own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Owned<EVP_PKEY> other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return false;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1)
    return false;
  // Goes in as the room in out and comes back as the number of bytes written.
  std::size_t len = out.size();
  // The library refuses a peer key of low order here (the result would be all zeros).
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

}  // namespace ferrowind::crypto

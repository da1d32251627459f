/*
 * Wraps OpenSSL primitives for random data, hashing, key derivation and comparison. No state is
 * kept between calls, and failures that are checked come back as false, an empty vector or an
 * empty optional.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace ferrowind::util {

bool random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::vector<std::uint8_t> random_vector(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  // Emptying the vector is the failure signal, so a caller that asked for a nonzero size must
  // check for an empty result.
  if (!random_bytes(v)) v.clear();
  return v;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::optional<std::array<std::uint8_t, 32>> ed25519_public_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 32> pub{};
  // In: the buffer's capacity. Out: the bytes written, which must be exactly 32.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ferrowind::util

/*
 * Checks the hash, key derivation, random bytes and comparison helpers, using published vectors
 * where the result is fixed and properties where it is not.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace ferrowind::util {
namespace {

// For valid hex only, as the result is dereferenced unchecked.
std::vector<std::uint8_t> bytes(std::string_view hex) { return *hex_decode(hex); }

TEST(Crypto, Sha256AndEd25519PublicKey) {
  const std::string abc = "abc";
  auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(hex_encode(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 8032 section 7.1, test 1.
  auto pub = ed25519_public_from_seed(bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex_encode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A seed of the wrong length gives no key.
  EXPECT_FALSE(ed25519_public_from_seed(bytes("00")));
}

TEST(Crypto, RandomBytesAndConstantTimeEqual) {
  auto a = random_vector(32), b = random_vector(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // Differing lengths compare unequal, even when the shorter span is a prefix of the other.
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(31)));
}

}  // namespace
}  // namespace ferrowind::util

/*
 * Holds the X25519, Ed25519 and HKDF-SHA-512 wrappers to fixed hex vectors, so that a change in
 * byte order or encoding shows up as a differing string. Inputs are decoded from hex, passed to
 * the primitive, and its output is encoded again for the comparison. Refused input is covered too:
 * the calls report it with false or an empty optional. The tests share no state, only the helper
 * that makes fixed-size arrays.
 */
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::hex;

// A wrong length is recorded as a failure but does not stop the test. The copy is bounded by the
// shorter of the two sizes, so 31 bytes given for N = 32 would leave the last array byte zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const Bytes& b) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

TEST(X25519, Rfc7748Section6_1) {
  const auto alice = arr<32>(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = arr<32>(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  X25519Key alice_pub{}, bob_pub{};
  ASSERT_TRUE(x25519_public_key(alice, alice_pub));
  ASSERT_TRUE(x25519_public_key(bob, bob_pub));
  EXPECT_EQ(util::hex_encode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(util::hex_encode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<std::uint8_t, 32> k1{}, k2{};
  ASSERT_TRUE(x25519_shared(alice, bob_pub, k1));
  ASSERT_TRUE(x25519_shared(bob, alice_pub, k2));
  EXPECT_EQ(util::hex_encode(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Equality alone would also hold if both directions made the same mistake, which is why k1 is
  // compared with a fixed value first.
  EXPECT_EQ(k1, k2);
}

TEST(X25519, LowOrderPeerKeysFail) {
  const auto secret = arr<32>(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  // With a low-order peer key the shared secret no longer depends on the local secret, so the call
  // has to fail and not hand out a key.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* key : low_order) {
    SCOPED_TRACE(key);
    std::array<std::uint8_t, 32> out{};
    EXPECT_FALSE(x25519_shared(secret, arr<32>(hex(key)), out));
  }
}

TEST(Ed25519, Rfc8032Test1) {
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = Ed25519SigningKey::from_seed(seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(util::hex_encode(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Ed25519Signature sig{};
  // Ed25519 signing is deterministic: one seed and one message, here the empty one, give exactly
  // one signature, so it can be compared as text.
  ASSERT_TRUE(key->sign({}, sig));
  EXPECT_EQ(util::hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
            "f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key->public_key(), {}, sig));
  const Bytes one{0x01};
  EXPECT_FALSE(ed25519_verify(key->public_key(), one, sig));
  // Flips the lowest bit of the first byte; the same XOR further down restores the signature for
  // the comparison with the copy's.
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(key->public_key(), {}, sig));

  // Copies share the key and sign alike.
  const Ed25519SigningKey copy = *key;
  Ed25519Signature again{};
  ASSERT_TRUE(copy.sign({}, again));
  sig[0] ^= 1;
  EXPECT_EQ(again, sig);
  EXPECT_FALSE(Ed25519SigningKey::from_seed(Bytes(31, 1)).has_value());
}

TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* key;
    bool valid;
    const char* why;
  };
  // The 32 bytes hold y in little-endian order, with the sign of x in the top bit of the last
  // byte. At y = 1 the only x is 0, which has no negative form, so setting that bit makes the
  // encoding invalid. The field prime is 2^255 - 19, hence ed ff ... 7f is p itself and not a
  // reduced y.
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "RFC 8032 test 1"},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "neutral element"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign bit"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "no square root for x"},
      {"0300000000000000000000000000000000000000000000000000000000000080", true, "y = 3, negative x"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y above p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ed25519_point_is_valid(hex(c.key)), c.valid);
  }
  EXPECT_FALSE(ed25519_point_is_valid(Bytes(31, 0)));
}

TEST(Hkdf, Rfc5869StyleWithSha512AgreesWithKnownOutput) {
  // RFC 5869 test case 1 inputs under SHA-512 (output checked with Python's cryptography).
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // The size of the output buffer sets how much is derived. 42 bytes fit into one 64-byte SHA-512
  // block, so a single expand round is enough.
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha512(ikm, salt, info, okm));
  EXPECT_EQ(util::hex_encode(okm),
            "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb");
}

}  // namespace
}  // namespace ferrowind::crypto

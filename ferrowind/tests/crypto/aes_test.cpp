/*
 * Checks AES-128 in counter mode and in CBC decryption against the published NIST vectors, then at
 * the edges. Both ciphers work in place on the caller's bytes but differ in state: the counter
 * cipher carries its keystream from call to call, while the CBC decryptor begins again from its IV
 * each time. The tests rely on that difference when they reuse an object or make a new one.
 */
#include "crypto/aes.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::hex;

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kCounter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
// Four blocks of 16 bytes, shared by the CTR and CBC vectors.
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");
const Bytes kCipher = hex(
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1"
    "792170a0f3009cee");

TEST(AesCtr, NistSp800_38aF51) {
  auto cipher = AesCtrCipher::create(kKey, kCounter);
  ASSERT_TRUE(cipher.has_value());
  Bytes data = kPlain;
  aes_ctr_apply(*cipher, data);
  EXPECT_EQ(data, kCipher);

  // Counter mode undoes itself by the same operation, but the first cipher has already moved on by
  // 64 bytes, so a fresh one is needed.
  auto back = AesCtrCipher::create(kKey, kCounter);
  aes_ctr_apply(*back, data);
  EXPECT_EQ(data, kPlain);
}

TEST(AesCtr, PiecesContinueTheKeystream) {
  // Each list adds up to 64. 5, 20 and 39 break inside blocks, so unused keystream bytes must be
  // kept, and a piece of 0 must use none up.
  for (std::vector<std::size_t> pieces : {std::vector<std::size_t>{5, 20, 39}, {16, 16, 32}, {0, 1, 63}, {64}}) {
    auto cipher = AesCtrCipher::create(kKey, kCounter);
    Bytes data = kPlain;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      aes_ctr_apply(*cipher, std::span(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(data, kCipher);
  }
}

TEST(AesCtr, CounterWrapsFromAllOnes) {
  // The block after FF..FF is encrypted under counter 00..00: the same keystream that a
  // cipher started at zero gives first.
  auto wrapping = AesCtrCipher::create(kKey, Bytes(16, 0xff));
  auto from_zero = AesCtrCipher::create(kKey, Bytes(16, 0x00));
  // Encrypting zeros exposes the keystream itself.
  Bytes a(32, 0), b(16, 0);
  aes_ctr_apply(*wrapping, a);
  aes_ctr_apply(*from_zero, b);
  EXPECT_EQ(Bytes(a.begin() + 16, a.end()), b);
}

TEST(AesCtr, RefusesWrongSizes) {
  EXPECT_FALSE(AesCtrCipher::create(Bytes(15), kCounter).has_value());
  EXPECT_FALSE(AesCtrCipher::create(kKey, Bytes(17)).has_value());
}

const Bytes kCbcIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcCipher = hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
    "120eca307586e1a7");

TEST(AesCbc, NistSp800_38aF22) {
  auto cbc = AesCbcDecryptor::create(kKey, kCbcIv);
  ASSERT_TRUE(cbc.has_value());
  Bytes data = kCbcCipher;
  ASSERT_TRUE(cbc->decrypt_blocks(data));
  EXPECT_EQ(data, kPlain);
  // Every call starts a new chain from the same IV.
  data = kCbcCipher;
  ASSERT_TRUE(cbc->decrypt_blocks(data));
  EXPECT_EQ(data, kPlain);
}

TEST(AesCbc, OnlyWholeBlocksAreDecrypted) {
  auto cbc = AesCbcDecryptor::create(kKey, kCbcIv);
  const Bytes tail = hex("0102030405060708090a0b0c0d0e0f");
  for (std::size_t blocks : {0u, 1u, 2u, 4u}) {
    Bytes data(kCbcCipher.begin(), kCbcCipher.begin() + 16 * blocks);
    // The tail is 7 or 15 bytes, always short of a block, and must come back unchanged while the
    // call still succeeds. With no whole block the data is the tail alone.
    data.insert(data.end(), tail.begin(), tail.begin() + (blocks == 4 ? 15 : 7));
    ASSERT_TRUE(cbc->decrypt_blocks(data));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16 * blocks), Bytes(kPlain.begin(), kPlain.begin() + 16 * blocks));
    EXPECT_EQ(Bytes(data.begin() + 16 * blocks, data.end()),
              Bytes(tail.begin(), tail.begin() + (blocks == 4 ? 15 : 7)));
  }
  // A move has to carry key and IV along, so the new object decrypts as the old one did.
  auto moved = std::move(*cbc);
  Bytes data = kCbcCipher;
  ASSERT_TRUE(moved.decrypt_blocks(data));
  EXPECT_EQ(data, kPlain);
}

TEST(AesCbc, RefusesWrongSizes) {
  EXPECT_FALSE(AesCbcDecryptor::create(Bytes(15), kCbcIv).has_value());
  EXPECT_FALSE(AesCbcDecryptor::create(kKey, Bytes(17)).has_value());
}

}  // namespace
}  // namespace ferrowind::crypto

/*
 * Runs the receiver side of the legacy pair-verify handshake against a Python peer that plays the
 * sender. The peer's 68-byte request feeds start, sign then completes a 96-byte answer, and the
 * peer turns that answer into a 68-byte finish for verify. One state object is passed through
 * these calls and carries the keys and the phase, so order matters: sign and verify both fail
 * before a start. The remaining tests feed the same calls hand-made keys and need no peer.
 */
#include "crypto/pairing.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/bytes.hpp"
#include "support/python_peer.hpp"
#include "util/crypto.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::hex;

const std::string kSenderEphemeral = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kSenderSeed = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

// Without a newline, find returns npos and substr keeps the whole text. Missing peer output
// becomes an empty string.
std::string first_line(const std::optional<std::string>& text) {
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

LegacyPairVerify fresh_state() {
  // The fixed seed gives every state the same signing key, so two states differ only in what the
  // handshake adds.
  auto key = Ed25519SigningKey::from_seed(Bytes(32, 0x33));
  return LegacyPairVerify(std::move(*key));
}

// The first request as the sender sends it, and the receiver's 96-byte answer.
Bytes exchange(LegacyPairVerify& state, const std::string& ephemeral = kSenderEphemeral) {
  const Bytes request = hex(
      first_line(test::run_python_peer("pairing_peer.py", {"legacy-m1", ephemeral, kSenderSeed})));
  EXPECT_EQ(request.size(), 68u);
  // The first 4 of the 68 bytes are skipped; bytes 4 to 35 are the ephemeral key and 36 to 67 the
  // signing key.
  EXPECT_TRUE(
      legacy_pair_start(state, std::span(request).subspan<4, 32>(), std::span(request).subspan<36, 32>()).has_value());
  auto sig = legacy_pair_sign(state);
  EXPECT_TRUE(sig.has_value());
  // Read only after the start, because each start replaces the ephemeral key. The 32 key bytes
  // come first, then the 64 signature bytes, which makes 96.
  Bytes answer(state.ephemeral_public.begin(), state.ephemeral_public.end());
  answer.insert(answer.end(), sig->begin(), sig->end());
  return answer;
}

// Plays the sender's second step and returns nullopt when the peer run fails, as when it refuses
// the signature. The ephemeral value must be the one given to exchange, or the two sides derive
// different secrets.
std::optional<Bytes> sender_finish(const LegacyPairVerify& state, const Bytes& answer, bool broken = false,
                                   const std::string& ephemeral = kSenderEphemeral) {
  std::vector<std::string> args{"legacy-m2", ephemeral, kSenderSeed, util::hex_encode(state.signing_key.public_key()),
                                util::hex_encode(answer)};
  if (broken) args.push_back("skip");
  auto out = test::run_python_peer("pairing_peer.py", args);
  if (!out) return std::nullopt;
  return hex(first_line(out));
}

TEST(LegacyPairVerify, ExchangeWithIndependentSender) {
  LegacyPairVerify state = fresh_state();
  const Bytes answer = exchange(state);
  ASSERT_EQ(answer.size(), 96u);
  EXPECT_EQ(state.phase, LegacyPairPhase::Handshake);
  // The sender checks the receiver's signature and answers with its own.
  auto finish = sender_finish(state, answer);
  ASSERT_TRUE(finish.has_value()) << "the sender refused the receiver's signature";
  ASSERT_EQ(finish->size(), 68u);
  ASSERT_TRUE(legacy_pair_verify(state, std::span(*finish).subspan<4, 64>()).has_value());
  EXPECT_EQ(state.phase, LegacyPairPhase::Finished);

  // Finished: a new first request is refused, and so is a repeated finish.
  const Bytes again = hex(
      first_line(test::run_python_peer("pairing_peer.py", {"legacy-m1", kSenderEphemeral, kSenderSeed})));
  // The request has the same form as the one accepted earlier, so the refusal comes from the phase
  // alone.
  auto start = legacy_pair_start(state, std::span(again).subspan<4, 32>(), std::span(again).subspan<36, 32>());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().to_string(), "crypto error: pairing handshake failed: already finished");
  auto verify = legacy_pair_verify(state, std::span(*finish).subspan<4, 64>());
  ASSERT_FALSE(verify.has_value());
  EXPECT_EQ(verify.error().to_string(), "crypto error: pairing handshake failed: not in handshake state");
}

TEST(LegacyPairVerify, RefusesWrongKeystreamAndStaleExchanges) {
  // A sender that starts its keystream at byte 0.
  LegacyPairVerify state = fresh_state();
  const Bytes answer = exchange(state);
  auto broken = sender_finish(state, answer, true);
  ASSERT_TRUE(broken.has_value());
  auto verify = legacy_pair_verify(state, std::span(*broken).subspan<4, 64>());
  ASSERT_FALSE(verify.has_value());
  EXPECT_EQ(verify.error().to_string(), "crypto error: pairing verification failed");
  // A failed verification does not end the handshake, so a later correct finish can still succeed.
  EXPECT_EQ(state.phase, LegacyPairPhase::Handshake);

  // A repeated first request restarts with a new key: only the new exchange verifies.
  LegacyPairVerify restarted = fresh_state();
  const Bytes first = exchange(restarted);
  const Bytes second = exchange(restarted);
  // Both requests use the same sender ephemeral, so a difference in the first 32 bytes can only
  // come from the receiver's key.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
  auto stale = sender_finish(restarted, first);
  ASSERT_TRUE(stale.has_value());
  // The peer accepted the first answer, but the state now holds the keys of the second start, so
  // this finish no longer matches. The failure leaves the state usable for the current finish
  // below.
  EXPECT_FALSE(legacy_pair_verify(restarted, std::span(*stale).subspan<4, 64>()).has_value());
  auto current = sender_finish(restarted, second);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(legacy_pair_verify(restarted, std::span(*current).subspan<4, 64>()).has_value());
}

TEST(LegacyPairVerify, StepsOutOfOrderAndBadKeys) {
  LegacyPairVerify state = fresh_state();
  std::array<std::uint8_t, 64> sig{};
  // The phase is checked before the signature, so the error names the state and not a failed
  // verification.
  auto verify = legacy_pair_verify(state, sig);
  ASSERT_FALSE(verify.has_value());
  EXPECT_EQ(verify.error().to_string(), "crypto error: pairing handshake failed: not in handshake state");
  EXPECT_FALSE(legacy_pair_sign(state).has_value());

  // A low-order ephemeral key fails the start and leaves the state as it was.
  std::array<std::uint8_t, 32> low_order{};
  std::array<std::uint8_t, 32> signing{};
  EXPECT_FALSE(legacy_pair_start(state, low_order, signing).has_value());
  EXPECT_EQ(state.phase, LegacyPairPhase::Initial);

  // A sender key off the curve never verifies.
  std::array<std::uint8_t, 32> ephemeral{};
  ephemeral.fill(9);
  signing[0] = 2;
  // Start accepts this signing key; the bad point only shows in verify, with the same error as a
  // wrong signature.
  ASSERT_TRUE(legacy_pair_start(state, ephemeral, signing).has_value());
  auto refused = legacy_pair_verify(state, sig);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "crypto error: pairing verification failed");
}

TEST(LegacyPairVerify, DerivedKeyLengths) {
  LegacyPairVerify state = fresh_state();
  // Setting the secret directly lets the derivation run without a handshake.
  state.shared_secret.assign(Bytes(32, 1));
  auto whole = legacy_derive_key(state, "Pair-Verify-AES-Key", 64);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 64u);
  auto part = legacy_derive_key(state, "Pair-Verify-AES-Key", 16);
  // A shorter key is a prefix of the longer one: these 16 bytes equal bytes 0 to 15 of the 64.
  EXPECT_TRUE(std::equal(part->span().begin(), part->span().end(), whole->span().begin()));
  // 64 is the longest length allowed, so 65 is the first to be refused; it is not cut down to fit.
  auto too_long = legacy_derive_key(state, "Pair-Verify-AES-Key", 65);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "crypto error: pairing handshake failed: key_len > 64");
}

}  // namespace
}  // namespace ferrowind::crypto

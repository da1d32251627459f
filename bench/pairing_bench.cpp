// Server-side cost of pairing per exchange, beside the library's own 3072-bit modular
// exponentiation, which bounds what SRP can cost.
// Peer of pair-setup M1 to M4: four constant-time exponentiations modulo the group prime at
// SRP's exponent sizes (two of 256 bits, b; two of 512, the hashes x and u), what a server
// that computes the verifier for each session cannot go below; the receiver keeps its salt,
// verifier and the verifier's powers per password as SRP servers keep their users' records.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/pairing_homekit.hpp"
#include "crypto/pairing_store.hpp"
#include "crypto/srp.hpp"
#include "crypto/tlv8.hpp"

namespace fc = ferrowind::crypto;

namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kPin = "3141";
const std::array<std::uint8_t, 16> kSalt = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes kSecretB(32, 0xb7);

// A controller's M3 for the session that kSalt and kSecretB make.
Bytes controller_m3() {
  auto session = fc::new_srp_session_with(fc::as_bytes(kPin), true, kSalt, kSecretB);
  require(session.has_value(), "srp session");
  fc::BigNum a = fc::bn_from_bytes(Bytes(32, 0xa3));
  fc::BigNum public_a = fc::srp_mod_exp(session->g.get(), a.get(), session->n.get(), true);
  fc::BigNum k = fc::srp_hash_padded_pair(session->n.get(), session->g.get());
  fc::BigNum u = fc::srp_hash_padded_pair(public_a.get(), session->public_b.get());
  fc::BigNum x = fc::srp_compute_x(kSalt, fc::kSrpUser, fc::as_bytes(kPin));
  // Client premaster: (B - k·g^x)^(a + u·x) mod N.
  BN_CTX* ctx = BN_CTX_new();
  fc::BigNum gx = fc::srp_mod_exp(session->g.get(), x.get(), session->n.get(), true);
  fc::BigNum base(BN_new()), exp(BN_new()), s(BN_new());
  BN_mod_mul(base.get(), k.get(), gx.get(), session->n.get(), ctx);
  BN_mod_sub(base.get(), session->public_b.get(), base.get(), session->n.get(), ctx);
  BN_mul(exp.get(), u.get(), x.get(), ctx);
  BN_add(exp.get(), exp.get(), a.get());
  BN_mod_exp(s.get(), base.get(), exp.get(), session->n.get(), ctx);
  BN_CTX_free(ctx);
  const auto key = fc::sha512_digest(fc::srp_to_bytes(s.get()));
  const auto proof = fc::srp_client_proof(session->n.get(), session->g.get(), fc::kSrpUser, kSalt, public_a.get(),
                                          session->public_b.get(), key);
  fc::Tlv8 m3;
  fc::tlv_add(m3, fc::TlvType::State, 3);
  fc::tlv_add(m3, fc::TlvType::PublicKey, fc::srp_to_bytes(public_a.get()));
  fc::tlv_add(m3, fc::TlvType::Proof, proof);
  return fc::tlv_encode(m3);
}

void BM_PairSetupM1ToM4(benchmark::State& state) {
  fc::Tlv8 m1;
  fc::tlv_add(m1, fc::TlvType::State, 1);
  fc::tlv_add(m1, fc::TlvType::Method, 0);
  const Bytes m1_body = fc::tlv_encode(m1);
  const Bytes m3_body = controller_m3();
  // Made once, as the server makes it at its first pair-setup.
  const auto record = fc::new_srp_password_record(fc::as_bytes(kPin), kSalt);
  require(record.has_value(), "password record");
  for (auto _ : state) {
    auto session = fc::new_srp_session_from(*record, true, kSecretB);
    require(session && fc::check_setup_m1(*session, m1_body).has_value(), "M1");
    benchmark::DoNotOptimize(fc::build_setup_m2(*session));
    auto verified = fc::process_setup_m3(*session, m3_body);
    require(verified && *verified, "M3");
    benchmark::DoNotOptimize(fc::build_setup_m4(*session));
  }
}
BENCHMARK(BM_PairSetupM1ToM4)->Unit(benchmark::kMillisecond);

void BM_PairVerifyM1ToM4(benchmark::State& state) {
  const std::string receiver_id = "AA:BB:CC:DD:EE:FF";
  const Bytes identity_seed(32, 0x42);
  const std::array<std::uint8_t, 32> receiver_ephemeral{9, 8, 7};
  const std::array<std::uint8_t, 32> controller_secret{1, 2, 3};
  auto controller_key = fc::Ed25519SigningKey::from_seed(Bytes(32, 0x11));
  fc::MemoryPairingStore store;
  store.insert("controller", controller_key->public_key());

  fc::X25519Key controller_public{};
  require(fc::x25519_public_key(controller_secret, controller_public), "x25519");
  fc::Tlv8 m1;
  fc::tlv_add(m1, fc::TlvType::State, 1);
  fc::tlv_add(m1, fc::TlvType::PublicKey, controller_public);
  const Bytes m1_body = fc::tlv_encode(m1);

  // With both ephemeral keys fixed the whole exchange repeats, so M3 is built once.
  auto session = fc::new_verify_session_with(receiver_id, identity_seed, receiver_ephemeral);
  require(session && fc::process_verify_m1(*session, m1_body).has_value(), "verify M1");
  Bytes key(32);
  require(fc::hkdf_sha512(session->shared_secret.span(), fc::as_bytes("Pair-Verify-Encrypt-Salt"),
                          fc::as_bytes("Pair-Verify-Encrypt-Info"), key),
          "hkdf");
  const std::string id = "controller";
  Bytes message;
  message.reserve(controller_public.size() + id.size() + session->ephemeral_public.size());
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(controller_public), fc::as_bytes(id),
                                             std::span<const std::uint8_t>(session->ephemeral_public)})
    message.insert(message.end(), part.begin(), part.end());
  fc::Ed25519Signature signature{};
  require(controller_key->sign(message, signature), "sign");
  fc::Tlv8 sub;
  fc::tlv_add(sub, fc::TlvType::Identifier, fc::as_bytes(id));
  fc::tlv_add(sub, fc::TlvType::Signature, signature);
  auto sealed = fc::encrypt_sub_tlv(key, fc::labelled_nonce("PV-Msg03"), fc::tlv_encode(sub));
  fc::Tlv8 m3;
  fc::tlv_add(m3, fc::TlvType::State, 3);
  fc::tlv_add(m3, fc::TlvType::EncryptedData, *sealed);
  const Bytes m3_body = fc::tlv_encode(m3);

  for (auto _ : state) {
    auto s = fc::new_verify_session_with(receiver_id, identity_seed, receiver_ephemeral);
    require(s.has_value(), "session");
    auto m2 = fc::process_verify_m1(*s, m1_body);
    require(m2.has_value(), "M1");
    benchmark::DoNotOptimize(m2->data());
    auto m4 = fc::process_verify_m3(*s, m3_body, store);
    require(m4.has_value(), "M3");
  }
}
BENCHMARK(BM_PairVerifyM1ToM4)->Unit(benchmark::kMicrosecond);

// One BN_mod_exp modulo the 3072-bit group prime, with an exponent of the given bits, on the
// constant-time path that SRP's secret exponents take.
void BM_OpenSslModExp3072(benchmark::State& state) {
  fc::BigNum n = fc::srp_group_prime();
  fc::BigNum base(BN_new()), exp(BN_new()), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  require(BN_rand_range(base.get(), n.get()) == 1, "base");
  require(BN_rand(exp.get(), static_cast<int>(state.range(0)), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "exp");
  BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
  for (auto _ : state) require(BN_mod_exp(r.get(), base.get(), exp.get(), n.get(), ctx) == 1, "mod exp");
  BN_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslModExp3072)->Arg(256)->Arg(512)->Arg(3072)->Unit(benchmark::kMillisecond);

// The pair-setup peer: one constant-time exponentiation of each secret size SRP uses, twice.
void BM_FourModExpAtSrpSizes(benchmark::State& state) {
  fc::BigNum n = fc::srp_group_prime();
  BN_CTX* ctx = BN_CTX_new();
  fc::BigNum base(BN_new()), r(BN_new());
  require(BN_rand_range(base.get(), n.get()) == 1, "base");
  std::vector<fc::BigNum> exps;
  for (int bits : {256, 256, 512, 512}) {
    fc::BigNum e(BN_new());
    require(BN_rand(e.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "exp");
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    exps.push_back(std::move(e));
  }
  for (auto _ : state)
    for (const auto& e : exps) require(BN_mod_exp(r.get(), base.get(), e.get(), n.get(), ctx) == 1, "mod exp");
  BN_CTX_free(ctx);
}
BENCHMARK(BM_FourModExpAtSrpSizes)->Unit(benchmark::kMillisecond);

}  // namespace

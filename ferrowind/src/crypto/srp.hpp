#pragma once

// SRP-6a arithmetic over the 3072-bit group with SHA-512 and the byte forms that enter every
// hash: the minimal big-endian form (zero as one 00 byte) and PAD, the form left-padded to
// the 384 bytes of the group.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/primitives.hpp"

struct bignum_st;

namespace ferrowind::crypto {

struct BigNumFree {
  void operator()(bignum_st* n) const;  // clears before freeing: several values are secret
};
using BigNum = std::unique_ptr<bignum_st, BigNumFree>;

inline constexpr std::size_t kSrpGroupBytes = 384;

// How A, B and S enter the proofs and K: HomeKit controllers hash their PAD forms, other
// senders their minimal forms. The two agree unless one of the numbers has a leading zero byte.
enum class SrpForm { Minimal, Padded };
inline constexpr unsigned kSrpGenerator = 5;
inline constexpr std::string_view kSrpUser = "Pair-Setup";

// Every function answers a null BigNum when the library fails (out of memory).
BigNum srp_group_prime();
BigNum bn_from_bytes(std::span<const std::uint8_t> big_endian);  // empty reads as 0
BigNum bn_from_word(unsigned long value);
bool bn_is_zero(const bignum_st* n);
int bn_compare(const bignum_st* a, const bignum_st* b);
// Length of the minimal form without its leading zero bytes (0 for zero).
std::size_t bn_byte_length(const bignum_st* n);

std::vector<std::uint8_t> srp_to_bytes(const bignum_st* n);
// Already 384 bytes or longer: unchanged.
std::vector<std::uint8_t> srp_pad(const bignum_st* n);
Sha512Digest sha512_digest(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> srp_form_bytes(const bignum_st* n, SrpForm form);
// The integer read from H(PAD(a) | PAD(b)).
BigNum srp_hash_padded_pair(const bignum_st* a, const bignum_st* b);

// x = H(salt | H(user | ":" | password)), salt exactly as sent.
BigNum srp_compute_x(std::span<const std::uint8_t> salt, std::string_view user, std::span<const std::uint8_t> password);
// r = base^exp mod m; a secret exponent takes the constant-time path.
BigNum srp_mod_exp(const bignum_st* base, const bignum_st* exp, const bignum_st* m, bool secret_exponent);
// Powers of one base modulo the group prime, computed once so that raising it to a public
// exponent of up to kMaxBits bits costs about a quarter of an exponentiation: base^(2^(5i)) for
// every five-bit digit, combined by Yao's method (one multiplication per digit and one per
// digit value). Its time follows the exponent's digits, so it is only for public exponents
// (SRP's u). The powers are as secret as the base and are cleared when freed.
class SrpFixedBase {
 public:
  static constexpr int kMaxBits = 512;
  // None for another modulus or when the library fails.
  static std::shared_ptr<const SrpFixedBase> make(const bignum_st* base, const bignum_st* n);
  // base^exp mod N; longer exponents take a plain exponentiation. Null when the library fails.
  BigNum pow(const bignum_st* exp) const;

 private:
  SrpFixedBase() = default;
  BigNum base_;
  BigNum n_;
  std::vector<BigNum> powers_;  // in Montgomery form
};

// B = (k·v mod N + g^b mod N) mod N.
BigNum srp_public_b(const bignum_st* n, const bignum_st* g, const bignum_st* k, const bignum_st* v, const bignum_st* b);
// S = ((A · (v^u mod N)) mod N)^b mod N.
BigNum srp_server_premaster(const bignum_st* n, const bignum_st* a, const bignum_st* v, const bignum_st* u,
                            const bignum_st* b);
// The same with v^u from v's kept powers.
BigNum srp_server_premaster(const bignum_st* n, const bignum_st* a, const SrpFixedBase& v, const bignum_st* u,
                            const bignum_st* b);
// A mod N == 0 (also for an empty A); true on library failure so that such an A is refused.
bool srp_public_is_degenerate(const bignum_st* a, const bignum_st* n);
// K = H(S), S in the given form.
Sha512Digest srp_session_key(const bignum_st* s, SrpForm form = SrpForm::Minimal);
// M = H((H(N) xor H(g)) | H(user) | salt | A | B | K), N and g in minimal form, A and B in
// the given form.
Sha512Digest srp_client_proof(const bignum_st* n, const bignum_st* g, std::string_view user,
                              std::span<const std::uint8_t> salt, const bignum_st* a, const bignum_st* b,
                              std::span<const std::uint8_t> session_key, SrpForm form = SrpForm::Minimal);
// H(A | M | K), A in the given form.
Sha512Digest srp_server_proof(const bignum_st* a, std::span<const std::uint8_t> client_proof,
                              std::span<const std::uint8_t> session_key, SrpForm form = SrpForm::Minimal);

}  // namespace ferrowind::crypto

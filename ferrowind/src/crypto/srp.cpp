/*
 * SRP-6a arithmetic for the side that holds the verifier, built on OpenSSL big numbers. A login
 * runs from srp_public_b, which makes B, through srp_server_premaster, which joins the sender's A
 * with v, u and b into S, to srp_session_key, which hashes S into K; both proofs then hash K.
 * srp_public_is_degenerate belongs before the premaster. Exponentiations share one Montgomery
 * context for the group prime, built on first use, and SrpFixedBase adds a table of powers for a
 * verifier that is used repeatedly. Numbers are handed back as owning BigNum values, null on
 * failure.
 */
#include "crypto/srp.hpp"

#include <openssl/bn.h>

#include <array>

namespace ferrowind::crypto {

namespace {

// RFC 5054 appendix A, the 3072-bit group (the RFC 3526 MODP prime).
constexpr const char* kGroupPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

BigNum fresh() { return BigNum(BN_new()); }

struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};

// The group prime's Montgomery form, made once: every exponentiation modulo N would otherwise
// make it again. Only read after it is made.
struct GroupMont {
  // Kept beside the context so that group_mont can tell whether a caller's modulus is this prime.
  BigNum n;
  std::unique_ptr<BN_MONT_CTX, MontFree> mont;
};

// Answers the shared context when m equals the group prime, else null. The static is built once,
// under the language's own initialisation lock, so a failed build stays failed for the whole
// process. srp_mod_exp treats null as a cue for the plain exponentiation, while SrpFixedBase gives
// up. The static owns the context: callers must not free it.
BN_MONT_CTX* group_mont(const BIGNUM* m) {
  static const GroupMont group = [] {
    GroupMont g{srp_group_prime(), std::unique_ptr<BN_MONT_CTX, MontFree>(BN_MONT_CTX_new())};
    BnCtx ctx(BN_CTX_new());
    // An empty mont marks the failure. The test below looks at it before comparing with n, which
    // may itself be null then.
    if (!g.n || !g.mont || !ctx || BN_MONT_CTX_set(g.mont.get(), g.n.get(), ctx.get()) != 1) g.mont.reset();
    return g;
  }();
  if (!group.mont || BN_cmp(m, group.n.get()) != 0) return nullptr;
  return group.mont.get();
}

}  // namespace

void BigNumFree::operator()(bignum_st* n) const { BN_clear_free(n); }

// BN_hex2bn allocates the number because n starts null, and the BigNum takes ownership. Every call
// parses the 768 hex digits (384 bytes) anew.
BigNum srp_group_prime() {
  BIGNUM* n = nullptr;
  if (BN_hex2bn(&n, kGroupPrimeHex) == 0) return nullptr;
  return BigNum(n);
}

// Leading zero bytes do not survive the trip through a number: 00 05 comes back from srp_to_bytes
// as 05. Where the width matters, srp_pad has to restore it.
BigNum bn_from_bytes(std::span<const std::uint8_t> big_endian) {
  return BigNum(
      BN_bin2bn(big_endian.empty() ? nullptr : big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

BigNum bn_from_word(unsigned long value) {
  BigNum n = fresh();
  if (n && BN_set_word(n.get(), value) != 1) return nullptr;
  return n;
}

bool bn_is_zero(const bignum_st* n) { return BN_is_zero(n) == 1; }

int bn_compare(const bignum_st* a, const bignum_st* b) { return BN_cmp(a, b); }

std::size_t bn_byte_length(const bignum_st* n) { return static_cast<std::size_t>(BN_num_bytes(n)); }

std::vector<std::uint8_t> srp_to_bytes(const bignum_st* n) {
  // BN_bn2bin writes nothing for zero; the minimal form of zero is one 00 byte.
  const int size = BN_num_bytes(n);
  if (size == 0) return {0};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  BN_bn2bin(n, out.data());
  return out;
}

std::vector<std::uint8_t> srp_pad(const bignum_st* n) {
  auto bytes = srp_to_bytes(n);
  if (bytes.size() >= kSrpGroupBytes) return bytes;
  // The zeros go in front, so the value is unchanged: 5 becomes 383 zero bytes and one 05.
  std::vector<std::uint8_t> out(kSrpGroupBytes - bytes.size(), 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<std::uint8_t> srp_form_bytes(const bignum_st* n, SrpForm form) {
  return form == SrpForm::Padded ? srp_pad(n) : srp_to_bytes(n);
}

Sha512Digest sha512_digest(std::span<const std::uint8_t> data) {
  Sha512Digest d{};
  Sha512 h;
  if (!h.update(data).finish(d)) d.fill(0);
  return d;
}

// The 64 digest bytes give a number of at most 512 bits, exactly SrpFixedBase::kMaxBits, so as an
// exponent it stays on the table path of pow.
BigNum srp_hash_padded_pair(const bignum_st* a, const bignum_st* b) {
  Sha512Digest d{};
  Sha512 h;
  if (!h.update(srp_pad(a)).update(srp_pad(b)).finish(d)) return nullptr;
  return bn_from_bytes(d);
}

BigNum srp_compute_x(std::span<const std::uint8_t> salt, std::string_view user,
                     std::span<const std::uint8_t> password) {
  Sha512Digest inner{};
  Sha512 h1;
  if (!h1.update(user).update(std::string_view(":")).update(password).finish(inner)) return nullptr;
  Sha512Digest outer{};
  Sha512 h2;
  // The outcome is kept in ok so that inner, which depends on the password, is wiped before either
  // return. The inner digest enters as its 64 raw bytes, not as text.
  const bool ok = h2.update(salt).update(inner).finish(outer);
  util::secure_wipe(inner.data(), inner.size());
  if (!ok) return nullptr;
  BigNum x = bn_from_bytes(outer);
  util::secure_wipe(outer.data(), outer.size());
  return x;
}

// Works for any modulus; the group prime merely saves building a Montgomery context. Callers must
// pass true for secret_exponent whenever exp is private, since the other branch's time may depend
// on its bits.
BigNum srp_mod_exp(const bignum_st* base, const bignum_st* exp, const bignum_st* m, bool secret_exponent) {
  BnCtx ctx(BN_CTX_secure_new());
  BigNum r = fresh();
  if (!ctx || !r) return nullptr;
  BN_MONT_CTX* mont = group_mont(m);
  if (secret_exponent) {
    // The flag has to be set on the number itself and exp is const, hence the copy. It also steers
    // the BN_mod_exp fallback to the constant-time routine when the modulus is odd.
    BigNum e(BN_dup(exp));
    if (!e) return nullptr;
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    const int ok = mont != nullptr ? BN_mod_exp_mont_consttime(r.get(), base, e.get(), m, ctx.get(), mont)
                                   : BN_mod_exp(r.get(), base, e.get(), m, ctx.get());
    if (ok != 1) return nullptr;
  } else {
    const int ok = mont != nullptr ? BN_mod_exp_mont(r.get(), base, exp, m, ctx.get(), mont)
                                   : BN_mod_exp(r.get(), base, exp, m, ctx.get());
    if (ok != 1) return nullptr;
  }
  return r;
}

// With small numbers, N = 23, g = 5, k = 3, v = 4 and b = 6: k·v is 12, g^b mod 23 is 8 and B is
// 20. The exponent b is private, so g^b takes the constant-time path.
BigNum srp_public_b(const bignum_st* n, const bignum_st* g, const bignum_st* k, const bignum_st* v,
                    const bignum_st* b) {
  BnCtx ctx(BN_CTX_new());
  BigNum kv = fresh();
  BigNum gb = srp_mod_exp(g, b, n, true);
  BigNum out = fresh();
  if (!ctx || !kv || !gb || !out) return nullptr;
  if (BN_mod_mul(kv.get(), k, v, n, ctx.get()) != 1) return nullptr;
  if (BN_mod_add(out.get(), kv.get(), gb.get(), n, ctx.get()) != 1) return nullptr;
  return out;
}

namespace {

constexpr int kDigitBits = 5;
// Rounded up: (512 + 4) / 5 = 103 digits. The top digit covers bits 510 to 514, of which only the
// first two can be set.
constexpr int kDigits = (SrpFixedBase::kMaxBits + kDigitBits - 1) / kDigitBits;

// The common end of both srp_server_premaster forms, which differ only in how v^u is found. It
// takes ownership of vu, and a null one, from a failed exponentiation, passes through as null.
BigNum premaster_from(const bignum_st* n, const bignum_st* a, BigNum vu, const bignum_st* b) {
  BnCtx ctx(BN_CTX_new());
  BigNum base = fresh();
  if (!ctx || !vu || !base) return nullptr;
  // A may be any length: BN_mod_mul reduces the product, so A >= N needs no special case.
  if (BN_mod_mul(base.get(), a, vu.get(), n, ctx.get()) != 1) return nullptr;
  return srp_mod_exp(base.get(), b, n, true);
}

}  // namespace

// Each round stores the current power and squares a copy five times to get the next, so entry i is
// base^(2^(5i)). There is no fallback without the shared context, because the entries are useful
// only in its Montgomery form.
std::shared_ptr<const SrpFixedBase> SrpFixedBase::make(const bignum_st* base, const bignum_st* n) {
  BN_MONT_CTX* mont = group_mont(n);
  BnCtx ctx(BN_CTX_secure_new());  // its temporaries are powers of the verifier
  if (mont == nullptr || !ctx) return nullptr;
  std::shared_ptr<SrpFixedBase> f(new SrpFixedBase());
  f->base_ = BigNum(BN_dup(base));
  f->n_ = BigNum(BN_dup(n));
  BigNum power = fresh();
  if (!f->base_ || !f->n_ || !power) return nullptr;
  if (BN_nnmod(power.get(), base, n, ctx.get()) != 1 ||
      BN_to_montgomery(power.get(), power.get(), mont, ctx.get()) != 1)
    return nullptr;
  f->powers_.reserve(kDigits);
  for (int i = 0; i < kDigits; ++i) {
    BigNum next(BN_dup(power.get()));
    if (!next) return nullptr;
    // The last round skips the squarings, as no further entry would use their result.
    for (int j = 0; j < kDigitBits && i + 1 < kDigits; ++j)
      if (BN_mod_mul_montgomery(next.get(), next.get(), next.get(), mont, ctx.get()) != 1) return nullptr;
    f->powers_.push_back(std::move(power));
    power = std::move(next);
  }
  return f;
}

BigNum SrpFixedBase::pow(const bignum_st* exp) const {
  // The table reaches only 512 bits, and a negative exponent has no digits to look up.
  if (BN_is_negative(exp) || BN_num_bits(exp) > kMaxBits) return srp_mod_exp(base_.get(), exp, n_.get(), false);
  BN_MONT_CTX* mont = group_mont(n_.get());
  BnCtx ctx(BN_CTX_secure_new());
  if (mont == nullptr || !ctx) return nullptr;
  // Yao: the product over digit values d of (the product of the powers whose digit is d)^d,
  // taken from the largest d down so that each partial product is multiplied in d times.
  std::array<unsigned, kDigits> digits{};
  // Splits the exponent into five-bit digits, lowest first. For 70 they are 6 and 2, as 70 = 6 +
  // 2·32, and bits past the exponent's end read as 0.
  for (int i = 0; i < kDigits; ++i)
    for (int j = 0; j < kDigitBits; ++j)
      digits[static_cast<std::size_t>(i)] |= static_cast<unsigned>(BN_is_bit_set(exp, i * kDigitBits + j)) << j;
  BigNum acc = fresh(), run = fresh();
  if (!acc || !run) return nullptr;
  // The flags stand for a product that is still 1: the first factor is copied instead of
  // multiplied in.
  bool acc_set = false, run_set = false;
  // run is not reset between values, so at d it holds every power whose digit is d or more. For
  // exponent 70 the first power joins at d = 6 and the second at d = 2; acc ends as the first to
  // the 6th times the second squared.
  for (unsigned d = (1u << kDigitBits) - 1; d >= 1; --d) {
    for (int i = 0; i < kDigits; ++i) {
      if (digits[static_cast<std::size_t>(i)] != d) continue;
      const int ok = run_set ? BN_mod_mul_montgomery(run.get(), run.get(), powers_[static_cast<std::size_t>(i)].get(),
                                                     mont, ctx.get())
                             : (BN_copy(run.get(), powers_[static_cast<std::size_t>(i)].get()) != nullptr);
      if (ok != 1) return nullptr;
      run_set = true;
    }
    if (!run_set) continue;
    const int ok = acc_set ? BN_mod_mul_montgomery(acc.get(), acc.get(), run.get(), mont, ctx.get())
                           : (BN_copy(acc.get(), run.get()) != nullptr);
    if (ok != 1) return nullptr;
    acc_set = true;
  }
  if (!acc_set) return bn_from_word(1);  // exponent 0
  // All products above stayed in Montgomery form, so a single conversion at the end is enough.
  if (BN_from_montgomery(acc.get(), acc.get(), mont, ctx.get()) != 1) return nullptr;
  return acc;
}

BigNum srp_server_premaster(const bignum_st* n, const bignum_st* a, const bignum_st* v, const bignum_st* u,
                            const bignum_st* b) {
  // u is public, which permits the variable-time path here; b is not, and premaster_from treats it
  // so.
  return premaster_from(n, a, srp_mod_exp(v, u, n, false), b);
}

BigNum srp_server_premaster(const bignum_st* n, const bignum_st* a, const SrpFixedBase& v, const bignum_st* u,
                            const bignum_st* b) {
  return premaster_from(n, a, v.pow(u), b);
}

// Such an A makes S zero whatever the verifier is, so it must be refused before the premaster is
// computed. The reduction matters because N and 2N are as degenerate as 0.
bool srp_public_is_degenerate(const bignum_st* a, const bignum_st* n) {
  BnCtx ctx(BN_CTX_new());
  BigNum r = fresh();
  if (!ctx || !r) return true;
  if (BN_nnmod(r.get(), a, n, ctx.get()) != 1) return true;
  return BN_is_zero(r.get()) == 1;
}

Sha512Digest srp_session_key(const bignum_st* s, SrpForm form) {
  auto bytes = srp_form_bytes(s, form);
  const Sha512Digest k = sha512_digest(bytes);
  // These bytes are S in the clear; only the digest may outlive the call.
  util::secure_wipe(bytes.data(), bytes.size());
  return k;
}

Sha512Digest srp_client_proof(const bignum_st* n, const bignum_st* g, std::string_view user,
                              std::span<const std::uint8_t> salt, const bignum_st* a, const bignum_st* b,
                              std::span<const std::uint8_t> session_key, SrpForm form) {
  // N and g ignore the requested form: g is hashed as the single byte 05 even when A and B are
  // padded. hn then takes the xor in place.
  Sha512Digest hn = sha512_digest(srp_to_bytes(n));
  const Sha512Digest hg = sha512_digest(srp_to_bytes(g));
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  Sha512Digest m{};
  Sha512 h;
  if (!h.update(hn)
           .update(sha512_digest(as_bytes(user)))
           .update(salt)
           .update(srp_form_bytes(a, form))
           .update(srp_form_bytes(b, form))
           .update(session_key)
           .finish(m))
    m.fill(0);
  return m;
}

// The form has to match the one used for the sender's proof, or the two sides hash different bytes
// for an A with a leading zero byte.
Sha512Digest srp_server_proof(const bignum_st* a, std::span<const std::uint8_t> client_proof,
                              std::span<const std::uint8_t> session_key, SrpForm form) {
  Sha512Digest m{};
  Sha512 h;
  if (!h.update(srp_form_bytes(a, form)).update(client_proof).update(session_key).finish(m)) m.fill(0);
  return m;
}

}  // namespace ferrowind::crypto

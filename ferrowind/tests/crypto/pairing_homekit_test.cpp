/*
 * Drives pair-setup and pair-verify message by message, from the SRP numbers up to the sealed
 * items, and compares each step with fixed vectors, OpenSSL or a separate Python peer. Pair-setup
 * runs M1 to M4 to prove the password and agree on K, then M5 and M6 exchange long-term keys
 * sealed under keys derived from K. Pair-verify later proves those stored keys over a fresh X25519
 * agreement. A session object carries the state from one message to the next, so the calls must
 * follow the message order. The refusal tables damage one part of a message at a time and expect
 * the exact error text.
 */
#include "crypto/pairing_homekit.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <map>
#include <sstream>

#include "crypto/pairing_store.hpp"
#include "crypto/tlv8.hpp"
#include "support/bytes.hpp"
#include "support/python_peer.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::concat;
using test::hex;

// Bytes are compared as hex text throughout, so a failed expectation prints readable digits and
// matches what the Python peers print.
std::string hexs(std::span<const std::uint8_t> b) { return util::hex_encode(b); }

std::string error_text(const ReceiverError& e) { return e.to_string(); }

// Builds the expected text through the same error type that the code under test returns. A table
// row then holds only the inner message, and a change to the common wording around it does not
// touch the rows.
std::string handshake_text(std::string_view t) {
  return ReceiverError(CryptoError::pairing_handshake(std::string(t))).to_string();
}
// The text expected both for a signature that does not match and for a controller missing from the
// store, so the two refusals read the same.
const std::string kVerifyFailed = ReceiverError(CryptoError::pairing_verify()).to_string();

// name=hex lines of a Python peer.
std::map<std::string, std::string> parse_named(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=' and skips a line without one. If a name comes twice, the later value
    // replaces the earlier.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Keeps the peer's output by position, for scripts whose answers have no names. Callers index the
// result with at(), so output that is too short throws instead of reading past the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The bytes are read with the most significant first, so the hex digits stand as the number is
// written.
BigNum bn_hex(std::string_view h) { return bn_from_bytes(hex(h)); }

// A normal M1 encodes to 06 01 01 00 01 00: State 1, then Method 0, each as type, length and
// value. The extra items are appended as raw bytes after the encoding, which lets a test give an
// item's exact length and value, such as 13 01 10 for one flag byte of 0x10.
Bytes m1_body(std::initializer_list<Bytes> extra = {}) {
  Tlv8 m1;
  tlv_add(m1, TlvType::State, 1);
  tlv_add(m1, TlvType::Method, 0);
  Bytes out = tlv_encode(m1);
  for (const auto& e : extra) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Neither argument is checked or padded here, so a test can send an A or a proof of the wrong
// length. An empty A still yields an item with length zero, which the receiver tells apart from a
// missing one.
Bytes m3_body(const Bytes& a, const Bytes& proof) {
  Tlv8 m3;
  tlv_add(m3, TlvType::State, 3);
  tlv_add(m3, TlvType::PublicKey, a);
  tlv_add(m3, TlvType::Proof, proof);
  return tlv_encode(m3);
}

// Needs at least 16 bytes in b, since copy_n reads that many without looking at the size. Further
// bytes are ignored.
std::array<std::uint8_t, 16> salt16(const Bytes& b) {
  std::array<std::uint8_t, 16> s{};
  std::copy_n(b.begin(), 16, s.begin());
  return s;
}

// ---- SRP arithmetic ----

TEST(SrpArithmetic, GroupPrimeIsTheLibraryConstant) {
  BigNum n = srp_group_prime();
  ASSERT_TRUE(n);
  // Called with nullptr, OpenSSL allocates a new number, which the BigNum then owns and frees.
  BigNum reference(BN_get_rfc3526_prime_3072(nullptr));
  EXPECT_EQ(bn_compare(n.get(), reference.get()), 0);
  EXPECT_EQ(srp_to_bytes(n.get()).size(), kSrpGroupBytes);
}

// Two byte forms are in use and must not be mixed up, because hashing one in place of the other
// changes every value that follows. The minimal form drops leading zero bytes, the padded one
// fills up to 384 bytes in front. The number 5 is the single byte 05 in the first and 383 zero
// bytes followed by 05 in the second.
TEST(SrpArithmetic, ByteForms) {
  BigNum zero = bn_from_bytes({});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(bn_is_zero(zero.get()));
  // Zero keeps one byte in the minimal form, although it was made from no bytes at all.
  EXPECT_EQ(srp_to_bytes(zero.get()), Bytes{0});
  EXPECT_EQ(srp_pad(zero.get()), Bytes(384, 0));
  BigNum g = bn_from_word(5);
  Bytes padded_g(383, 0);
  padded_g.push_back(5);
  EXPECT_EQ(srp_pad(g.get()), padded_g);
  EXPECT_EQ(srp_to_bytes(g.get()), Bytes{5});
  BigNum leading = bn_from_bytes(hex("0000ab"));
  EXPECT_EQ(srp_to_bytes(leading.get()), Bytes{0xab});
  // A longer number is neither padded nor cut.
  Bytes long_value(385, 0x11);
  BigNum big = bn_from_bytes(long_value);
  EXPECT_EQ(srp_pad(big.get()), long_value);
}

// The published SRP-6a vector for the 3072-bit group with SHA-512 (user "alice", password
// "password123"); the values of every step.
// A kept base's powers against OpenSSL's own exponentiation: exponents around the digit size
// and the 512-bit limit, longer ones (a plain exponentiation), bases of 0, 1, N - 1 and one
// past N.
TEST(SrpArithmetic, FixedBasePowersMatchTheLibrary) {
  BigNum n = srp_group_prime();
  BN_CTX* ctx = BN_CTX_new();
  BigNum random_base(BN_new()), above(BN_new()), minus_one(BN_dup(n.get()));
  ASSERT_EQ(BN_rand_range(random_base.get(), n.get()), 1);
  ASSERT_EQ(BN_sub_word(minus_one.get(), 1), 1);
  ASSERT_EQ(BN_add(above.get(), n.get(), BN_value_one()), 1);
  // The trace below names a base by its index here: 0 is random, 1 is zero, 2 is one, 3 is N - 1
  // and 4 is N + 1. The last two have results that are easy to foresee: N - 1 behaves as -1, so an
  // even exponent gives 1 and an odd one N - 1, while N + 1 reduces to 1 and stays there.
  std::vector<BigNum> bases;
  bases.push_back(std::move(random_base));
  bases.push_back(bn_from_word(0));
  bases.push_back(bn_from_word(1));
  bases.push_back(std::move(minus_one));
  bases.push_back(std::move(above));
  std::vector<BigNum> exponents;
  // Digits are five bits wide, so 31 is the largest exponent of one digit and 32 the first that
  // needs a second. An exponent of 0 uses no base at all and must still give 1, for the base 0
  // too, as the library does.
  for (unsigned long w : {0ul, 1ul, 2ul, 30ul, 31ul, 32ul, 33ul}) exponents.push_back(bn_from_word(w));
  // 510 bits fill exactly 102 digits of five bits; 511 and 512 spill into a 103rd. 513 is the
  // first length past the limit and 3072 is the full size of the group. BN_RAND_TOP_ONE sets the
  // highest bit, so each number really has the length asked for and the edge is hit on every run.
  for (int bits : {64, 256, 510, 511, 512, 513, 3072}) {
    BigNum e(BN_new());
    ASSERT_EQ(BN_rand(e.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
    exponents.push_back(std::move(e));
  }
  BigNum ones(BN_new());  // 512 bits set: every digit 31, the last one 3
  ASSERT_EQ(BN_set_word(ones.get(), 1) + BN_lshift(ones.get(), ones.get(), 512) + BN_sub_word(ones.get(), 1), 3);
  exponents.push_back(std::move(ones));
  for (std::size_t bi = 0; bi < bases.size(); ++bi) {
    // One set of powers serves all the exponents for its base, so the loop also shows that a call
    // to pow leaves the kept powers as they were.
    const auto powers = SrpFixedBase::make(bases[bi].get(), n.get());
    ASSERT_TRUE(powers);
    for (const BigNum& e : exponents) {
      SCOPED_TRACE("base " + std::to_string(bi) + ", exponent of " + std::to_string(BN_num_bits(e.get())) + " bits");
      BigNum expect(BN_new());
      ASSERT_EQ(BN_mod_exp(expect.get(), bases[bi].get(), e.get(), n.get(), ctx), 1);
      BigNum got = powers->pow(e.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0);
    }
  }
  // A modulus other than the group prime makes no object, so callers have to test the result
  // before using it.
  BigNum other = bn_from_word(23);
  EXPECT_FALSE(SrpFixedBase::make(bases[0].get(), other.get())) << "only the group prime";
  BN_CTX_free(ctx);
}

// Follows the protocol in its own order, each step taking the computed values of the steps before
// it. The first expectation to fail therefore points at the broken step, and the failures after it
// may only be consequences.
TEST(SrpArithmetic, PublishedVector) {
  const std::map<std::string, std::string> expected = {
      {"k",
       "a9c2e2559bf0ebb53f0cbbf62282906bede7f2182f00678211fbd5bde5b285033a4993503b87397f9be5ec02080fedbc0835587a"
       "d039060879b8621e8c3659e0"},
      {"x",
       "b149ecb0946b0b206d77e73d95deb7c41bd12e86a5e2eea3893d5416591a002ff94bfea384dc0e1c550f7ed4d5a9d2ad1f1526f0"
       "1c56b5c10577730cc4a4d709"},
      {"v",
       "9b5e061701ea7aeb39cf6e3519655a853cf94c75caf2555ef1faf759bb79cb477014e04a88d68ffc05323891d4c205b8de81c2f2"
       "03d8fad1b24d2c109737f1bebbd71f912447c4a03c26b9fad8edb3e780778e302529ed1ee138ccfc36d4ba313cc48b14ea8c22a0"
       "186b222e655f2df5603fd75df76b3b08ff8950069add03a754ee4ae88587cce1bfde36794dbae4592b7b904f442b041cb17aebad"
       "1e3aebe3cbe99de65f4bb1fa00b0e7af06863db53b02254ec66e781e3b62a8212c86beb0d50b5ba6d0b478d8c4e9bbcec2176532"
       "6fbd14058d2bbde2c33045f03873e53948d78b794f0790e48c36aed6e880f557427b2fc06db5e1e2e1d7e661ac482d18e528d729"
       "5ef7437295ff1a72d402771713f16876dd050ae5b7ad53ccb90855c93956648358adfd966422f52498732d68d1d7fbef10d78034"
       "ab8dcb6f0fcf885cc2b2ea2c3e6ac86609ea058a9da8cc63531dc915414df568b09482ddac1954dec7eb714f6ff7d44cd5b86f6b"
       "d115810930637c01d0f6013bc9740fa2c633ba89"},
      {"A",
       "fab6f5d2615d1e323512e7991cc37443f487da604ca8c9230fcb04e541dce6280b27ca4680b0374f179dc3bdc7553fe62459798c"
       "701ad864a91390a28c93b644adbf9c00745b942b79f9012a21b9b78782319d83a1f8362866fbd6f46bfc0ddb2e1ab6e4b45a9906"
       "b82e37f05d6f97f6a3eb6e182079759c4f6847837b62321ac1b4fa68641fcb4bb98dd697a0c73641385f4bab25b793584cc39fc8"
       "d48d4bd867a9a3c10f8ea12170268e34fe3bbe6ff89998d60da2f3e4283cbec1393d52af724a57230c604e9fbce583d7613e6bff"
       "d67596ad121a8707eec46944957033686a155f644d5c5863b48f61bdbf19a53eab6dad0a186b8c152e5f5d8cad4b0ef8aa4ea500"
       "8834c3cd342e5e0f167ad04592cd8bd279639398ef9e114dfaaab919e14e850989224ddd98576d79385d2210902e9f9b1f2d86cf"
       "a47ee244635465f71058421a0184be51dd10cc9d079e6f1604e7aa9b7cf7883c7d4ce12b06ebe16081e23f27a231d18432d7d1bb"
       "55c28ae21ffcf005f57528d15a88881bb3bbb7fe"},
      {"B",
       "40f57088a482d4c7733384fe0d301fddca9080ad7d4f6fdf09a01006c3cb6d562e41639ae8fa21de3b5dba7585b275589bdb2798"
       "63c562807b2b99083cd1429cdbe89e25bfbd7e3cad3173b2e3c5a0b174da6d5391e6a06e465f037a4006254839a56bf76da84b1c"
       "94e0ae208576156fe5c140a4ba4ffc9e38c3b07b88845fc6f7ddda93381fe0ca6084c4cd2d336e5451c464ccb6ec65e7d16e548a"
       "273e826284af2559b6264274215960fff47bdd63d3aff064d6137af769661c9d4fee47382603c88eaa0980581d07758461b777e4"
       "356dda5835198b51feea308d70f75450b71675c08c7d8302fd7539dd1ff2a11cb4258aa70d234436aa42b6a0615f3f915d55cc3b"
       "966b2716b36e4d1a06ce5e5d2ea3bee5a1270e8751da45b60b997b0ffdb0f9962fee4f03bee780ba0a845b1d9271421783ae6601"
       "a61ea2e342e4f2e8bc935a409ead19f221bd1b74e2964dd19fc845f60efc09338b60b6b256d8cac889cca306cc370a0b18c8b886"
       "e95da0af5235fef4393020d2b7f3056904759042"},
      {"u",
       "03ae5f3c3fa9eff1a50d7dbb8d2f60a1ea66ea712d50ae976ee34641a1cd0e51c4683da383e8595d6cb56a15d5fbc7543e07fbdd"
       "d316217e01a391a18ef06dff"},
      {"S",
       "f1036fecd017c8239c0d5af7e0fcf0d408b009e36411618a60b23aabbfc383397268231214baacdc94ca1c53f442fb51c1b027c3"
       "18ae238e16414d60d1881b66486ade10ed02ba33d098f6ce9bcf1bb0c46ca2c47f2f174c59a9c61e2560899b83ef61131e6fb30b"
       "714f4e43b735c9fe6080477c1b83e4093e4d456b9bca492cf9339d45bc42e67ce6c02c243e49f5da42a869ec855780e84207b8a1"
       "ea6501c478aac0dfd3d22614f531a00d826b7954ae8b14a985a429315e6dd3664cf47181496a94329cde8005cae63c2f9ca4969b"
       "fe84001924037c446559bdbb9db9d4dd142fbcd75eef2e162c843065d99e8f05762c4db7abd9db203d41ac85a58c05bd4e2dbf82"
       "2a934523d54e0653d376ce8b56dcb4527dddc1b994dc7509463a7468d7f02b1beb1685714ce1dd1e71808a137f788847b7c6b7bf"
       "a1364474b3b7e89478954f6a8e68d45b85a88e4ebfec13368ec0891c3bc86cf50097880178d86135e728723458538858d715b7b2"
       "47406222c1019f53603f016952d497100858824c"},
      {"K",
       "5cbc219db052138ee1148c71cd4498963d682549ce91ca24f098468f06015beb6af245c2093f98c3651bca83ab8cab2b580bbf02"
       "184fefdf26142f73df95ac50"},
      {"M1",
       "5f7c14ab57ed0e94fd1d78c6b4dd09ed7e340b7e05d419a9fd760f6b35e523d1310777a1ae1d2826f596f3a85116cc457c7c964d"
       "4f44ded5559da818c88b617f"},
      {"M2",
       "2fa0e81f5cb73b88fa0964270f321dd641f2227a5d805c40f1bfe96aaf6a19ffce8e23287965a39eab9d5a02215f89e128177ed2"
       "c4f103e655a045531bcbf7ad"},
  };
  const Bytes salt = hex("beb25379d1a8581eb5a727673a2441ee");
  BigNum a = bn_hex("60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393");
  BigNum b = bn_hex("e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20");
  BigNum n = srp_group_prime();
  BigNum g = bn_from_word(5);

  // The same helper gives k from N and g and, further down, u from A and B. Both operands go in
  // padded to 384 bytes, so g = 5 is hashed as 383 zero bytes and 05. Hashing the bare byte would
  // give another k, and with it another B.
  BigNum k = srp_hash_padded_pair(n.get(), g.get());
  EXPECT_EQ(hexs(srp_to_bytes(k.get())), expected.at("k"));
  const std::string_view password = "password123";
  // x depends on the salt, the user name and the password, so a change to any of them changes the
  // verifier v = g^x as well.
  BigNum x = srp_compute_x(salt, "alice", as_bytes(password));
  EXPECT_EQ(hexs(srp_to_bytes(x.get())), expected.at("x"));
  BigNum v = srp_mod_exp(g.get(), x.get(), n.get(), true);
  EXPECT_EQ(hexs(srp_to_bytes(v.get())), expected.at("v"));
  BigNum public_a = srp_mod_exp(g.get(), a.get(), n.get(), true);
  EXPECT_EQ(hexs(srp_to_bytes(public_a.get())), expected.at("A"));
  BigNum public_b = srp_public_b(n.get(), g.get(), k.get(), v.get(), b.get());
  EXPECT_EQ(hexs(srp_to_bytes(public_b.get())), expected.at("B"));
  BigNum u = srp_hash_padded_pair(public_a.get(), public_b.get());
  EXPECT_EQ(hexs(srp_to_bytes(u.get())), expected.at("u"));
  // The receiver reaches S from A, v, u and its own secret b, without the controller's secret a.
  // It matches the controller's S because both sides raise g to the same exponent once the k * v
  // part of B is taken out.
  BigNum s = srp_server_premaster(n.get(), public_a.get(), v.get(), u.get(), b.get());
  EXPECT_EQ(hexs(srp_to_bytes(s.get())), expected.at("S"));
  // The second route to S uses kept powers of v in place of v itself. Both overloads must agree to
  // the last byte, or sessions served from a kept verifier would derive another K than the
  // controller.
  const auto v_powers = SrpFixedBase::make(v.get(), n.get());
  ASSERT_TRUE(v_powers);
  BigNum s_kept = srp_server_premaster(n.get(), public_a.get(), *v_powers, u.get(), b.get());
  EXPECT_EQ(hexs(srp_to_bytes(s_kept.get())), expected.at("S"));
  // K is the SHA-512 of S in its minimal form, 64 bytes long. The two proofs are then made from K:
  // the client's covers the group, the user name, the salt, A and B, and the server's covers A,
  // the client's proof and K.
  const auto key = sha512_digest(srp_to_bytes(s.get()));
  EXPECT_EQ(hexs(key), expected.at("K"));
  const auto m1 = srp_client_proof(n.get(), g.get(), "alice", salt, public_a.get(), public_b.get(), key);
  EXPECT_EQ(hexs(m1), expected.at("M1"));
  EXPECT_EQ(hexs(srp_server_proof(public_a.get(), m1, key)), expected.at("M2"));
}

// ---- pair-setup M1 to M4 ----

struct Fixture {
  // Shown as the trace of a failure. The strings below are hex, and the secrets a and b are fixed
  // so that A, B and S come out the same on each run and keep the leading zeros their row is there
  // for.
  const char* name;
  const char* salt;
  const char* b;  // the receiver's secret
  const char* a;  // the controller's secret
};

// Numbers with leading zero bytes: a salt starting with 00; B, A and S each below 2^3064,
// so their minimal forms are 383 bytes while PAD keeps 384.
const Fixture kFixtures[] = {
    {"salt and B with a leading zero byte", "00a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
     "d23f0824128b2f330c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b53d",
     "1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef"},
    {"A with a leading zero byte", "00a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
     "d23f0824128b2f330c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b53d",
     "36f675cc81e74ef5e8e25d940ed904759531985d5d9dc9f81818e811892f9144"},
    {"S with a leading zero byte", "00a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
     "d23f0824128b2f330c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b53d",
     "8d116ece1738f7d93d9c172411e20b8f6b0d549b6f03675a1600a35a099950f9"},
    {"no leading zeros", "beb25379d1a8581eb5a727673a2441ee",
     "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20",
     "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393"},
};

// The peer gets the password, the salt and both secrets, so it can work out both sides' values
// without taking one from the code under test. The exchange then runs through the real messages,
// and B, K and M2 are compared with the peer's.
TEST(PairSetup, FixturesAgreeWithIndependentSrp) {
  const std::string pin = "3141";
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    auto peer = test::run_python_peer("srp_peer.py", {"server", "Pair-Setup", pin, f.salt, f.a, f.b});
    ASSERT_TRUE(peer.has_value());
    auto values = parse_named(*peer);

    // Salt and b are passed in instead of drawn, because a random b would give a B that the peer's
    // values could not match.
    auto session = new_srp_session_with(as_bytes(pin), true, salt16(hex(f.salt)), hex(f.b));
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(check_setup_m1(*session, m1_body()).has_value());
    EXPECT_FALSE(session->transient);
    const Bytes m2 = build_setup_m2(*session);
    // 409 bytes are 3 for State, 18 for the 16-byte salt and 388 for B. An item's length is one
    // byte, so the 384 bytes of B travel as two pieces of 255 and 129, each with its own two-byte
    // head: 257 + 131 = 388.
    ASSERT_EQ(m2.size(), 409u);
    auto parsed = tlv_parse(m2);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->find(TlvType::State)->value, Bytes{2});
    EXPECT_EQ(hexs(parsed->find(TlvType::Salt)->value), f.salt);
    const auto& b_pad = parsed->find(TlvType::PublicKey)->value;
    ASSERT_EQ(b_pad.size(), 384u);
    // M2 carries B padded to 384 bytes while the peer prints the minimal form, so the value is
    // read back as a number before it is compared. For a B with a leading zero byte the two texts
    // would differ.
    BigNum b_value = bn_from_bytes(b_pad);
    EXPECT_EQ(hexs(srp_to_bytes(b_value.get())), values.at("B"));

    auto verified = process_setup_m3(*session, m3_body(hex(values.at("A")), hex(values.at("M1"))));
    // Two levels are checked here: has_value says the message was well formed, and the bool inside
    // says whether the proof matched. Testing only the first would accept a wrong password.
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
    EXPECT_EQ(hexs(session->session_key.span()), values.at("K"));
    const Bytes m4 = build_setup_m4(*session);
    // 69 bytes are 3 for State and 66 for the proof: type 04, length 0x40 and the 64 bytes of M2.
    EXPECT_EQ(m4.size(), 69u);
    EXPECT_EQ(hexs(m4),
              "060104"
              "0440" +
                  values.at("M2"));
  }
  // The fixtures hold what their names say.
  auto peer = test::run_python_peer(
      "srp_peer.py", {"server", "Pair-Setup", "3141", kFixtures[2].salt, kFixtures[2].a, kFixtures[2].b});
  ASSERT_TRUE(peer.has_value());
  // 766 hex digits are 383 bytes, one less than the group's 384, so this S does start with a zero
  // byte when padded. Without this check a changed fixture could quietly stop covering the case.
  EXPECT_EQ(parse_named(*peer).at("S").size(), 766u);
}

// A server's sessions of one password share its salt and verifier; each draws its own b, and an
// independent controller completes every one of them.
TEST(PairSetup, KeptRecordServesEverySessionOfItsPassword) {
  // Holds the salt and verifier between the sessions below, so it has to be declared outside the
  // loop. A new one for each pass could not show that the second session reuses the first one's
  // record.
  SrpVerifiers verifiers;
  const std::optional<std::string> pin = "3141";
  std::vector<Bytes> salts, publics;
  for (int i = 0; i < 2; ++i) {
    auto session = new_srp_session(verifiers, pin, "0000");
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->transient_allowed);
    ASSERT_TRUE(check_setup_m1(*session, m1_body()).has_value());
    salts.emplace_back(session->salt.begin(), session->salt.end());
    publics.push_back(srp_to_bytes(session->public_b.get()));
    // The session draws its own b, so the test reads b and the salt back from it and hands them to
    // the peer. Only a is fixed, taken from the last fixture.
    auto peer = test::run_python_peer("srp_peer.py", {"server", "Pair-Setup", *pin, hexs(salts.back()), kFixtures[3].a,
                                                      hexs(srp_to_bytes(session->secret_b.get()))});
    ASSERT_TRUE(peer.has_value());
    auto values = parse_named(*peer);
    EXPECT_EQ(hexs(publics.back()), values.at("B"));
    auto verified = process_setup_m3(*session, m3_body(hex(values.at("A")), hex(values.at("M1"))));
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
  }
  // The equal salts show that both sessions came from one record, and the different B values that
  // each drew its own b: with the same v, B can only change through b.
  EXPECT_EQ(salts[0], salts[1]);
  EXPECT_NE(publics[0], publics[1]);
  // Without a PIN the third argument is the password. That is another password than before, so it
  // must get another record, seen here by its salt, and transient pairing is allowed again.
  auto code = new_srp_session(verifiers, std::nullopt, "2718");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(code->transient_allowed);
  EXPECT_NE(Bytes(code->salt.begin(), code->salt.end()), salts[0]);
}

// Covers what decides between a normal session, a transient one and a refusal. In the accepted
// rows a session is transient only for a flags item of the single byte 0x10; four bytes starting
// with 0x10, or the byte 0x11, leave it normal. The item 13 01 10 turns from accepted to refused
// once a PIN is configured.
TEST(PairSetup, M1Checks) {
  struct Case {
    const char* name;
    Bytes body;
    bool pin;
    std::optional<bool> transient;  // none: refused
    const char* error;
  };
  // An item that is present but empty is not the same as no item: the first gives "Unexpected
  // pairing method", the second "Missing Method". The two bodies are built apart so that both
  // paths are reached.
  Tlv8 empty_method;
  tlv_add(empty_method, TlvType::State, 1);
  tlv_add(empty_method, TlvType::Method, Bytes{});
  Tlv8 no_method;
  tlv_add(no_method, TlvType::State, 1);
  const Case cases[] = {
      {"normal", m1_body(), false, false, nullptr},
      {"transient", m1_body({hex("130110")}), false, true, nullptr},
      {"transient while a PIN is configured", m1_body({hex("130110")}), true, std::nullopt,
       "transient pair-setup is disabled when a PIN is configured"},
      {"four flag bytes", m1_body({hex("130410000000")}), false, false, nullptr},
      {"another flag", m1_body({hex("130111")}), false, false, nullptr},
      {"method 1", hex("060101000101"), false, std::nullopt, "Unexpected pairing method"},
      {"empty method", tlv_encode(empty_method), false, std::nullopt, "Unexpected pairing method"},
      {"two method bytes", hex("06010100020000"), false, std::nullopt, "Unexpected pairing method"},
      {"no method", tlv_encode(no_method), false, std::nullopt, "Missing Method"},
      {"truncated", hex("0601"), false, std::nullopt, "TLV data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = c.pin ? new_srp_session(std::string("1234"), "0000") : new_srp_session(std::nullopt, "3939");
    ASSERT_TRUE(session.has_value());
    auto result = check_setup_m1(*session, c.body);
    // Asks whether the row expects an answer at all, not whether that answer is true. A row
    // holding false still takes this branch and expects an accepted, normal session.
    if (c.transient) {
      ASSERT_TRUE(result.has_value()) << error_text(result.error());
      EXPECT_EQ(session->transient, *c.transient);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), handshake_text(c.error));
    }
  }
  // An empty PIN is still a configured PIN.
  auto empty_pin = new_srp_session(std::string(), "1111");
  ASSERT_TRUE(empty_pin.has_value());
  EXPECT_FALSE(empty_pin->transient_allowed);
  EXPECT_FALSE(check_setup_m1(*empty_pin, m1_body({hex("130110")})).has_value());
}

TEST(PairSetup, M3ChecksAndWrongProof) {
  auto session = new_srp_session(std::string("1234"), "0000");
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(check_setup_m1(*session, m1_body()).has_value());
  const Bytes n_bytes = srp_to_bytes(session->n.get());
  // Starts as N and is doubled in place. N has its top bit set, so 2N needs 3073 bits and takes
  // 385 bytes, which is why its row expects the length error and not the zero one.
  BigNum two_n = bn_from_bytes(n_bytes);
  ASSERT_EQ(BN_lshift1(two_n.get(), two_n.get()), 1);
  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  };
  // The length is judged on the bytes as they came, before A is read as a number: 385 bytes are
  // refused even when the first is zero. 384 zero bytes, one zero byte and no bytes pass that
  // check and fall to the next one, A mod N. A multiple of N has to be refused because it makes S
  // zero whatever the password is.
  const Case cases[] = {
      {"no items", hex("060103"), "Missing PublicKey"},
      {"no proof", hex("0601030301aa"), "Missing Proof"},
      {"short proof", m3_body(hex("02"), Bytes(63, 1)), "Invalid proof length"},
      {"A = 0", m3_body(hex("00"), Bytes(64, 1)), "A mod N is zero"},
      {"A empty", m3_body({}, Bytes(64, 1)), "A mod N is zero"},
      {"A = N", m3_body(n_bytes, Bytes(64, 1)), "A mod N is zero"},
      {"A = 2N", m3_body(srp_to_bytes(two_n.get()), Bytes(64, 1)), "Invalid PublicKey length"},
      {"A of 385 bytes", m3_body(Bytes(385, 0x11), Bytes(64, 1)), "Invalid PublicKey length"},
      {"A of 385 bytes, the first zero", m3_body(concat({Bytes{0}, Bytes(384, 0x11)}), Bytes(64, 1)),
       "Invalid PublicKey length"},
      {"A of 384 zero bytes", m3_body(Bytes(384, 0), Bytes(64, 1)), "A mod N is zero"},
      {"truncated", hex("0603"), "TLV data truncated"},
  };
  // All rows use one session, so this also shows that a refused M3 leaves it fit for the next try.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = process_setup_m3(*session, c.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), handshake_text(c.error));
    EXPECT_TRUE(session->session_key.empty());  // every check comes before K
  }

  // A = 2 passes all the checks above although it is one byte long, so this attempt fails on its
  // proof alone. That is no error result but a false: K has been derived, verified stays unset,
  // and M4 answers with State 4 and an error item, 07 01 02, in place of the proof.
  auto wrong = process_setup_m3(*session, m3_body(hex("02"), Bytes(64, 7)));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong);
  EXPECT_FALSE(session->verified);
  EXPECT_EQ(session->session_key.size(), 64u);
  EXPECT_EQ(build_setup_m4(*session), hex("060104070102"));
  // The body also lacks its encrypted data, yet the error names the missing verification. So the
  // state of the session is looked at first, and an M5 cannot get past a failed M3.
  auto m5 = process_setup_m5(*session, hex("060105"));
  ASSERT_FALSE(m5.has_value());
  EXPECT_EQ(error_text(m5.error()), handshake_text("M5: pair-setup not verified (M3 must succeed first)"));
}

// ---- pair-setup M5 and M6 ----

struct Controller {
  // Long-term identity of the simulated controller. The public key is derived from the seed
  // wherever it is needed, so the two cannot drift apart.
  Bytes seed = hex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
  std::string id = "5E1C6A34-0B9D-4F0E-A3C4-4D2B7A11C0DE";
};

// A verified, normal SRP session and the K that the independent client computed.
SrpSession verified_session(const std::string& pin) {
  // Expectations here do not stop the function, because the ASSERT macros of GoogleTest return
  // without a value and so work only in functions that return void. If the peer fails, the values
  // are looked up as empty strings and the later checks report it.
  auto session = new_srp_session(pin, "0000");
  EXPECT_TRUE(session.has_value());
  EXPECT_TRUE(check_setup_m1(*session, m1_body()).has_value());
  const Bytes m2 = build_setup_m2(*session);
  auto parsed = tlv_parse(m2);
  auto peer = test::run_python_peer(
      "srp_peer.py",
      {"client", pin, hexs(parsed->find(TlvType::Salt)->value), hexs(parsed->find(TlvType::PublicKey)->value),
       "a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796"});
  EXPECT_TRUE(peer.has_value());
  auto values = parse_named(peer.value_or(""));
  auto ok = process_setup_m3(*session, m3_body(hex(values["A"]), hex(values["M1"])));
  EXPECT_TRUE(ok.has_value() && *ok);
  EXPECT_EQ(hexs(build_setup_m4(*session)), "0601040440" + values["M2"]);
  EXPECT_EQ(hexs(session->session_key.span()), values["K"]);
  // Moves the session out of its wrapper; returning *session as it stands would ask for a copy,
  // since it names an object and is no temporary.
  return std::move(*session);
}

TEST(PairSetup, NormalExchangeWithIndependentController) {
  const Controller controller;
  const Bytes identity_seed(32, 0x42);
  const std::string receiver_id = "AA:BB:CC:DD:EE:FF";
  SrpSession session = verified_session("1234");

  // The peer seals its M5 with the K held by the receiver's session, which verified_session has
  // already matched with the K of a separate client.
  auto m5 = test::run_python_peer("pairing_peer.py",
                                  {"setup-m5", hexs(session.session_key.span()), hexs(controller.seed), controller.id});
  ASSERT_TRUE(m5.has_value());
  auto pairing = process_setup_m5(session, hex(lines_of(*m5).at(0)));
  ASSERT_TRUE(pairing.has_value()) << error_text(pairing.error());
  EXPECT_EQ(pairing->identifier, controller.id);
  EXPECT_EQ(pairing->public_key, *util::ed25519_public_from_seed(controller.seed));

  auto m6 = build_setup_m6(session, receiver_id, identity_seed);
  ASSERT_TRUE(m6.has_value());
  // 140 bytes: the inner items are 19 for the 17-byte identifier, 34 for the public key and 66 for
  // the signature, 119 in all. Sealing adds a 16-byte tag, making 135; the item's head adds 2 and
  // State 3.
  EXPECT_EQ(m6->size(), 140u);
  auto checked = test::run_python_peer("pairing_peer.py", {"setup-m6", hexs(session.session_key.span()), hexs(*m6)});
  ASSERT_TRUE(checked.has_value()) << "the controller refused M6";
  const auto out = lines_of(*checked);
  EXPECT_EQ(out.at(0), hexs(as_bytes(receiver_id)));
  EXPECT_EQ(out.at(1), hexs(*util::ed25519_public_from_seed(identity_seed)));
}

// M5 as a controller builds it, with every part open to damage.
struct M5Parts {
  // Has to stay the first member: the refusal table writes M5Parts p{"controller-1"}, which fills
  // the members in the order they are declared.
  std::string id;
  Bytes seed = Bytes(32, 0x24);
  std::optional<Bytes> public_key = std::nullopt;  // defaults to the seed's key
  bool corrupt_signature = false;
  std::size_t signature_size = 64;
  const char* nonce = "PS-Msg05";
  bool omit_identifier = false, omit_signature = false, omit_public_key = false;
};

// Seals a controller's M5 under keys derived from the session's K, with the same labels the
// receiver must use. The signature covers a derived 32-byte value, the identifier and the public
// key, in that order. A replaced public key or identifier is signed as it stands, so such a row is
// not refused merely because the signature belongs to other bytes.
Bytes build_m5(const SrpSession& session, const M5Parts& p) {
  auto signer = Ed25519SigningKey::from_seed(p.seed);
  const Bytes pk = p.public_key.value_or(Bytes(signer->public_key().begin(), signer->public_key().end()));
  Bytes material(32);
  EXPECT_TRUE(hkdf_sha512(session.session_key.span(), as_bytes("Pair-Setup-Controller-Sign-Salt"),
                          as_bytes("Pair-Setup-Controller-Sign-Info"), material));
  const Bytes message = concat({material, Bytes(p.id.begin(), p.id.end()), pk});
  Ed25519Signature sig{};
  EXPECT_TRUE(signer->sign(message, sig));
  // Done after signing, so that exactly one bit of an otherwise right signature is wrong. The cut
  // to signature_size below also comes after signing.
  if (p.corrupt_signature) sig[10] ^= 1;
  Tlv8 sub;
  if (!p.omit_identifier) tlv_add(sub, TlvType::Identifier, as_bytes(p.id));
  if (!p.omit_signature) tlv_add(sub, TlvType::Signature, std::span(sig).first(p.signature_size));
  if (!p.omit_public_key) tlv_add(sub, TlvType::PublicKey, pk);
  Bytes key(32);
  EXPECT_TRUE(hkdf_sha512(session.session_key.span(), as_bytes("Pair-Setup-Encrypt-Salt"),
                          as_bytes("Pair-Setup-Encrypt-Info"), key));
  auto sealed = encrypt_sub_tlv(key, labelled_nonce(p.nonce), tlv_encode(sub));
  Tlv8 m5;
  tlv_add(m5, TlvType::State, 5);
  tlv_add(m5, TlvType::EncryptedData, *sealed);
  return tlv_encode(m5);
}

TEST(PairSetup, M5Refusals) {
  // One verified session serves all rows. The accepted M5 comes first, so the refusals after it
  // also show that a finished M5 does not change the key or the state that the next one is checked
  // against.
  SrpSession session = verified_session("0042");
  struct Case {
    const char* name;
    M5Parts parts;
    std::string error;
  };
  // Starts from a good message and lets each row change one thing, so a refusal can only come from
  // that change. The parameter is auto because every lambda has a type of its own.
  auto parts = [](auto change) {
    M5Parts p{"controller-1"};
    change(p);
    return p;
  };
  const Case cases[] = {
      {"good", parts([](M5Parts&) {}), ""},
      {"sealed as M6", parts([](M5Parts& p) { p.nonce = "PS-Msg06"; }), handshake_text("ChaCha20 decrypt failed")},
      {"no identifier", parts([](M5Parts& p) { p.omit_identifier = true; }), handshake_text("M5: missing identifier")},
      {"no signature", parts([](M5Parts& p) { p.omit_signature = true; }), handshake_text("M5: missing signature")},
      {"no public key", parts([](M5Parts& p) { p.omit_public_key = true; }), handshake_text("M5: missing public key")},
      {"31-byte key", parts([](M5Parts& p) { p.public_key = Bytes(31, 9); }),
       handshake_text("M5: invalid public key length")},
      {"key off the curve", parts([](M5Parts& p) { p.public_key = hex("02" + std::string(62, '0')); }),
       handshake_text("M5: invalid public key")},
      {"63-byte signature", parts([](M5Parts& p) { p.signature_size = 63; }),
       handshake_text("M5: invalid signature length")},
      {"wrong signature", parts([](M5Parts& p) { p.corrupt_signature = true; }), kVerifyFailed},
      {"identifier not UTF-8", parts([](M5Parts& p) { p.id = "ctl\xff\xfe"; }),
       handshake_text("M5: invalid identifier encoding")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = process_setup_m5(session, build_m5(session, c.parts));
    // An empty error text marks the row that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << error_text(result.error());
      EXPECT_EQ(result->identifier, "controller-1");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), c.error);
    }
  }
  // These bodies are written by hand because they fail before or at the unsealing, where build_m5
  // has nothing to damage. The sealed value of four bytes is shorter than the 16-byte tag alone.
  const struct {
    const char* name;
    Bytes body;
    const char* error;
  } messages[] = {
      {"no encrypted data", hex("060105"), "M5: missing encrypted data"},
      {"truncated", hex("0605"), "TLV data truncated"},
      {"short sealed value", hex("060105050401020304"), "ChaCha20 decrypt failed"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    auto result = process_setup_m5(session, m.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), handshake_text(m.error));
  }

  auto transient = new_srp_session(std::nullopt, "1234");
  ASSERT_TRUE(check_setup_m1(*transient, m1_body({hex("130110")})).has_value());
  // Set by hand so that the check for a verified session passes and only the transient state is
  // left as a reason to refuse. The error also comes ahead of the one for the missing encrypted
  // data.
  transient->verified = true;
  auto refused = process_setup_m5(*transient, hex("060105"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()), handshake_text("M5: not allowed for transient pairing"));
}

// ---- pair-verify ----

const std::string kReceiverId = "AA:BB:CC:DD:EE:FF";
// The identity seed of the receiver. Its public half is what a controller has to know in advance
// to check the signature inside M2.
const Bytes kIdentitySeed(32, 0x5a);

TEST(PairVerify, ExchangeWithIndependentController) {
  // Has to exist before the exchange starts, since the log line looked for below is written while
  // M3 is handled.
  log::ScopedCapture capture(log::Level::Info);
  const Controller controller;
  MemoryPairingStore store;
  store.insert(controller.id, *util::ed25519_public_from_seed(controller.seed));
  const std::string ephemeral = "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000";

  // Each call starts a peer that remembers nothing, so the same ephemeral secret is given again
  // for M3. With another one the peer would compute a different shared secret and could not open
  // M2.
  auto m1 = test::run_python_peer("pairing_peer.py", {"verify-m1", ephemeral});
  ASSERT_TRUE(m1.has_value());
  auto session = new_verify_session(kReceiverId, kIdentitySeed);
  ASSERT_TRUE(session.has_value());
  auto m2 = process_verify_m1(*session, hex(lines_of(*m1).at(0)));
  ASSERT_TRUE(m2.has_value()) << error_text(m2.error());
  // The same total as M6 by another split: 3 for State, 34 for the receiver's ephemeral key and
  // 103 for the sealed item. That item holds the 19-byte identifier and the 66-byte signature, 85
  // in all, plus the 16-byte tag and a two-byte head.
  EXPECT_EQ(m2->size(), 140u);

  const auto receiver_ltpk = *util::ed25519_public_from_seed(kIdentitySeed);
  auto m3 = test::run_python_peer("pairing_peer.py", {"verify-m3", ephemeral, hexs(controller.seed), controller.id,
                                                      hexs(receiver_ltpk), hexs(*m2)});
  ASSERT_TRUE(m3.has_value()) << "the controller refused M2";
  const auto out = lines_of(*m3);
  auto m4 = process_verify_m3(*session, hex(out.at(0)), store);
  ASSERT_TRUE(m4.has_value()) << error_text(m4.error());
  EXPECT_EQ(*m4, hex("060104"));
  EXPECT_TRUE(session->verified);
  // The second line of the peer's output is the shared secret as it sees it, so both ends agree on
  // the value itself and not only on messages that opened.
  EXPECT_EQ(hexs(session->shared_secret.span()), out.at(1));
  auto events = capture.sink().find("Pair-verify: client signature verified");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ferrowind::crypto::pairing_homekit");

  // The same controller once removed from the store is refused.
  store.remove(controller.id);
  auto again = new_verify_session(kReceiverId, kIdentitySeed);
  auto m1b = test::run_python_peer("pairing_peer.py", {"verify-m1", ephemeral});
  auto m2b = process_verify_m1(*again, hex(lines_of(*m1b).at(0)));
  auto m3b = test::run_python_peer("pairing_peer.py", {"verify-m3", ephemeral, hexs(controller.seed), controller.id,
                                                       hexs(receiver_ltpk), hexs(*m2b)});
  // The controller accepted M2 and built a good M3, so the refusal that follows can only come from
  // the store.
  ASSERT_TRUE(m3b.has_value());
  auto refused = process_verify_m3(*again, hex(lines_of(*m3b).at(0)), store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()), kVerifyFailed);
  EXPECT_FALSE(again->verified);
}

TEST(PairVerify, M1Refusals) {
  // X25519 with the number 1 as the peer's key gives an all-zero result for every secret, so the
  // agreement must be refused: the shared secret would not depend on the receiver's key.
  X25519Key low_order{};
  low_order[0] = 1;
  const struct {
    const char* name;
    Bytes body;
    const char* error;
  } cases[] = {
      {"no key", hex("060101"), "Verify M1: missing public key"},
      {"31 bytes", concat({hex("060101031f"), Bytes(31, 9)}), "Verify M1: invalid key length"},
      {"33 bytes", concat({hex("0601010321"), Bytes(33, 9)}), "Verify M1: invalid key length"},
      {"low-order key", concat({hex("0601010320"), Bytes(low_order.begin(), low_order.end())}),
       "Verify M1: key agreement failed"},
      {"truncated", hex("060101032001"), "TLV data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length byte in each body matches the bytes that follow (0x1f is 31, 0x21 is 33), so
    // these rows reach the key check. The truncated one announces 32 bytes and brings a single
    // one, and fails while the items are read.
    auto session = new_verify_session(kReceiverId, kIdentitySeed);
    auto m2 = process_verify_m1(*session, c.body);
    ASSERT_FALSE(m2.has_value());
    EXPECT_EQ(error_text(m2.error()), handshake_text(c.error));
  }
}

// A controller's M3 built here, with parts open to damage.
struct M3Parts {
  // The defaults describe a controller that the store in M3Refusals knows: the identifier "ctl"
  // and the seed whose public key is kept there. A row that leaves them alone gets a message that
  // verifies.
  std::string id = "ctl";
  Bytes seed = Bytes(32, 0x77);
  const char* nonce = "PV-Msg03";
  std::size_t signature_size = 64;
  bool sign_wrong_message = false;
  bool omit_identifier = false, omit_signature = false;
  std::size_t sealed_size = 0;  // non-zero: cut the sealed value to this many bytes
};

// Keeps both ends of one exchange together. The receiver's session does not hold the controller's
// secret, and build_m3 needs it to derive the same shared secret.
struct VerifyRun {
  PairVerifySession session;
  std::array<std::uint8_t, 32> controller_secret{};
};

// Plays the controller's M1 with a fresh random secret and leaves the session waiting for M3. Two
// calls never rely on the same keys, so a message built for one run does not fit the next.
VerifyRun start_verify() {
  std::array<std::uint8_t, 32> secret{};
  EXPECT_TRUE(util::random_bytes(secret));
  X25519Key pub{};
  EXPECT_TRUE(x25519_public_key(secret, pub));
  auto session = new_verify_session(kReceiverId, kIdentitySeed);
  Tlv8 m1;
  tlv_add(m1, TlvType::State, 1);
  tlv_add(m1, TlvType::PublicKey, pub);
  EXPECT_TRUE(process_verify_m1(*session, tlv_encode(m1)).has_value());
  return {std::move(*session), secret};
}

// Works out the shared secret from the controller's side and seals M3 with the key derived from
// it. The signed message is the controller's ephemeral key, the identifier and the receiver's
// ephemeral key, in this order; swapping the two keys would make the signature fail.
Bytes build_m3(const VerifyRun& run, const M3Parts& p) {
  X25519Key own{};
  EXPECT_TRUE(x25519_public_key(run.controller_secret, own));
  std::array<std::uint8_t, 32> shared{};
  EXPECT_TRUE(x25519_shared(run.controller_secret, run.session.ephemeral_public, shared));
  Bytes key(32);
  EXPECT_TRUE(hkdf_sha512(shared, as_bytes("Pair-Verify-Encrypt-Salt"), as_bytes("Pair-Verify-Encrypt-Info"), key));
  auto signer = Ed25519SigningKey::from_seed(p.seed);
  Bytes message = concat({Bytes(own.begin(), own.end()), Bytes(p.id.begin(), p.id.end()),
                          Bytes(run.session.ephemeral_public.begin(), run.session.ephemeral_public.end())});
  // Changes one bit before signing, so the signature is valid in itself but belongs to other
  // bytes. It fails for another reason than a damaged signature would.
  if (p.sign_wrong_message) message[0] ^= 1;
  Ed25519Signature sig{};
  EXPECT_TRUE(signer->sign(message, sig));
  Tlv8 sub;
  if (!p.omit_identifier) tlv_add(sub, TlvType::Identifier, as_bytes(p.id));
  if (!p.omit_signature) tlv_add(sub, TlvType::Signature, std::span(sig).first(p.signature_size));
  auto sealed = encrypt_sub_tlv(key, labelled_nonce(p.nonce), tlv_encode(sub));
  // Zero leaves the sealed value whole. The row with 15 stops one byte short of the 16-byte tag,
  // so there is not even a complete tag to check.
  if (p.sealed_size) sealed->resize(p.sealed_size);
  Tlv8 m3;
  tlv_add(m3, TlvType::State, 3);
  tlv_add(m3, TlvType::EncryptedData, *sealed);
  return tlv_encode(m3);
}

TEST(PairVerify, M3Refusals) {
  MemoryPairingStore store;
  const Bytes seed(32, 0x77);
  store.insert("ctl", *util::ed25519_public_from_seed(seed));
  // The key with 2 as its first byte and zeros after it is no point on the curve. It goes into the
  // store directly, because M5 refuses such a key and pairing could never put it there.
  ControllerKey off_curve{};
  off_curve[0] = 2;
  store.insert("bad-key", off_curve);
  auto parts = [](auto change) {
    M3Parts p;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    M3Parts parts;
    std::string error;
  } cases[] = {
      {"good", parts([](M3Parts&) {}), ""},
      {"sealed as M2", parts([](M3Parts& p) { p.nonce = "PV-Msg02"; }), handshake_text("ChaCha20 decrypt failed")},
      {"sealed value under 16 bytes", parts([](M3Parts& p) { p.sealed_size = 15; }),
       handshake_text("ChaCha20 decrypt failed")},
      {"no identifier", parts([](M3Parts& p) { p.omit_identifier = true; }),
       handshake_text("Verify M3: missing identifier")},
      {"no signature", parts([](M3Parts& p) { p.omit_signature = true; }),
       handshake_text("Verify M3: missing signature")},
      {"identifier not UTF-8", parts([](M3Parts& p) { p.id = "c\xc3"; }),
       handshake_text("Verify M3: invalid identifier encoding")},
      {"unknown controller", parts([](M3Parts& p) { p.id = "stranger"; }), kVerifyFailed},
      {"stored key off the curve", parts([](M3Parts& p) { p.id = "bad-key"; }),
       handshake_text("Verify M3: invalid stored key")},
      {"63-byte signature", parts([](M3Parts& p) { p.signature_size = 63; }),
       handshake_text("Verify M3: invalid signature length")},
      {"signature over another message", parts([](M3Parts& p) { p.sign_wrong_message = true; }), kVerifyFailed},
      {"signed by another key", parts([](M3Parts& p) { p.seed = Bytes(32, 0x78); }), kVerifyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own session, so a row that expects verified to stay false cannot inherit
    // it from the good one.
    VerifyRun run = start_verify();
    auto m4 = process_verify_m3(run.session, build_m3(run, c.parts), store);
    if (c.error.empty()) {
      ASSERT_TRUE(m4.has_value()) << error_text(m4.error());
      EXPECT_TRUE(run.session.verified);
    } else {
      ASSERT_FALSE(m4.has_value());
      EXPECT_EQ(error_text(m4.error()), c.error);
      EXPECT_FALSE(run.session.verified);
    }
  }

  // An M3 sealed for an earlier session does not open in the one that replaced it.
  VerifyRun first = start_verify();
  // Undamaged, so nothing but the change of session can make it fail. The key that seals it comes
  // from the first run's secrets, and the second session derives a different one.
  const Bytes stale = build_m3(first, M3Parts{});
  VerifyRun second = start_verify();
  auto m4 = process_verify_m3(second.session, stale, store);
  ASSERT_FALSE(m4.has_value());
  EXPECT_EQ(error_text(m4.error()), handshake_text("ChaCha20 decrypt failed"));
  // The session that has just refused a message still answers the next with the error that fits
  // it.
  auto missing = process_verify_m3(second.session, hex("060103"), store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()), handshake_text("Verify M3: missing encrypted data"));
}

TEST(SubTlv, SealAndOpen) {
  const Bytes key(32, 3);
  auto sealed = encrypt_sub_tlv(key, labelled_nonce("PV-Msg02"), hex("0101aa"));
  ASSERT_TRUE(sealed.has_value());
  // Three bytes of content and the 16-byte tag.
  EXPECT_EQ(sealed->size(), 19u);
  auto opened = decrypt_sub_tlv(key, labelled_nonce("PV-Msg02"), *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hexs(opened->span()), "0101aa");
  // The label belongs to the nonce, so a value sealed for one message does not open as another,
  // even under the right key. The line below does the same with the right label and a wrong key.
  EXPECT_FALSE(decrypt_sub_tlv(key, labelled_nonce("PV-Msg03"), *sealed).has_value());
  EXPECT_FALSE(decrypt_sub_tlv(Bytes(32, 4), labelled_nonce("PV-Msg02"), *sealed).has_value());
  // The cipher takes a 12-byte nonce and the labels have eight characters, so four zero bytes go
  // in front. Zeros at the end instead would give a nonce that no other implementation of the
  // protocol could match.
  EXPECT_EQ(hexs(labelled_nonce("PS-Msg05")), "00000000" + hexs(as_bytes("PS-Msg05")));
}

}  // namespace
}  // namespace ferrowind::crypto

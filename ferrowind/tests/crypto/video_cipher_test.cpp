/*
 * Checks that VideoCipher yields one continuous AES counter-mode keystream however the data is cut
 * into payloads, and that stream keys and IVs match those of a Python peer. The expected bytes
 * come from helper scripts, so a script that cannot run fails the test. A cipher carries the
 * unused rest of its last keystream block from one payload to the next, and keystream_left reports
 * it. Payloads therefore have to pass through one cipher object in stream order.
 */
#include "crypto/video_cipher.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <string>

#include "support/bytes.hpp"
#include "support/python_peer.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace ferrowind::crypto {
namespace {

using test::Bytes;
using test::hex;

const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f");
// Near the top of the counter, so that a long run also crosses the 128-bit wrap.
const Bytes kIv = hex("fffffffffffffffffffffffffffffff0");

// One pass of the `cryptography` package over the whole sequence.
Bytes peer_keystream(std::size_t n) {
  auto out = test::run_python_peer("aes_ctr_peer.py",
                                   {util::hex_encode(kKey), util::hex_encode(kIv), std::to_string(n)});
  EXPECT_TRUE(out.has_value());
  // If the script failed, the text and the returned bytes are empty, and the caller's size check
  // then ends the test.
  std::string text = out.value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return hex(text);
}

// A line break at the very end adds no empty entry, so the count equals the number of lines
// printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The two lists run in parallel. For {5, 20, 7}: 5 bytes of a 16-byte block leave 11; the next 20
// take those 11 and 9 of a new block, leaving 7; the last 7 use these up.
struct SplitCase {
  std::vector<std::size_t> payloads;
  // keystream_left after each payload
  std::vector<std::size_t> left;
};

TEST(VideoCipher, AnySplitIntoPayloadsIsOnePassOfCounterMode) {
  const SplitCase cases[] = {
      {{5, 20, 7}, {11, 7, 0}},
      // Empty payloads change nothing, also with keystream left over.
      {{0, 3, 0, 0, 13}, {0, 13, 13, 13, 0}},
      // Shorter than what is left: no new block is drawn.
      {{5, 4, 7}, {11, 7, 0}},
      {{16, 16}, {0, 0}},
      // 13 left, 6,249 whole blocks, a last partial block of 3.
      {{3, 100000}, {13, 13}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15}},
  };
  std::size_t longest = 0;
  for (const auto& c : cases)
    longest = std::max(longest, std::accumulate(c.payloads.begin(), c.payloads.end(), std::size_t{0}));
  // One keystream of 3 + 100000 = 100003 bytes serves all cases, since each starts a new cipher
  // with the same key and IV. The IV lies 16 blocks below the wrap, so the counter passes zero
  // after 256 bytes, which only the longest case reaches.
  const Bytes keystream = peer_keystream(longest);
  ASSERT_EQ(keystream.size(), longest);

  for (const auto& c : cases) {
    auto cipher = VideoCipher::create(kKey, kIv);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->keystream_left(), 0u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      // XOR with zeros leaves the bare keystream in the payload, ready to be compared.
      Bytes payload(c.payloads[i], 0);
      video_keystream_apply(*cipher, payload);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), keystream.begin() + static_cast<std::ptrdiff_t>(at)))
          << "payload " << i << " of case starting " << c.payloads[0];
      EXPECT_EQ(cipher->keystream_left(), c.left[i]) << "after payload " << i;
      at += payload.size();
    }
  }
}

TEST(VideoCipher, DecryptsWhatItEncrypted) {
  Bytes data(1000);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  const Bytes plain = data;
  auto enc = VideoCipher::create(kKey, kIv);
  auto dec = VideoCipher::create(kKey, kIv);
  // 333 bytes are 20 whole blocks and 13 bytes, so the second call begins inside a block.
  // Decrypting in a single call shows that the cut leaves no trace; counter mode applies the same
  // XOR both ways.
  video_keystream_apply(*enc, std::span(data).first(333));
  video_keystream_apply(*enc, std::span(data).subspan(333));
  EXPECT_NE(data, plain);
  video_keystream_apply(*dec, data);
  EXPECT_EQ(data, plain);
}

TEST(VideoCipher, RefusesWrongSizes) {
  EXPECT_FALSE(VideoCipher::create(Bytes(15), kIv).has_value());
  EXPECT_FALSE(VideoCipher::create(kKey, Bytes(32)).has_value());
}

TEST(DeriveStreamKeyIv, MatchesHashlibForSignedAndUnsignedIds) {
  const Bytes base = util::random_vector(16);
  // Each id appears twice: as the decimal text the peer receives and as the 64-bit pattern used
  // here. Negative ids are two's complement, so -1 has all bits set and -2^63 only the top one,
  // while 2^63 + 5 is beyond the signed range.
  const std::pair<const char*, std::uint64_t> ids[] = {
      {"-1", ~std::uint64_t{0}},
      {"0", 0},
      {"4611686018427387904", std::uint64_t{1} << 62},
      {"9223372036854775813", (std::uint64_t{1} << 63) + 5},
      {"-9223372036854775808", std::uint64_t{1} << 63},
  };
  std::vector<std::string> args{"stream-keys", util::hex_encode(base)};
  for (const auto& [text, id] : ids) args.emplace_back(text);
  const auto out = test::run_python_peer("stream_setup_peer.py", args);
  ASSERT_TRUE(out);
  const auto expected = lines(*out);
  ASSERT_EQ(expected.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const auto derived = derive_stream_key_iv(base, ids[i].second);
    // The peer prints one line for each id, in argument order: key and IV in hex with a space
    // between.
    EXPECT_EQ(util::hex_encode(derived.key.span()) + " " + util::hex_encode(derived.iv.span()), expected[i])
        << ids[i].first;
  }
}

}  // namespace
}  // namespace ferrowind::crypto

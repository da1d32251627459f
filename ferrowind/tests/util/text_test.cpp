#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "util/crypto.hpp"
#include "util/secret_bytes.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace ferrowind::util {
namespace {

std::vector<std::uint8_t> bytes(std::string_view hex) { return *hex_decode(hex); }

TEST(Text, HexAndMacForms) {
  auto mac = bytes("a1b2c3d4e5f6");
  EXPECT_EQ(hex_encode(mac), "a1b2c3d4e5f6");
  EXPECT_EQ(format_mac_colon(mac), "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(format_mac_compact(mac), "A1B2C3D4E5F6");
  EXPECT_EQ(hex_decode("A1b2"), bytes("a1b2"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Text, TrimTakesAsciiSpaceFromBothEndsOnly) {
  EXPECT_EQ(util::trim_ascii_space(" \t\r\n\f\vx y\v\f\n\r\t "), "x y");
  EXPECT_EQ(util::trim_ascii_space(" \t "), "");
  EXPECT_EQ(util::trim_ascii_space(""), "");
  // Not ASCII space: a no-break space (U+00A0) stays.
  EXPECT_EQ(util::trim_ascii_space("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                        // truncated two-byte sequence
      {"\xE2\x82", r},                    // truncated three-byte sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},   // the euro sign
      {"\xED\xA0\x80", r + r + r},        // a surrogate is three invalid bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Crypto, Sha256AndEd25519PublicKey) {
  const std::string abc = "abc";
  auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(hex_encode(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 8032 section 7.1, test 1.
  auto pub = ed25519_public_from_seed(bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex_encode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_FALSE(ed25519_public_from_seed(bytes("00")));
}

TEST(Crypto, RandomBytesAndConstantTimeEqual) {
  auto a = random_vector(32), b = random_vector(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(31)));
}

TEST(SecretBytes, MovesLeaveNothingBehind) {
  SecretBytes s(bytes("0102030405"));
  SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.size(), 5u);
  auto copy = t.clone();
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(copy.span()[4], 5);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesOnceAndReleaseHandsItOn) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueFd read_end(ends[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), ends[0]);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
  int released = -1;
  {
    UniqueFd write_end(ends[1]);
    released = write_end.release();
  }
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
}  // namespace ferrowind::util

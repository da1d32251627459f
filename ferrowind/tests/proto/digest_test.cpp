/*
 * Checks digest authentication against fixed expected hashes: first whole header values through
 * verify_digest, then field extraction, the MD5 of joined parts and nonce generation on their own.
 * The local verify helper holds realm, password, nonce, method and uri constant, so the header
 * tables vary only the header text. Accepted forms and near misses share one known response, which
 * ties a refusal to what was altered in the header.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proto/digest.hpp"

namespace ferrowind::proto {
namespace {

// Expected responses below were computed with Python's hashlib, independently of this code.
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
// Nonce, uri and the method in verify all enter the hash behind kResponse, so changing one of them
// means computing the expected responses again.
constexpr std::string_view kUri = "rtsp://192.0.2.1/3512332862";
constexpr std::string_view kResponse = "9f1a46c92f046342c707e75ed483375b";  // user iphone, password secret

// The response follows the RFC 2069 scheme: MD5 of user:realm:password, then the nonce, then MD5
// of method:uri, joined by colons. Only the user name comes from the header alone; the other
// inputs are fixed here.
bool verify(std::string_view header) { return verify_digest("airplay", "secret", kNonce, "SETUP", kUri, header); }

TEST(Digest, Rfc2069Example) {
  // The response printed in RFC 2069 section 2.4 is a known erratum; this is the value its
  // algorithm gives.
  const std::string header =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  EXPECT_TRUE(verify_digest("testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                            "/dir/index.html", header));
  // Swaps the first four hex digits of the response and keeps its length, so the header still
  // parses and the refusal must come from comparing hashes.
  EXPECT_FALSE(verify_digest("testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                             "/dir/index.html", std::string(header).replace(header.find("1949"), 4, "e966")));
}

TEST(Digest, AcceptedForms) {
  // The response with an empty user name differs from kResponse because the name is hashed. In the
  // last case the hash for "x" would not match, so it passes only if the second username is the
  // one used.
  const std::string cases[] = {
      "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + std::string(kNonce) + "\", uri=\"" +
          std::string(kUri) + "\", response=\"" + std::string(kResponse) + "\"",
      // Any order, no spaces, an extra field.
      "Digest response=\"" + std::string(kResponse) + "\",uri=\"" + std::string(kUri) +
          "\",algorithm=\"MD5\",nonce=\"" + std::string(kNonce) + "\",realm=\"airplay\",username=\"iphone\"",
      // An empty user name enters the first hash as the empty text.
      "Digest username=\"\", realm=\"airplay\", nonce=\"" + std::string(kNonce) + "\", uri=\"" + std::string(kUri) +
          "\", response=\"5efa2b247a20fea873c0616ccbfac4c6\"",
      // A later field of the same name replaces the earlier one.
      "Digest username=\"x\", username=\"iphone\", realm=\"airplay\", nonce=\"" + std::string(kNonce) + "\", uri=\"" +
          std::string(kUri) + "\", response=\"" + std::string(kResponse) + "\"",
  };
  for (const auto& c : cases) EXPECT_TRUE(verify(c)) << c;
}

TEST(Digest, NearMissesFail) {
  // Owned strings, because std::string has no operator+ that takes a string_view in the
  // concatenations below.
  const std::string n(kNonce), u(kUri), r(kResponse);
  struct Case {
    const char* what;
    std::string header;
  };
  std::string upper = r;
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF. Digits pass through unchanged, and the letters in kResponse make the result differ from
  // it.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The headers that carry kResponse each spoil one aspect of an accepted header. The stale nonce
  // drops the first digit and appends a 0, so it is still 32 hex digits long and only its value is
  // wrong.
  const Case cases[] = {
      {"lower-case scheme",
       "digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u + "\", response=\"" + r + "\""},
      {"upper-case hex", "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u +
                             "\", response=\"" + upper + "\""},
      {"uri with a query", "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u +
                               "?x=1\", response=\"" + r + "\""},
      {"realm in another case",
       "Digest username=\"iphone\", realm=\"AirPlay\", nonce=\"" + n + "\", uri=\"" + u + "\", response=\"" + r + "\""},
      {"stale nonce", "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n.substr(1) + "0\", uri=\"" + u +
                          "\", response=\"" + r + "\""},
      {"no uri", "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", response=\"" + r + "\""},
      {"quality-of-protection form",
       "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u +
           "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"734dccd4a58126e3477ff28294b17790\""},
      {"other user's response",
       "Digest username=\"ipad\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u + "\", response=\"" + r + "\""},
      {"user name without its closing quote",
       "Digest username=\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u + "\", response=\"" + r + "\""},
      {"space before the equals sign", "Digest username =\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" +
                                           u + "\", response=\"" + r + "\""},
      {"unquoted value",
       "Digest username=iphone, realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u + "\", response=\"" + r + "\""},
      {"other scheme", "Basic aXBob25lOnNlY3JldA=="},
      {"too short", "Diges"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(c.header)) << c.what;
  // A request without the header arrives as nullopt and is refused like a malformed one.
  EXPECT_FALSE(verify_digest("airplay", "secret", kNonce, "SETUP", kUri, std::nullopt));
  const std::string good = "Digest username=\"iphone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"" + u +
                           "\", response=\"" + r + "\"";
  // Proves the unaltered header verifies, since otherwise the two refusals after it would show
  // nothing. They change the password, which is in the first hash, and the method, which is in the
  // second.
  ASSERT_TRUE(verify(good));
  EXPECT_FALSE(verify_digest("airplay", "wrong", kNonce, "SETUP", kUri, good));
  EXPECT_FALSE(verify_digest("airplay", "secret", kNonce, "RECORD", kUri, good));
}

TEST(Digest, FieldExtraction) {
  EXPECT_EQ(digest_field("uri=\"/a\"", "uri"), "/a");
  // An empty quoted value is present but empty, which is distinct from an absent field; an empty
  // user name can verify only because of this.
  EXPECT_EQ(digest_field("uri=\"\"", "uri"), "");
  // The opening quote must not serve as the closing one as well.
  EXPECT_FALSE(digest_field("uri=\"", "uri"));
  EXPECT_FALSE(digest_field("uri=\"/a", "uri"));
  // Field names are matched with their case, and the quote must follow the equals sign directly.
  EXPECT_FALSE(digest_field("URI=\"/a\"", "uri"));
  EXPECT_FALSE(digest_field("uri= \"/a\"", "uri"));
  EXPECT_FALSE(digest_field("", "uri"));
}

TEST(Digest, Md5OfParts) {
  const std::string_view abc[] = {"abc"};
  EXPECT_EQ(md5_hex_of_parts(abc), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 test suite
  // The result is not the MD5 of "ab": the boundary between parts enters the hash, as the
  // colon-separated digest inputs require.
  const std::string_view ab[] = {"a", "b"};
  EXPECT_EQ(md5_hex_of_parts(ab), "d8160c9b3dc20d4e931aeb4f45262155");
  // A single empty part adds no separator, so this is the well-known MD5 of no bytes.
  const std::string_view none[] = {""};
  EXPECT_EQ(md5_hex_of_parts(none), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, Nonces) {
  // A set drops repeats, so its size of 16 at the end proves that the 16 nonces all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const auto nonce = generate_nonce(32);
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(generate_nonce(8).size(), 8u);
  // The argument is a length in hex digits, capped at 32; zero gives an empty string rather than
  // an error.
  EXPECT_EQ(generate_nonce(64).size(), 32u);
  EXPECT_EQ(generate_nonce(0), "");
}

}  // namespace
}  // namespace ferrowind::proto

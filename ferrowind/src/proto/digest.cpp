/*
 * Makes nonces and checks a client's Digest Authorization value against a password. verify_digest
 * splits the value at commas, lets digest_field pick out five required fields, then rebuilds the
 * expected response with md5_hex_of_parts and compares the two. No nonce is remembered here: the
 * caller must keep the one it sent and pass it back in.
 */
#include "proto/digest.hpp"

#include <openssl/evp.h>

#include <random>

#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::proto {

namespace {

std::array<std::uint8_t, 16> md5(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t, 16> digest) { return util::hex_encode(digest); }

std::string md5_hex_of_parts(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The colon goes between parts only, so "a" and "b" give "a:b"; an empty part still keeps its
    // colon.
    if (i) joined.push_back(':');
    joined.append(parts[i]);
  }
  return hex_lower(md5(joined));
}

std::string generate_nonce(std::size_t n) {
  std::array<std::uint8_t, 16> seed{};
  if (!util::random_bytes(seed)) {
    // The nonce only has to be unpredictable, so the system's other source serves.
    log::warn("ferrowind::proto::digest", "Secure random source failed; nonce drawn from std::random_device");
    std::random_device device;
    for (auto& b : seed) b = static_cast<std::uint8_t>(device());
  }
  const std::string text(reinterpret_cast<const char*>(seed.data()), seed.size());
  // The 16 hashed bytes make 32 hex digits, so a larger n still gives 32 and an n of 0 gives an
  // empty string.
  return hex_lower(md5(text)).substr(0, std::min<std::size_t>(n, 32));
}

std::optional<std::string_view> digest_field(std::string_view part, std::string_view key) {
  // The 3 stands for the equals sign and two quotes. It keeps the indexing in range and stops one
  // quote from serving as both: realm=" has 7 characters where 8 are needed.
  if (part.size() < key.size() + 3 || !part.starts_with(key) || part[key.size()] != '=' ||
      part[key.size() + 1] != '"' || part.back() != '"')
    return std::nullopt;
  // For realm="abc", 11 characters long, this takes 3 characters from offset 7.
  return part.substr(key.size() + 2, part.size() - key.size() - 3);
}

bool verify_digest(std::string_view realm, std::string_view password, std::string_view nonce, std::string_view method,
                   std::string_view uri, std::optional<std::string_view> authorization) {
  if (!authorization || authorization->size() < 6 || !authorization->starts_with("Digest")) return false;
  constexpr std::string_view keys[] = {"username", "realm", "nonce", "uri", "response"};
  std::optional<std::string_view> fields[5];
  std::string_view rest = authorization->substr(6);
  for (;;) {
    const auto comma = rest.find(',');
    const auto part = util::trim_ascii_space(rest.substr(0, comma));
    // Unknown fields match no key and are passed over; a field given twice keeps its last value.
    for (std::size_t k = 0; k < 5; ++k) {
      if (auto value = digest_field(part, keys[k])) {
        fields[k] = value;
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto& f : fields)
    if (!f) return false;
  const auto& [username, got_realm, got_nonce, got_uri, response] = fields;
  // These must equal the caller's own values, so a response made for another nonce or uri is
  // refused before any hashing.
  if (*got_realm != realm || *got_nonce != nonce || *got_uri != uri) return false;

  const std::string_view a1[] = {*username, realm, password};
  const std::string ha1 = md5_hex_of_parts(a1);
  const std::string_view a2[] = {method, uri};
  const std::string ha2 = md5_hex_of_parts(a2);
  const std::string_view all[] = {ha1, nonce, ha2};
  const std::string expected = md5_hex_of_parts(all);
  // The comparison takes constant time so that its duration does not tell how much of a guess was
  // right.
  return util::constant_time_equal(bytes(*response), bytes(expected));
}

}  // namespace ferrowind::proto

#pragma once

// HTTP Digest access authentication in the RFC 2069 form (no quality of protection).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrowind::proto {

// The first min(n, 32) characters of a fresh nonce of 32 lower-case hex digits.
std::string generate_nonce(std::size_t n);

// True only when the Authorization value carries the given realm, nonce and uri and a
// response made with the password. Any user name is accepted.
bool verify_digest(std::string_view realm, std::string_view password, std::string_view nonce, std::string_view method,
                   std::string_view uri, std::optional<std::string_view> authorization);

// The text between `key="` and the closing quote of a trimmed part, or nothing.
std::optional<std::string_view> digest_field(std::string_view part, std::string_view key);

// MD5 of the parts joined by colons, in lower-case hex.
std::string md5_hex_of_parts(std::span<const std::string_view> parts);

std::string hex_lower(std::span<const std::uint8_t, 16> bytes);

}  // namespace ferrowind::proto

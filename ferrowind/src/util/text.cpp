/*
 * Turns bytes into text and back, checks and repairs UTF-8, and trims, splits and compares
 * strings. The strict utf8_sequence sits under validation, sequence length and lossy conversion,
 * while the white space split walks the text with its own next_code_point. Case handling touches
 * ASCII letters alone, so no result depends on the locale. Functions that give back a string_view
 * point into the caller's text, which has to outlive the result. No state is kept between calls.
 */
#include "util/text.hpp"

#include <utility>

namespace ferrowind::util {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Gives -1 for a character that is no hex digit, so callers must test the sign before they combine
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The colons flag picks the letter case as well as the separator: the colon form is lower case,
// the compact form upper case.
std::string format_mac(std::span<const std::uint8_t> mac, bool colons) {
  std::string out;
  out.reserve(mac.size() * 3);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (colons && i) out.push_back(':');
    const char* digits = colons ? kLowerHex : kUpperHex;
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 0xf]);
  }
  return out;
}

// Length of the valid UTF-8 sequence at p, or 0 when it is not one; `bad` is set to the
// length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t& bad) {
  // Reads the first byte unchecked, so s must not be empty; the callers test for that first.
  const std::uint8_t b0 = s[0];
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // The limits narrow the second byte alone. After E0 or F0 they shut out overlong forms, after ED
  // the surrogates, and after F4 anything above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    std::uint8_t b = s[i];
    std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Grows with each accepted byte. For E2 82 41 the second byte fits and the third does not, so
    // bad ends at 2 and the 41 is read again as a character of its own.
    bad = i + 1;
  }
  return need;
}
}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t bad = 0;
  return utf8_sequence(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), bad);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank or empty text stops here, so the search from the end below is sure to find a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xf]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int h = hex_value(text[2 * i]), l = hex_value(text[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

std::string format_mac_colon(std::span<const std::uint8_t> mac) { return format_mac(mac, true); }
std::string format_mac_compact(std::span<const std::uint8_t> mac) { return format_mac(mac, false); }

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop moves on even when the first byte is wrong.
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(s.subspan(i), bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// One code point of UTF-8 text at `at`, and its length; invalid bytes count as one byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || at + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  // Holds the start of the token being read and is empty between tokens, which is why a run of
  // spaces adds no empty token.
  std::optional<std::size_t> start;
  while (at < s.size()) {
    const auto [cp, len] = next_code_point(s, at);
    if (is_unicode_space(cp)) {
      if (start) tokens.push_back(s.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
    at += len;
  }
  if (start) tokens.push_back(s.substr(*start));
  return tokens;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = s.find(sep);
    // When no separator is left, at is npos and substr takes the whole rest. Splitting "a,,b" at a
    // comma gives "a", "" and "b", and empty text gives one empty piece.
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::string bracketed_list(std::span<const std::string_view> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace ferrowind::util

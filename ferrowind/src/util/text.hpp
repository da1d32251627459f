#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::util {

// Lower-case hex, two digits a byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case; none for odd lengths or other characters.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// "a1:b2:c3:d4:e5:f6": the device id form
std::string format_mac_colon(std::span<const std::uint8_t> mac);
// "A1B2C3D4E5F6": the form in the RAOP instance name
std::string format_mac_compact(std::span<const std::uint8_t> mac);
// UTF-8 text with every invalid sequence replaced by U+FFFD, as a lossy decoder does it
// (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
bool is_valid_utf8(std::string_view text);
// Length of the valid UTF-8 sequence at the start of text (1 for ASCII), or 0 when it is none.
std::size_t utf8_sequence_length(std::string_view text);
std::string ascii_lower(std::string_view text);
// The text without the ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// The tokens between runs of Unicode white space in UTF-8 text; none at either end. A byte
// that is not valid UTF-8 is a character that is not space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The pieces between each `sep`: one more than there are separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char sep);
// "[a, b, c]", the items as they are: how a log field shows a list of names.
std::string bracketed_list(std::span<const std::string_view> items);

}  // namespace ferrowind::util

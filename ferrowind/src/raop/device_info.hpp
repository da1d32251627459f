#pragma once

// What the receiver says about itself: the fixed device values and the status flags, shared by
// GET /info, the "updateInfo" event and the mDNS TXT records.

#include <cstdint>
#include <string_view>

namespace ferrowind::raop {

inline constexpr std::uint64_t kFeatures = 0x527FFEE6;
inline constexpr std::string_view kModel = "AppleTV2,1";
inline constexpr std::string_view kProtocolVersion = "1.1";
inline constexpr std::string_view kSourceVersion = "366.0";

// 0x4 without a PIN; with one 0x204, and 0x604 once a controller is paired.
constexpr std::uint32_t status_flags(bool has_pin, bool has_pairings) {
  if (!has_pin) return 0x4;
  return has_pairings ? 0x604 : 0x204;
}

}  // namespace ferrowind::raop

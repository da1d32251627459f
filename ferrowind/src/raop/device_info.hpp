#pragma once

// What the receiver says about itself: the fixed device values and the status flags, shared by
// GET /info, the "updateInfo" event and the mDNS TXT records.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proto/plist.hpp"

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

// What GET /info reports, read from the server's shared state at the time of the request.
struct DeviceFacts {
  std::span<const std::uint8_t> hardware_address;
  std::string_view pairing_id;
  std::string_view name;
  // A PIN counts as configured when present, even if empty.
  bool has_pin = false;
  bool has_pairings = false;
  std::span<const std::uint8_t> identity_seed;
  bool has_video_sink_factory = false;
};

// The GET /info dictionary, entries in the order senders get them.
proto::plist::Dictionary build_info_dictionary(const DeviceFacts& facts);

// The complete "updateInfo" request (head and binary property-list body) pushed once over an
// event channel; none when the property list cannot be written.
std::optional<std::vector<std::uint8_t>> build_update_info(bool has_pin, bool has_pairings);

}  // namespace ferrowind::raop

#pragma once

// The few lines of a stream announcement that the receiver needs.

#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::proto {

// Values exactly as written after their line's prefix.
struct SdpInfo {
  std::optional<std::string> version;      // v=, the last wins
  std::optional<std::string> connection;   // c=, the last wins
  std::optional<std::string> rtpmap;       // a=rtpmap:, the first wins
  std::optional<std::string> fmtp;         // a=fmtp:, the first wins
  std::optional<std::string> aesiv;        // a=aesiv:, the last wins
  std::optional<std::string> min_latency;  // a=min-latency:, the last wins
  bool operator==(const SdpInfo&) const = default;
};

// Never fails: lines it does not know are skipped.
SdpInfo parse_sdp(std::string_view text);

}  // namespace ferrowind::proto

/*
 * Cuts a stream announcement into lines and copies the known ones into an SdpInfo, with attribute
 * lines passed on to take_attribute.
 */
#include "proto/sdp.hpp"

namespace ferrowind::proto {

namespace {

void take_attribute(SdpInfo& info, std::string_view value) {
  // The first colon ends the name, so a value may hold further colons; an attribute without one is
  // ignored.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return;
  const auto name = value.substr(0, colon);
  const std::string rest(value.substr(colon + 1));
  if (name == "rtpmap") {
    if (!info.rtpmap) info.rtpmap = rest;
  } else if (name == "fmtp") {
    if (!info.fmtp) info.fmtp = rest;
  } else if (name == "aesiv") {
    info.aesiv = rest;
  } else if (name == "min-latency") {
    info.min_latency = rest;
  }
}

}  // namespace

SdpInfo parse_sdp(std::string_view text) {
  SdpInfo info;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Without a newline, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const auto value = line.substr(2);
    switch (line[0]) {
      case 'v': info.version = std::string(value); break;
      case 'c': info.connection = std::string(value); break;
      case 'a': take_attribute(info, value); break;
      default: break;
    }
  }
  return info;
}

}  // namespace ferrowind::proto

/*
 * Builds the property lists that describe the receiver: the dictionary for GET /info and the
 * complete updateInfo request for an event channel. Both take their fixed values and status flags
 * from the same header definitions, so the two descriptions agree. Neither function keeps state;
 * the changing facts come in as arguments.
 */
#include "raop/device_info.hpp"

#include <fmt/core.h>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace plist = proto::plist;

proto::plist::Dictionary build_info_dictionary(const DeviceFacts& facts) {
  const std::string device_id = util::format_mac_colon(facts.hardware_address);
  // Only the public half derived from the seed is published. If derivation fails, the entry is
  // still present with an empty string.
  const auto pk = util::ed25519_public_from_seed(facts.identity_seed);
  plist::Dictionary info;
  info.insert("deviceID", device_id);
  info.insert("macAddress", device_id);
  info.insert("pi", facts.pairing_id);
  info.insert("name", facts.name);
  info.insert("features", kFeatures);
  info.insert("model", kModel);
  info.insert("protocolVersion", kProtocolVersion);
  info.insert("sourceVersion", kSourceVersion);
  info.insert("statusFlags", status_flags(facts.has_pin, facts.has_pairings));
  info.insert("pk", pk ? util::hex_encode(*pk) : std::string());
  // Without a video sink factory the displays key is left out entirely, rather than sent as an
  // empty array.
  if (facts.has_video_sink_factory) {
    plist::Dictionary display;
    display.insert("widthPixels", 1920u);
    display.insert("heightPixels", 1080u);
    display.insert("uuid", "ferrowind_display");
    display.insert("maxFPS", 30u);
    display.insert("features", 2u);
    info.insert("displays", plist::Array{plist::Value(std::move(display))});
  }
  return info;
}

std::optional<std::vector<std::uint8_t>> build_update_info(bool has_pin, bool has_pairings) {
  plist::Dictionary value;
  value.insert("statusFlags", status_flags(has_pin, has_pairings));
  value.insert("features", kFeatures);
  value.insert("model", kModel);
  value.insert("sourceVersion", kSourceVersion);
  value.insert("protocolVersion", kProtocolVersion);
  plist::Dictionary outer;
  outer.insert("type", "updateInfo");
  outer.insert("value", std::move(value));
  // The body is written first because the head needs its exact size: a 300-byte list gives
  // "Content-Length: 300".
  auto body = plist::write_binary(outer);
  if (!body) return std::nullopt;
  const std::string head = fmt::format(
      "POST /command RTSP/1.0\r\nContent-Length: {}\r\nContent-Type: application/x-apple-binary-plist\r\nCSeq: 0\r\n\r\n",
      body->size());
  // Head and body are joined as bytes, since a binary property list can contain zero bytes.
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

}  // namespace ferrowind::raop

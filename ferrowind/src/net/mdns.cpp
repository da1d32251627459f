/*
 * Collects and checks the TXT properties of a DNS-SD service and builds the record a responder
 * announces. make_service_record refuses bad properties before a record exists, and the same check
 * can be run again on a finished record.
 */
#include "net/mdns.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <utility>

#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::net {

namespace {
constexpr std::size_t kMaxTxtItem = 255;
}  // namespace

TxtProperties collect_txt_properties(const TxtRecord& txt) {
  TxtProperties out;
  for (const auto& e : txt) out.insert_or_assign(e.key, e.value);
  return out;
}

std::string ServiceRecord::full_name() const { return instance_name + "." + service_type; }

std::optional<std::string> check_txt_properties(const TxtProperties& txt) {
  // The map is walked in key order, so with several bad properties the reason names the first by
  // key.
  for (const auto& [key, value] : txt) {
    if (key.empty()) return std::string("TXT key is empty");
    for (unsigned char c : key) {
      if (c < 0x20 || c > 0x7E) return fmt::format("TXT key {:?} is not printable ASCII", util::utf8_lossy(key));
      if (c == '=') return fmt::format("TXT key {:?} contains '='", key);
    }
    // The 1 is for "=": a 3-byte key takes a value of up to 251 bytes (3 + 1 + 251 = 255).
    if (key.size() + 1 + value.size() > kMaxTxtItem)
      return fmt::format("TXT property {:?} is longer than {} bytes", key, kMaxTxtItem);
  }
  return std::nullopt;
}

std::expected<ServiceRecord, std::string> make_service_record(std::string_view service_type,
                                                              std::string_view instance_name, std::uint16_t port,
                                                              TxtProperties txt) {
  if (auto refusal = check_txt_properties(txt)) return std::unexpected(std::move(*refusal));
  return ServiceRecord{std::string(service_type), std::string(instance_name), port, std::move(txt)};
}

bool mdns_registration_disabled() {
  const char* ci = std::getenv("CI");
  // The value is not read as a flag: CI=false turns registration off just as CI=true does.
  return ci && util::is_valid_utf8(ci);
}

}  // namespace ferrowind::net

#pragma once

// The system's mDNS responder and browser: the Avahi daemon, reached over D-Bus through its
// client library, driven from a poll thread of its own.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/mdns.hpp"

namespace ferrowind::net {

// Fails with the daemon's error text, for example when no daemon runs.
std::expected<std::unique_ptr<MdnsResponder>, std::string> start_avahi_responder();
std::expected<std::unique_ptr<MdnsBrowser>, std::string> start_avahi_browser(std::string_view service_type);

}  // namespace ferrowind::net

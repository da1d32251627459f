#pragma once

// DNS-SD services as an mDNS responder announces them and a browser finds them. The
// responder and the browser are interfaces so that the system daemon (mdns_avahi) and the test
// fake are interchangeable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::net {

struct TxtEntry {
  std::string key;
  std::string value;
  bool operator==(const TxtEntry&) const = default;
};
using TxtRecord = std::vector<TxtEntry>;
using TxtProperties = std::map<std::string, std::string, std::less<>>;

// A key that occurs twice keeps its last value.
TxtProperties collect_txt_properties(const TxtRecord& txt);

// A service as the responder is asked to announce it. The host is the responder's own: a name
// supplied by us would give SRV records without addresses wherever it differs from the
// daemon's.
struct ServiceRecord {
  std::string service_type;
  std::string instance_name;
  std::uint16_t port = 0;
  TxtProperties txt;
  // "<instance>.<type>", for example "Kitchen._ipp._tcp.local.".
  std::string full_name() const;
};

// None when DNS-SD allows the properties, else why not: a key must be non-empty printable
// US-ASCII without "=", and key, "=" and value together fit in 255 bytes.
std::optional<std::string> check_txt_properties(const TxtProperties& txt);
// The record, or the reason the properties are refused.
std::expected<ServiceRecord, std::string> make_service_record(std::string_view service_type,
                                                              std::string_view instance_name, std::uint16_t port,
                                                              TxtProperties txt);

// An mDNS responder that runs on its own thread; every operation hands it a command and
// returns. Failures the responder meets later (a name collision) are its own to log.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  virtual std::expected<void, std::string> register_service(const ServiceRecord& record) = 0;
  virtual void unregister_service(std::string_view full_name) = 0;
  virtual void shutdown() = 0;
};
using ResponderFactory = std::function<std::expected<std::unique_ptr<MdnsResponder>, std::string>()>;

// The system responder (the Avahi daemon).
ResponderFactory system_responder();

struct ResolvedService {
  std::string full_name;
  std::uint16_t port = 0;
};

// A browse of one service type that yields resolved services as they are found.
class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  // The next resolved service, waiting at most `timeout`; none on time-out or when the browse
  // has ended.
  virtual std::optional<ResolvedService> next_resolved(std::chrono::milliseconds timeout) = 0;
};
using BrowserFactory =
    std::function<std::expected<std::unique_ptr<MdnsBrowser>, std::string>(std::string_view service_type)>;

BrowserFactory system_browser();

// The environment variable CI, set to any valid text, turns registration off.
bool mdns_registration_disabled();

}  // namespace ferrowind::net

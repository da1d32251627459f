#pragma once

// The receiver's DNS-SD advertisement: the two TXT records, the instance names, and the
// advertiser that hands them to an mDNS responder. The responder and the browser are
// interfaces so that the system daemon (mdns_avahi) and the test fake are interchangeable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "raop/config.hpp"

namespace ferrowind::raop {
struct RaopServer;
}

namespace ferrowind::net {

inline constexpr std::string_view kRaopServiceType = "_raop._tcp.local.";
inline constexpr std::string_view kAirPlayServiceType = "_airplay._tcp.local.";

struct TxtEntry {
  std::string key;
  std::string value;
  bool operator==(const TxtEntry&) const = default;
};
using TxtRecord = std::vector<TxtEntry>;
using TxtProperties = std::map<std::string, std::string, std::less<>>;

struct Advertisement {
  // The hardware address in compact form, "@", the receiver name.
  std::string raop_instance_name;
  std::string name;
  TxtRecord raop_txt;
  TxtRecord airplay_txt;
  std::uint16_t port = 0;
  bool operator==(const Advertisement&) const = default;
};

// "0x" and upper-case hex digits without leading zeros.
std::string format_hex_flag(std::uint64_t value);
// The feature mask as its low and high 32-bit halves: "0x527FFEE6,0x0".
std::string format_features(std::uint64_t features);

// The full profile, announced in AirPlay 2 mode.
Advertisement build_txt_records(std::string_view name, std::uint16_t port, std::span<const std::uint8_t> hardware_address,
                                bool has_password, std::string_view pk_text, std::string_view pairing_id, bool has_pin,
                                bool has_pairings);
// The legacy profile, announced in AirPlay 1 mode.
Advertisement build_txt_records_legacy(std::string_view name, std::uint16_t port,
                                       std::span<const std::uint8_t> hardware_address, bool has_password,
                                       const raop::Ap1Advertisement& ap1);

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
  // "<instance>.<type>", for example "A1B2C3D4E5F6@Living Room._raop._tcp.local.".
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

// A running responder and the services registered through it. Discarding it unregisters what
// is still registered and shuts the responder down.
class MdnsAdvertiser {
 public:
  explicit MdnsAdvertiser(std::unique_ptr<MdnsResponder> responder);
  MdnsAdvertiser(MdnsAdvertiser&& other) noexcept;
  MdnsAdvertiser& operator=(MdnsAdvertiser&& other) noexcept;
  ~MdnsAdvertiser();

  const std::optional<std::string>& raop_fullname() const { return raop_fullname_; }
  const std::optional<std::string>& airplay_fullname() const { return airplay_fullname_; }

 private:
  friend Result<void> register_raop(MdnsAdvertiser&, const Advertisement&);
  friend Result<void> register_airplay(MdnsAdvertiser&, const Advertisement&);
  friend void unregister_raop(MdnsAdvertiser&);
  friend void unregister_airplay(MdnsAdvertiser&);
  friend void shutdown_advertiser(MdnsAdvertiser&);

  std::unique_ptr<MdnsResponder> responder_;
  std::optional<std::string> raop_fullname_;
  std::optional<std::string> airplay_fullname_;
};

Result<MdnsAdvertiser> new_advertiser(const ResponderFactory& factory = system_responder());
Result<void> register_raop(MdnsAdvertiser& advertiser, const Advertisement& ad);
Result<void> register_airplay(MdnsAdvertiser& advertiser, const Advertisement& ad);
// Without a stored name they do nothing; they do not wait for the responder.
void unregister_raop(MdnsAdvertiser& advertiser);
void unregister_airplay(MdnsAdvertiser& advertiser);
void shutdown_advertiser(MdnsAdvertiser& advertiser);

// The environment variable CI, set to any valid text, turns registration off.
bool mdns_registration_disabled();

// new_advertiser, register_raop and, in AirPlay 2 mode, register_airplay; on a failure the
// advertiser made so far is discarded. None when CI turns registration off.
Result<std::optional<MdnsAdvertiser>> advertise(const Advertisement& ad, raop::AirPlayMode mode,
                                                const ResponderFactory& factory = system_responder());

// The advertisement of a started server: its name, identity, hardware address, mode and
// bound port. The status flags are those of this moment; later pairings do not change them.
Advertisement build_advertisement(const raop::RaopServer& server);

// Run by the application after start_server: registers the services and keeps the
// advertiser in the server, replacing one kept before. Registers nothing when CI is set.
Result<void> register_services(raop::RaopServer& server, const ResponderFactory& factory = system_responder());

}  // namespace ferrowind::net

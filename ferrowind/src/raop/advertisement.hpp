#pragma once

// The receiver's DNS-SD advertisement: the two TXT records, the instance names, and the
// advertiser that hands them to an mDNS responder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/mdns.hpp"
#include "raop/config.hpp"

namespace ferrowind::raop {

inline constexpr std::string_view kRaopServiceType = "_raop._tcp.local.";
inline constexpr std::string_view kAirPlayServiceType = "_airplay._tcp.local.";

struct Advertisement {
  // The hardware address in compact form, "@", the receiver name.
  std::string raop_instance_name;
  std::string name;
  net::TxtRecord raop_txt;
  net::TxtRecord airplay_txt;
  std::uint16_t port = 0;
  bool operator==(const Advertisement&) const = default;
};

// "0x" and upper-case hex digits without leading zeros.
std::string format_hex_flag(std::uint64_t value);
// The feature mask as its low and high 32-bit halves: "0x527FFEE6,0x0".
std::string format_features(std::uint64_t features);

// The full profile, announced in AirPlay 2 mode.
Advertisement build_txt_records(std::string_view name, std::uint16_t port,
                                std::span<const std::uint8_t> hardware_address, bool has_password,
                                std::string_view pk_text, std::string_view pairing_id, bool has_pin, bool has_pairings);
// The legacy profile, announced in AirPlay 1 mode.
Advertisement build_txt_records_legacy(std::string_view name, std::uint16_t port,
                                       std::span<const std::uint8_t> hardware_address, bool has_password,
                                       const Ap1Advertisement& ap1);

// A running responder and the services registered through it. Discarding it unregisters what
// is still registered and shuts the responder down.
class MdnsAdvertiser {
 public:
  explicit MdnsAdvertiser(std::unique_ptr<net::MdnsResponder> responder);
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

  std::unique_ptr<net::MdnsResponder> responder_;
  std::optional<std::string> raop_fullname_;
  std::optional<std::string> airplay_fullname_;
};

Result<MdnsAdvertiser> new_advertiser(const net::ResponderFactory& factory = net::system_responder());
Result<void> register_raop(MdnsAdvertiser& advertiser, const Advertisement& ad);
Result<void> register_airplay(MdnsAdvertiser& advertiser, const Advertisement& ad);
// Without a stored name they do nothing; they do not wait for the responder.
void unregister_raop(MdnsAdvertiser& advertiser);
void unregister_airplay(MdnsAdvertiser& advertiser);
void shutdown_advertiser(MdnsAdvertiser& advertiser);

// new_advertiser, register_raop and, in AirPlay 2 mode, register_airplay; on a failure the
// advertiser made so far is discarded. None when CI turns registration off.
Result<std::optional<MdnsAdvertiser>> advertise(const Advertisement& ad, AirPlayMode mode,
                                                const net::ResponderFactory& factory = net::system_responder());

}  // namespace ferrowind::raop

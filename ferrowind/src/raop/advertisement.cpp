/*
 * Builds the two TXT records of the receiver and keeps their services registered with an mDNS
 * responder. advertise drives the sequence: it makes the responder, registers the RAOP service
 * and, in AirPlay 2 mode, the AirPlay one. Registering stores the service's full name in the
 * advertiser, and that stored name is what unregistering later uses. Ownership of the responder
 * moves with the advertiser, so the one that holds it last ends the services, and the names have
 * to be unregistered before the responder is shut down.
 */
#include "raop/advertisement.hpp"

#include <fmt/core.h>

#include <utility>

#include "raop/device_info.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace {
// The registrations log beside the responder's own messages, under the target that log
// filters already name.
constexpr std::string_view kTarget = "ferrowind::net::mdns";
}  // namespace

std::string format_hex_flag(std::uint64_t value) { return fmt::format("0x{:X}", value); }

// The low half comes first: 0x100000005 gives "0x5,0x1". A zero high half is still written, as
// "0x0".
std::string format_features(std::uint64_t features) {
  return format_hex_flag(features & 0xFFFFFFFFu) + "," + format_hex_flag(features >> 32);
}

Advertisement build_txt_records(std::string_view name, std::uint16_t port,
                                std::span<const std::uint8_t> hardware_address, bool has_password,
                                std::string_view pk_text, std::string_view pairing_id, bool has_pin,
                                bool has_pairings) {
  const std::string pw = has_password ? "true" : "false";
  const std::string features = format_features(kFeatures);
  const std::string flags = format_hex_flag(status_flags(has_pin, has_pairings));
  const std::string pk(pk_text);
  const std::string pi(pairing_id);
  const std::string model(kModel);
  const std::string source_version(kSourceVersion);

  Advertisement ad;
  ad.raop_instance_name = util::format_mac_compact(hardware_address) + "@" + std::string(name);
  ad.name = std::string(name);
  ad.port = port;
  // Features and status flags go into both records from the same strings, here as "ft" and "sf"
  // and below as "features" and "flags", so the two services cannot disagree.
  ad.raop_txt = {
      {"cn", "0,1"},      {"da", "true"},  {"et", "0,3,5"},        {"pw", pw},     {"ft", features},
      {"fv", "77.40.00"}, {"sf", flags},   {"md", "0,1,2"},        {"am", model},  {"pk", pk},
      {"tp", "TCP,UDP"},  {"vn", "65537"}, {"vs", source_version}, {"ov", "15.6"},
  };
  // The pairing identity appears twice, under "gid" and "pi"; both come from the one argument.
  ad.airplay_txt = {
      {"acl", "0"},
      {"btaddr", "00:00:00:00:00:00"},
      {"deviceid", util::format_mac_colon(hardware_address)},
      {"features", features},
      {"flags", flags},
      {"pw", pw},
      {"gid", pi},
      {"igl", "0"},
      {"gcgl", "0"},
      {"model", model},
      {"protovers", std::string(kProtocolVersion)},
      {"pi", pi},
      {"pk", pk},
      {"srcvers", source_version},
      {"osvers", "15.6"},
      {"vv", "2"},
      {"fv", "77.40.00"},
  };
  return ad;
}

Advertisement build_txt_records_legacy(std::string_view name, std::uint16_t port,
                                       std::span<const std::uint8_t> hardware_address, bool has_password,
                                       const Ap1Advertisement& ap1) {
  Advertisement ad;
  ad.raop_instance_name = util::format_mac_compact(hardware_address) + "@" + std::string(name);
  ad.name = std::string(name);
  ad.port = port;
  ad.raop_txt = {
      {"txtvers", "1"},
      {"ch", "2"},
      {"cn", ap1.codecs},
      {"et", ap1.encryption_types},
      {"sv", "false"},
      {"da", "true"},
      {"sr", "44100"},
      {"ss", "16"},
      {"pw", has_password ? "true" : "false"},
      {"vn", "3"},
      {"tp", "TCP,UDP"},
      {"md", "0,1,2"},
      {"vs", "130.14"},
      {"sm", "false"},
      {"ek", "1"},
  };
  // The mask is written as a single number here, not as the pair that format_features gives.
  // advertise registers this record in AirPlay 2 mode alone.
  ad.airplay_txt = {
      {"deviceid", util::format_mac_colon(hardware_address)},
      {"features", format_hex_flag(0x7)},
      {"model", std::string(kModel)},
  };
  return ad;
}

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<net::MdnsResponder> responder) : responder_(std::move(responder)) {}

// Moving from an optional leaves it holding a moved-from string, so the names are exchanged for
// nullopt. The source then has neither responder nor names, and its destructor does nothing.
MdnsAdvertiser::MdnsAdvertiser(MdnsAdvertiser&& other) noexcept
    : responder_(std::move(other.responder_)),
      raop_fullname_(std::exchange(other.raop_fullname_, std::nullopt)),
      airplay_fullname_(std::exchange(other.airplay_fullname_, std::nullopt)) {}

MdnsAdvertiser& MdnsAdvertiser::operator=(MdnsAdvertiser&& other) noexcept {
  if (this != &other) {
    // The services held so far must be unregistered through their own responder, so this comes
    // before the members are replaced. The self check above keeps an advertiser assigned to itself
    // from shutting itself down.
    shutdown_advertiser(*this);
    responder_ = std::move(other.responder_);
    raop_fullname_ = std::exchange(other.raop_fullname_, std::nullopt);
    airplay_fullname_ = std::exchange(other.airplay_fullname_, std::nullopt);
  }
  return *this;
}

// Works on a moved-from or already shut down advertiser too, since the calls below it check for a
// missing name and a null responder.
MdnsAdvertiser::~MdnsAdvertiser() { shutdown_advertiser(*this); }

Result<MdnsAdvertiser> new_advertiser(const net::ResponderFactory& factory) {
  auto responder = factory();
  if (!responder) return std::unexpected(NetError::mdns(std::move(responder.error())));
  return MdnsAdvertiser(std::move(*responder));
}

namespace {

// Shared by both services; `slot` is the advertiser's member for the full name of the one being
// registered. A null responder, a record that cannot be made and a refused registration each come
// back as an mDNS error.
Result<void> register_one(net::MdnsResponder* responder, std::optional<std::string>& slot, std::string_view type,
                          const std::string& instance, const Advertisement& ad, const net::TxtRecord& txt,
                          std::string_view logged) {
  if (!responder) return std::unexpected(NetError::mdns("responder has shut down"));
  auto record = net::make_service_record(type, instance, ad.port, net::collect_txt_properties(txt));
  if (!record) return std::unexpected(NetError::mdns(std::move(record.error())));
  // Stored before the responder is asked, so the name stays in the slot even when the registration
  // fails, and a later shutdown still asks for it to be unregistered.
  slot = record->full_name();
  if (auto r = responder->register_service(*record); !r) return std::unexpected(NetError::mdns(std::move(r.error())));
  log::info(kTarget, logged, log::kv("name", instance), log::kv("port", ad.port));
  return {};
}

void unregister_one(net::MdnsResponder* responder, std::optional<std::string>& slot) {
  // The slot is emptied first, so a second call finds no name and does nothing. The name is
  // dropped even when there is no responder left to tell.
  auto name = std::exchange(slot, std::nullopt);
  if (name && responder) responder->unregister_service(*name);
}

}  // namespace

Result<void> register_raop(MdnsAdvertiser& advertiser, const Advertisement& ad) {
  return register_one(advertiser.responder_.get(), advertiser.raop_fullname_, kRaopServiceType, ad.raop_instance_name,
                      ad, ad.raop_txt, "mDNS: _raop._tcp registered");
}

Result<void> register_airplay(MdnsAdvertiser& advertiser, const Advertisement& ad) {
  return register_one(advertiser.responder_.get(), advertiser.airplay_fullname_, kAirPlayServiceType, ad.name, ad,
                      ad.airplay_txt, "mDNS: _airplay._tcp registered");
}

void unregister_raop(MdnsAdvertiser& advertiser) {
  unregister_one(advertiser.responder_.get(), advertiser.raop_fullname_);
}

void unregister_airplay(MdnsAdvertiser& advertiser) {
  unregister_one(advertiser.responder_.get(), advertiser.airplay_fullname_);
}

void shutdown_advertiser(MdnsAdvertiser& advertiser) {
  unregister_raop(advertiser);
  unregister_airplay(advertiser);
  // Moving the responder into a local leaves the member null: a repeated shutdown skips this step,
  // and a later register call reports that the responder has shut down. The local is destroyed at
  // the end of this statement.
  if (auto responder = std::move(advertiser.responder_)) responder->shutdown();
}

Result<std::optional<MdnsAdvertiser>> advertise(const Advertisement& ad, AirPlayMode mode,
                                                const net::ResponderFactory& factory) {
  // Checked before the factory is called, so no responder is started. The result is a success
  // holding no advertiser, which callers must tell apart from an error.
  if (net::mdns_registration_disabled()) {
    log::info(kTarget, "mDNS registration skipped: the CI environment variable is set");
    return std::optional<MdnsAdvertiser>();
  }
  auto advertiser = new_advertiser(factory);
  if (!advertiser) return std::unexpected(std::move(advertiser.error()));
  if (auto r = register_raop(*advertiser, ad); !r) return std::unexpected(std::move(r.error()));
  if (mode == AirPlayMode::AirPlay2) {
    // Returning here destroys the local advertiser, whose destructor also withdraws the RAOP
    // service registered just above.
    if (auto r = register_airplay(*advertiser, ad); !r) return std::unexpected(std::move(r.error()));
  }
  // The move empties the local advertiser; otherwise its destructor would undo the registrations
  // on return.
  return std::optional<MdnsAdvertiser>(std::move(*advertiser));
}

}  // namespace ferrowind::raop

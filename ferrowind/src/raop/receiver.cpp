/*
 * Ties the server, the PTP sink and the mDNS services into one start and one stop. The running
 * flag decides whether a stop has work to do, and the destructor, move assignment and failed
 * starts all go through that same stop. The advertisement is built from the bound port, so
 * registration has to follow the listeners.
 */
#include "raop/receiver.hpp"

#include <utility>

#include "raop/ptp_sink.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

Advertisement build_advertisement(const RaopServer& server) {
  const auto& shared = *server.shared;
  const bool has_password = !shared.password.empty();
  if (server.mode == AirPlayMode::AirPlay1)
    return build_txt_records_legacy(server.name, server.bound_port, server.hardware_address, has_password,
                                    server.ap1_advertisement);
  const bool has_pairings = shared.pairing_store && shared.pairing_store->has_pairings();
  return build_txt_records(server.name, server.bound_port, server.hardware_address, has_password,
                           util::hex_encode(shared.identity_public), shared.pairing_id, shared.pin.has_value(),
                           has_pairings);
}

Result<void> register_services(RaopServer& server, const net::ResponderFactory& factory) {
  auto advertiser = advertise(build_advertisement(server), server.mode, factory);
  if (!advertiser) return std::unexpected(std::move(advertiser.error()));
  // A success may still hold no advertiser, when nothing was registered; one kept earlier then
  // stays in place.
  if (*advertiser) server.advertiser = std::move(**advertiser);
  return {};
}

Result<Receiver> Receiver::create(ServerConfig config, std::shared_ptr<ReceiverEventSink> event_sink) {
  auto server = new_raop_server(std::move(config), std::move(event_sink));
  if (!server) return std::unexpected(std::move(server.error()));
  return Receiver(std::move(*server));
}

// Clears the source's flag, so that its destructor does not shut down the server it gave away.
Receiver::Receiver(Receiver&& other) noexcept
    : server_(std::move(other.server_)),
      ptp_ports_(std::move(other.ptp_ports_)),
      running_(std::exchange(other.running_, false)) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Ends this receiver's own tasks while its server is still here, before the other one replaces
    // it.
    stop();
    server_ = std::move(other.server_);
    ptp_ports_ = std::move(other.ptp_ports_);
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Receiver::~Receiver() { stop(); }

Result<std::uint16_t> Receiver::start(const asio::any_io_executor& executor, const ReceiverStart& options) {
  if (running_) return server_.bound_port;
  auto port = start_server(server_, executor, options.port);
  // Set before the result is checked, because stop() does nothing while the flag is false and a
  // failed start must still shut the server down.
  running_ = true;
  if (!port) {
    stop();
    return port;
  }
  if (options.ptp) ptp_ports_ = start_ptp_sink(server_, executor, *options.ptp);
  if (options.mdns) {
    // On a failure the advertiser made so far is gone already, with what it registered.
    if (auto registered = register_services(server_, *options.mdns); !registered) {
      stop();
      return std::unexpected(std::move(registered.error()));
    }
  }
  return port;
}

void Receiver::stop() {
  // Clears the flag first, so a repeated call, such as the destructor's after an explicit stop,
  // returns at once.
  if (!std::exchange(running_, false)) return;
  shutdown_server(server_);
  ptp_ports_.clear();
}

}  // namespace ferrowind::raop

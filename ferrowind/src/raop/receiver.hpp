#pragma once

// The receiver as an application runs it: made from a configuration and the application's
// event sink, then started and stopped as one.
//
//   auto receiver = raop::Receiver::create(config, sink);  // identity, shared state; no socket
//   auto port = receiver->start(executor);                 // listeners, PTP sink, mDNS services
//   ...
//   receiver->stop();                                      // services off, every task ended
//
// The start keeps its steps in order: the listeners with their accept loops (the first one
// must bind, the others take its port), then the PTP sink in AirPlay 2 mode, then the mDNS
// services. A step that fails fails the start, and what the steps before it started is
// stopped before the error is returned; a further listener or a PTP port that cannot be bound
// is logged and left out instead.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error.hpp"
#include "net/mdns.hpp"
#include "net/ptp.hpp"
#include "raop/advertisement.hpp"
#include "raop/config.hpp"
#include "raop/server.hpp"
#include "sink.hpp"

namespace ferrowind::raop {

// The advertisement of a started server: its name, identity, hardware address, mode and
// bound port. The status flags are those of this moment; later pairings do not change them.
Advertisement build_advertisement(const RaopServer& server);

// The start's last step, after start_server and the PTP sink: registers the services and keeps
// the advertiser in the server (whose shutdown withdraws them), replacing one kept before.
// Registers nothing when CI is set.
Result<void> register_services(RaopServer& server, const net::ResponderFactory& factory = net::system_responder());

struct ReceiverStart {
  // Replaces the configured port when it is not 0.
  std::uint16_t port = 0;
  // Where the PTP sink listens in AirPlay 2 mode; none: no PTP sink.
  std::optional<net::PtpSinkOptions> ptp = net::PtpSinkOptions{};
  // The responder the services are registered with; none: nothing is advertised. Nothing is
  // while CI is set either.
  std::optional<net::ResponderFactory> mdns = net::system_responder();
};

class Receiver {
 public:
  // Checks the configuration and makes the receiver's identity; opens nothing.
  static Result<Receiver> create(ServerConfig config, std::shared_ptr<ReceiverEventSink> event_sink);

  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Stops a receiver still running.
  ~Receiver();

  // The steps in order, their tasks on `executor`; the first listener's port. While running it
  // only answers that port.
  Result<std::uint16_t> start(const asio::any_io_executor& executor, const ReceiverStart& options = {});
  // Withdraws the services, then stops every task of the server and waits for them (see
  // shutdown_server): call it from a thread that does not run the executor alone. Does nothing
  // when not running.
  void stop();

  // For what the embedding sets before the start (deadlines, routes) and reads after it.
  RaopServer& server() { return server_; }
  const RaopServer& server() const { return server_; }
  // The PTP ports the start bound.
  const std::vector<std::uint16_t>& ptp_ports() const { return ptp_ports_; }

 private:
  explicit Receiver(RaopServer server) : server_(std::move(server)) {}

  RaopServer server_;
  std::vector<std::uint16_t> ptp_ports_;
  bool running_ = false;
};

}  // namespace ferrowind::raop

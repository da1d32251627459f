#pragma once

// The receiver server: built from a ServerConfig and the application's event sink, its
// listeners started, and shut down with everything it holds:
//
//   auto server = new_raop_server(config, sink);          // identity, shared state; no socket
//   auto port = start_server(*server, executor, 0);       // listeners, signal, limit, accept loops
//   ...
//   shutdown_server(*server);                             // services off, every task ended
//
// The further steps of a start (the PTP sink, the mDNS services) take a started server; which
// run, and in what order, raop/receiver says, which is what an application runs.
//
// Every task of a server is held by one of its task groups (exec/task.hpp): the accept loops,
// the control connections (each of which holds, in its RtspSession::streams, what its requests
// started), the streams that outlive their control connection (ServerShared::streams, and the
// active-stream slot for the current audio stream) and the PTP sink.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/pairing_budget.hpp"
#include "crypto/pairing_guard.hpp"
#include "crypto/pairing_homekit.hpp"
#include "crypto/pairing_store.hpp"
#include "error.hpp"
#include "exec/task.hpp"
#include "net/server.hpp"
#include "raop/advertisement.hpp"
#include "raop/config.hpp"
#include "raop/rtsp_session.hpp"
#include "sink.hpp"
#include "stream/active_stream.hpp"
#include "stream/video_stream.hpp"
#include "util/log.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::raop {

struct RouteTable;

// What every control connection of one server shares. Built once and never replaced; only
// the video key slots (and what later stream set-up adds) change afterwards.
struct ServerShared final : net::ConnectionFactory, std::enable_shared_from_this<ServerShared> {
  std::array<std::uint8_t, 6> hardware_address{};
  // Empty when no password is configured.
  std::string password;
  // UUID form, made from the hardware address.
  std::string pairing_id;
  // The hardware address as lower-case hex joined by colons.
  std::string device_id;
  std::string name;
  std::optional<std::string> pin;
  std::string setup_code;
  std::optional<std::uint32_t> output_sample_rate;
  std::optional<std::uint8_t> max_channels;
  std::size_t buffered_store_max_bytes = stream::kDefaultBufferedStoreMaxBytes;
  // Drawn at every construction and never stored.
  util::SecretBytes legacy_signing_seed;
  std::array<std::uint8_t, 32> legacy_signing_public{};
  // The receiver's identity; its public key is the advertised "pk".
  util::SecretBytes identity_seed;
  std::array<std::uint8_t, 32> identity_public{};
  std::shared_ptr<ReceiverEventSink> event_sink;
  std::shared_ptr<crypto::PairingStore> pairing_store;
  // Failed pair-setup proofs and the controllers admitted, over all connections.
  std::shared_ptr<crypto::PairingGuard> pairing_guard = std::make_shared<crypto::PairingGuard>();
  // The pairing steps granted a second, per connection and over all of them.
  std::shared_ptr<crypto::PairingBudget> pairing_budget = std::make_shared<crypto::PairingBudget>();
  // "RTSP request" at INFO, bounded per peer address.
  std::shared_ptr<log::PeerLines> request_lines = std::make_shared<log::PeerLines>("ferrowind::raop::connection",
                                                                                   "RTSP request");
  // The SRP salt and verifier of the setup code and the PIN, made once for the server's life.
  std::shared_ptr<crypto::SrpVerifiers> srp_verifiers = std::make_shared<crypto::SrpVerifiers>();
  VideoKeySlot video_key_slot;
  VideoKeySlot video_iv_slot;
  std::shared_ptr<VideoSinkFactory> video_sink_factory;
  // The media streams and event channels once their client is accepted: they outlive the
  // control connection that set them up and end with the server's shutdown.
  std::shared_ptr<exec::TaskGroup> streams = std::make_shared<exec::TaskGroup>();
  // Finds a sender's remote-control service; tests put a fake in its place.
  net::BrowserFactory dacp_browser = net::system_browser();
  // The dispatcher's routes, when a test puts its own in place of the default table
  // (raop/route_table).
  const RouteTable* routes = nullptr;
  // The receiver's one current AirPlay 2 audio stream, whichever connection set it up.
  stream::ActiveStreamSlot active_stream;
  // The accepted mirroring streams, for TEARDOWN and for a later sender wanting the video sink.
  std::shared_ptr<stream::MirroringStreams> mirroring_streams = std::make_shared<stream::MirroringStreams>();

  // Reports the connection to the event sink and makes its RaopConnection.
  std::unique_ptr<net::ConnectionHandler> new_connection(
      const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer,
      const std::shared_ptr<exec::TaskGroup>& connection_end) override;
};

// Tasks end within microseconds of their stop; the bound only matters when a sink blocks.
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};

// Stops what outlives its control connection, the accepted channels and mirroring streams and
// then the active audio stream, waiting up to the grace for each; false (logged) when one
// overran it. Once the connections have ended, whose pending accepts may still hand a stream
// over, and whose handles of the audio stream are then gone.
bool stop_server_streams(ServerShared& shared, std::chrono::milliseconds grace);

// Owned by its Receiver (raop/receiver); start and stop are never concurrent.
struct RaopServer {
  std::vector<asio::ip::address> listen_addresses;
  std::uint16_t port = 0;
  bool port_fallback = true;
  std::shared_ptr<net::ConnectionFactory> connection_factory;
  std::size_t max_clients = 0;
  std::size_t max_visitors = net::kDefaultMaxVisitors;
  std::chrono::milliseconds replace_after_stream_idle = net::kReplaceAfterStreamIdle;
  // Made by start_server; shutdown_server stops and awaits them in this order.
  std::unique_ptr<exec::TaskGroup> accept_loops;
  std::shared_ptr<exec::TaskGroup> connections;
  // Filled by start_ptp_sink, which takes the server as it is.
  std::shared_ptr<exec::TaskGroup> ptp_sink = std::make_shared<exec::TaskGroup>();
  // The control connections' deadlines and keepalive; tests shorten them.
  net::ConnectionTimeouts connection_timeouts;
  // How long shutdown_server waits for each group's tasks to finish.
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
  // The first listener's port of the last start; kept after a stop.
  std::uint16_t bound_port = 0;
  bool running = false;
  std::string name;
  std::array<std::uint8_t, 6> hardware_address{};
  Ap1Advertisement ap1_advertisement;
  AirPlayMode mode = AirPlayMode::AirPlay2;
  // Present while the mDNS services are registered (register_services, raop/receiver).
  std::optional<MdnsAdvertiser> advertiser;
  std::shared_ptr<ServerShared> shared;
};

// Checks the configuration and makes the receiver's identity; opens nothing.
Result<RaopServer> new_raop_server(ServerConfig config, std::shared_ptr<ReceiverEventSink> event_sink);

// Binds the listeners (the first one must bind, the others reuse its port), makes the
// shutdown signal and the connection limit and starts one accept loop per listener. A
// non-zero port replaces the configured one. While running it only returns the bound port.
Result<std::uint16_t> start_server(RaopServer& server, const asio::any_io_executor& executor, std::uint16_t port);

// Withdraws the services, then stops the accept loops, every open control connection with
// what is tied to it, the streams and the PTP sink, waiting (up to the grace, each) for each to finish
// before the next; marks the server stopped. When it returns, no task of the server calls
// a sink again, unless a task overran its grace (logged). Call it from a thread that does
// not run the runtime, or from one of several that do. Never fails.
void shutdown_server(RaopServer& server);

// The Ed25519 public key of a 32-byte seed (the identity and the legacy signing key), or the
// crypto error that fails the server's construction.
Result<std::array<std::uint8_t, 32>> signing_public_key(std::span<const std::uint8_t> seed);

// The UUID-form identifier of a hardware address: SHA-256, first 16 bytes, version 4 bits.
std::string make_pairing_id(std::span<const std::uint8_t> hardware_address);

}  // namespace ferrowind::raop

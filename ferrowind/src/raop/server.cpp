/*
 * Builds a receiver from its configuration, starts its listeners and shuts it down again.
 * new_raop_server validates the configuration, settles the keys, address and ids, and puts them in
 * a ServerShared that the server also uses as its connection factory. start_server binds the
 * addresses and runs one accept loop for each listener, with the connections gathered in a group
 * of their own. shutdown_server stops those groups in the order in which they feed each other,
 * then puts fresh ones in place so that the same server can be started again.
 */
#include "raop/server.hpp"

#include <fmt/format.h>

#include <utility>

#include "net/socket.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace {
// Log lines from here carry the net::server target, which differs from this file's namespace; log
// filters have to name that one.
constexpr std::string_view kTarget = "ferrowind::net::server";

Result<util::SecretBytes> random_secret(std::size_t size) {
  util::SecretBytes bytes(size);
  if (!util::random_bytes(bytes.span()))
    return std::unexpected(CryptoError::pairing_handshake("secure random source failed"));
  return bytes;
}

// Joins the bytes as hex pairs with colons between them: 02, 10, 33 gives "02:10:33".
std::string device_id_text(std::span<const std::uint8_t> address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i) out.push_back(':');
    out += util::hex_encode(address.subspan(i, 1));
  }
  return out;
}

// Blocks the caller for up to `grace`. A group that was never made counts as stopped; one that
// runs out of time is reported and left behind, not waited for further.
bool stop_and_wait(exec::TaskGroup* group, std::string_view what, std::chrono::milliseconds grace) {
  if (!group) return true;
  group->stop();
  if (group->wait_for(grace)) return true;
  log::warn(kTarget, "Tasks still running after shutdown", log::kv("tasks", what),
            log::kv("running", group->running()));
  return false;
}

std::string display_text(const ReceiverError& error) {
  if (const auto* net = error.get<NetError>()) return net->to_string();
  return error.to_string();
}
}  // namespace

std::string make_pairing_id(std::span<const std::uint8_t> hardware_address) {
  // The id depends on the address alone, so the same address gives the same id at every
  // construction.
  auto digest = util::sha256(hardware_address);
  // Sets the UUID version to 4 and the variant bits before the hex is made: a byte 6 of 0xAB
  // becomes 0x4B, and a byte 8 of 0xCD becomes 0x8D. The first 16 bytes then give 32 digits, cut
  // 8-4-4-4-12.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  const std::string hex = util::hex_encode(std::span(digest).first(16));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

Result<std::array<std::uint8_t, 32>> signing_public_key(std::span<const std::uint8_t> seed) {
  auto key = util::ed25519_public_from_seed(seed);
  if (!key) return std::unexpected(CryptoError::pairing_handshake("Ed25519 public key derivation failed"));
  return *key;
}

Result<RaopServer> new_raop_server(ServerConfig config, std::shared_ptr<ReceiverEventSink> event_sink) {
  // Runs before anything is generated or moved out of the configuration, so a bad configuration
  // fails without touching the pairing store. Its result becomes the AirPlay 1 advertisement
  // below.
  auto ap1 = validate_server_config(config);
  if (!ap1) return std::unexpected(ap1.error());

  auto shared = std::make_shared<ServerShared>();

  // The legacy key pair is made anew for each server and not stored, unlike the identity key
  // below.
  auto legacy_seed = random_secret(32);
  if (!legacy_seed) return std::unexpected(legacy_seed.error());
  shared->legacy_signing_seed = std::move(*legacy_seed);
  auto legacy_public = signing_public_key(shared->legacy_signing_seed.span());
  if (!legacy_public) return std::unexpected(legacy_public.error());
  shared->legacy_signing_public = *legacy_public;

  if (config.hardware_address) {
    std::copy(config.hardware_address->begin(), config.hardware_address->end(), shared->hardware_address.begin());
  } else {
    // Without a configured address a random one is drawn, so the device id and pairing id differ
    // at each construction. In the first byte bit 0 is cleared and bit 1 set: 0xFF becomes 0xFE,
    // 0x01 becomes 0x02.
    if (!util::random_bytes(shared->hardware_address))
      return std::unexpected(CryptoError::pairing_handshake("secure random source failed"));
    // Unicast and locally administered.
    shared->hardware_address[0] = static_cast<std::uint8_t>((shared->hardware_address[0] & 0xFC) | 0x02);
  }
  // Both ids are derived from the address, so they come after it has its final value.
  shared->pairing_id = make_pairing_id(shared->hardware_address);
  shared->device_id = device_id_text(shared->hardware_address);

  shared->pairing_store = config.pairing_store ? std::move(config.pairing_store)
                                               : std::make_shared<crypto::MemoryPairingStore>();
  // A stored key is used again, so the receiver keeps its identity for as long as the store does.
  // The loaded copy is wiped once the seed has been taken over.
  if (auto stored = shared->pairing_store->load_identity_key()) {
    shared->identity_seed.assign(*stored);
    util::secure_wipe(stored->data(), stored->size());
  } else {
    auto seed = random_secret(32);
    if (!seed) return std::unexpected(seed.error());
    // The store takes a plain array, so this extra copy of the seed is wiped by hand after saving.
    crypto::IdentitySeed to_store{};
    std::copy(seed->span().begin(), seed->span().end(), to_store.begin());
    shared->pairing_store->save_identity_key(to_store);
    util::secure_wipe(to_store.data(), to_store.size());
    shared->identity_seed = std::move(*seed);
  }
  // A key that cannot be derived fails the construction: an all-zero key would be advertised.
  auto identity_public = signing_public_key(shared->identity_seed.span());
  if (!identity_public) return std::unexpected(identity_public.error());
  shared->identity_public = *identity_public;

  // No password becomes an empty one, which the dispatcher reads as no Digest check at all.
  shared->password = config.password.value_or(std::string());
  shared->name = config.name;
  shared->pin = config.pin;
  shared->setup_code = config.setup_code;
  shared->output_sample_rate = config.output_sample_rate;
  shared->max_channels = config.max_channels;
  shared->buffered_store_max_bytes = config.buffered_store_max_bytes;
  shared->event_sink = std::move(event_sink);
  shared->video_sink_factory = std::move(config.video_sink_factory);

  RaopServer server;
  server.listen_addresses = std::move(config.listen_addresses);
  server.port = config.port;
  server.port_fallback = config.port_fallback;
  server.max_clients = config.max_clients;
  server.max_visitors = config.max_visitors;
  server.replace_after_stream_idle = config.replace_after_stream_idle;
  // Moved only now, since the shared state took its own copy of the name above.
  server.name = std::move(config.name);
  server.hardware_address = shared->hardware_address;
  server.ap1_advertisement = std::move(*ap1);
  server.mode = config.mode;
  // Copied before the move on the next line empties `shared`; both members point to the same
  // object.
  server.connection_factory = shared;
  server.shared = std::move(shared);
  return server;
}

Result<std::uint16_t> start_server(RaopServer& server, const asio::any_io_executor& executor, std::uint16_t port) {
  // A second start changes nothing and returns the port already bound, whatever port was asked
  // for.
  if (server.running) return server.bound_port;
  const std::uint16_t wanted = port != 0 ? port : server.port;

  std::vector<asio::ip::address> addresses = server.listen_addresses;
  // IPv4 comes first, so it must bind for the start to succeed, while a failed IPv6 listener is
  // only logged.
  if (addresses.empty()) addresses = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};

  std::vector<asio::ip::tcp::acceptor> listeners;
  auto first = net::bind_listener(executor, addresses.front(), wanted, server.port_fallback);
  if (!first) return std::unexpected(first.error());
  std::error_code ec;
  const auto first_local = first->local_endpoint(ec);
  if (ec) return std::unexpected(NetError::from_io(ec));
  const std::uint16_t bound_port = first_local.port();
  listeners.push_back(std::move(*first));

  for (std::size_t i = 1; i < addresses.size(); ++i) {
    // Every further address must take the port the first one got, without fallback, since the
    // server reports a single port. If 7000 was wanted and the first listener ended on 7001, the
    // others ask for 7001.
    auto listener = net::bind_listener(executor, addresses[i], bound_port, false);
    if (!listener) {
      log::warn(kTarget, "Failed to bind additional listener: " + display_text(listener.error()),
                log::kv("addr", addresses[i].to_string()));
      continue;
    }
    listeners.push_back(std::move(*listener));
  }

  // The server is changed only once the first listener is bound, so a failed start leaves it as it
  // was and can be tried again.
  server.accept_loops = std::make_unique<exec::TaskGroup>();
  server.connections = std::make_shared<exec::TaskGroup>();
  server.bound_port = bound_port;
  server.running = true;

  // One limit is made for the whole server and handed to each accept loop, not one for each
  // address.
  auto limit = net::ConnectionLimit::create(server.max_clients, server.max_visitors, server.replace_after_stream_idle);
  for (auto& listener : listeners) {
    const auto local = listener.local_endpoint(ec);
    if (!ec) log::debug(kTarget, "Listener bound", log::kv("addr", net::endpoint_text(local)));
    server.accept_loops->add(net::spawn_accept_loop(std::move(listener), server.connection_factory, limit,
                                                    server.connections, server.connection_timeouts));
  }
  return bound_port;
}

bool stop_server_streams(ServerShared& shared, std::chrono::milliseconds grace) {
  // The result is kept rather than returned at once, so the active stream is stopped even when the
  // other streams overran. True needs both to have ended.
  const bool streams = stop_and_wait(shared.streams.get(), "streams", grace);
  // The slot holds the audio stream's last handle.
  if (stream::stop_active_stream(shared.active_stream, grace)) return streams;
  log::warn(kTarget, "Tasks still running after shutdown", log::kv("tasks", "active audio stream"),
            log::kv("running", 1));
  return false;
}

// Blocks through up to five waits of shutdown_grace each: accept loops, connections, streams,
// active stream and PTP sink. A wait that runs out is logged and the next step goes ahead. Groups
// that do not exist are skipped, so a server that was never started can be shut down too.
void shutdown_server(RaopServer& server) {
  // The advertisements are withdrawn while the listeners are still open.
  if (server.advertiser) {
    unregister_raop(*server.advertiser);
    unregister_airplay(*server.advertiser);
    // Discarding it shuts its responder down.
    server.advertiser.reset();
  }
  // Accept loops first, so that no connection is added while the open ones end.
  stop_and_wait(server.accept_loops.get(), "accept loops", server.shutdown_grace);
  stop_and_wait(server.connections.get(), "connections", server.shutdown_grace);
  // After the connections, whose pending accepts may still hand a stream over.
  if (server.shared) stop_server_streams(*server.shared, server.shutdown_grace);
  stop_and_wait(server.ptp_sink.get(), "PTP sink", server.shutdown_grace);
  server.accept_loops.reset();
  server.connections.reset();
  // A stopped group stops what joins it: the next start gets a fresh one.
  server.ptp_sink = std::make_shared<exec::TaskGroup>();
  if (server.shared) server.shared->streams = std::make_shared<exec::TaskGroup>();
  // Cleared last: until then start_server would return the old port instead of binding again.
  server.running = false;
}

}  // namespace ferrowind::raop

/*
 * Runs one sender's RTSP connection, from creating its session to reporting its disconnect. For
 * each request, prepare_request may wait for a pairing turn and handle_request then routes it
 * against the session. A secret left by pairing is held back until activate_pending_cipher turns
 * it into keys; until then decrypt_incoming and encrypt_outgoing copy bytes unchanged. The
 * ServerShared object behind the session supplies the event sink, routes, pairing budget and
 * request log limit.
 */
#include "raop/connection.hpp"

#include "proto/digest.hpp"
#include "raop/pairing_routes.hpp"
#include "raop/route_table.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "stream/ap1_rtp.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace {
constexpr std::string_view kTarget = "ferrowind::raop::connection";

// The address alone, in dotted or colon notation, without a scope.
std::string address_text(asio::ip::address address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // The text also identifies the peer to the pairing budget and the request log limit, so one
    // address seen through two interfaces must read the same: fe80::1%2 and fe80::1%3 both become
    // fe80::1.
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

// Waits, a bounded time, for the step's turn in the pairing budget's line: true once granted.
asio::awaitable<bool> wait_for_turn(exec::TaskScope& scope, crypto::PairingBudget& budget,
                                    crypto::PairingBudget::Account& account) {
  auto ticket = budget.ask(account);
  const auto give_up = budget.now() + budget.limits().turn_wait;
  // Each pass sleeps until the turn may have come; give_up bounds them.
  for (;;) {
    // The grant is tested before the deadline, so a turn that arrives during the last sleep still
    // counts.
    if (ticket.granted()) co_return true;
    const auto now = budget.now();
    if (now >= give_up) {
      budget.note_timed_out();
      co_return false;
    }
    // The sleep ends at whichever comes first. With the next check 8 seconds away and 5 seconds
    // left, it lasts 5, then the loop tests the grant once more before giving up. A sleep cut
    // short returns false without being counted as a time-out.
    const bool slept = co_await scope.sleep_for(std::min(ticket.next_check(), give_up) - now);
    if (!slept) co_return false;
  }
}
}  // namespace

// The connect event goes out here and its counterpart in the RaopConnection destructor, both with
// the same address text. shared_from_this requires this object to be owned by a shared_ptr, and
// the session's copy keeps it alive as long as the connection.
std::unique_ptr<net::ConnectionHandler> ServerShared::new_connection(
    const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer,
    const std::shared_ptr<exec::TaskGroup>& connection_end) {
  std::string peer_text = address_text(peer.address());
  if (event_sink) event_sink->on_client_connected(peer_text);

  RtspSession session;
  session.local_ip = net::address_bytes(local.address());
  session.peer_address = peer;
  session.executor = executor;
  session.streams = SessionStreams(connection_end);
  session.shared = shared_from_this();
  session.digest_nonce = proto::generate_nonce(32);
  session.pairing_budget.address = peer_text;
  return std::make_unique<RaopConnection>(std::move(session), std::move(peer_text));
}

RaopConnection::RaopConnection(RtspSession session, std::string peer_text)
    : session_(std::move(session)), peer_text_(std::move(peer_text)), started_(std::chrono::steady_clock::now()) {}

RaopConnection::~RaopConnection() {
  if (session_.shared && session_.shared->event_sink) session_.shared->event_sink->on_client_disconnected(peer_text_);
}

// A finished pairing outweighs any exchange object still stored in the session. The legacy
// verification counts only in its Handshake phase, whereas the other two count by merely existing.
bool RaopConnection::within_pairing() const {
  if (session_.paired) return false;
  const bool legacy_half_way = session_.legacy_pair_verify &&
                               session_.legacy_pair_verify->phase == crypto::LegacyPairPhase::Handshake;
  return session_.srp_session || session_.pair_verify_session || legacy_half_way;
}

void RaopConnection::connection_ended() { session_.streams.stop(); }

asio::awaitable<void> RaopConnection::prepare_request(exec::TaskScope& scope, const proto::RequestParser& request) {
  // The turn belongs to a single request, so an earlier result is dropped first. Afterwards it is
  // empty if no turn was needed, true if one was granted and false if the wait failed.
  session_.pairing_turn.reset();
  if (!session_.shared || !session_.shared->pairing_budget || !costs_pairing_step(request)) co_return;
  session_.pairing_turn = co_await wait_for_turn(scope, *session_.shared->pairing_budget, session_.pairing_budget);
}

proto::Response RaopConnection::handle_request(const proto::RequestParser& request) {
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  const std::string method = request.method.value_or(std::string());
  const std::string url = request.path.value_or(std::string());
  // A peer asks as often as it likes; past the first few requests of its address in a while,
  // only their count reaches INFO.
  if (url == "/feedback" || !session_.shared->request_lines->admit(peer_text_)) {
    // The path is compared first, so /feedback requests never call admit and do not use up the
    // address's share of INFO lines.
    log::debug(kTarget, "RTSP request", log::kv("elapsed_ms", elapsed_ms), log::kv("method", log::peer(method)),
               log::kv("url", log::peer(url)));
  } else {
    log::info(kTarget, "RTSP request", log::kv("elapsed_ms", elapsed_ms), log::kv("method", log::peer(method)),
              log::kv("url", log::peer(url)));
  }

  // Taken before routing, so handlers see whether the channel was already encrypted for this
  // request.
  session_.channel_encrypted = cipher_.has_value();
  const RouteTable& routes = session_.shared->routes ? *session_.shared->routes : default_route_table();
  proto::Response response = handle_rtsp_request(session_, request, routes);

  session_.pairing_turn.reset();
  // The secret is cloned so the session keeps its own. cipher_ stays empty here, which lets the
  // reply that completes pairing pass through encrypt_outgoing in plain form; activating sooner
  // would seal it with keys not yet in use.
  if (!cipher_ && session_.pending_secret) pending_secret_ = session_.pending_secret->clone();
  return response;
}

Result<net::DecryptedInput> RaopConnection::decrypt_incoming(std::span<const std::uint8_t> bytes) {
  if (!cipher_) return net::DecryptedInput{bytes.size(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  auto opened = crypto::transport_decrypt(cipher_->read, bytes);
  if (!opened) return std::unexpected(opened.error());
  // The count of input bytes used travels with the plaintext because encrypted input and its
  // plaintext differ in length.
  return net::DecryptedInput{opened->consumed, std::move(opened->plaintext)};
}

std::vector<std::uint8_t> RaopConnection::encrypt_outgoing(std::span<const std::uint8_t> bytes) {
  if (!cipher_) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  auto sealed = crypto::transport_encrypt(cipher_->write, bytes);
  if (!sealed) {
    const auto* crypto_error = sealed.error().get<CryptoError>();
    log::warn(kTarget, "Outgoing encryption failed; dropping response: " +
                           (crypto_error ? crypto_error->to_string() : sealed.error().to_string()));
    return {};
  }
  return std::move(*sealed);
}

void RaopConnection::activate_pending_cipher() {
  // Does nothing without a waiting secret or once a cipher exists, so repeated calls are harmless
  // and working keys are not replaced.
  if (cipher_ || !pending_secret_) return;
  util::SecretBytes secret = std::move(*pending_secret_);
  // Moving from an optional leaves it engaged, so without this reset a later call could try to
  // derive keys from the moved-from secret.
  pending_secret_.reset();
  log::debug(kTarget, "Activating cipher from pending_secret", log::kv("secret_len", secret.size()));
  auto cipher = crypto::derive_transport_keys(secret.span(), crypto::kControlChannelLabels);
  if (!cipher) {
    const auto* crypto_error = cipher.error().get<CryptoError>();
    log::warn(kTarget,
              "Failed to create cipher: " + (crypto_error ? crypto_error->to_string() : cipher.error().to_string()));
    return;
  }
  cipher_ = std::move(*cipher);
  log::info(kTarget, "Encrypted RTSP transport activated");
}

}  // namespace ferrowind::raop

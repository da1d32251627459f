/*
 * Adapts an RTSP session to the net::ConnectionHandler interface, passing input through
 * decrypt_incoming, requests through prepare_request and then handle_request, and replies through
 * encrypt_outgoing. Whether cipher_ holds a value decides if both byte paths transform or copy,
 * and activate_pending_cipher is what fills it.
 */
#pragma once

// The receiver's per-connection object: the connection's RtspSession, its encrypted-channel
// state and the secret pairing leaves for the channel cipher.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "crypto/chacha_transport.hpp"
#include "net/server.hpp"
#include "raop/pairing_routes.hpp"
#include "raop/rtsp_session.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::raop {

class RaopConnection final : public net::ConnectionHandler {
 public:
  RaopConnection(RtspSession session, std::string peer_text);
  ~RaopConnection() override;
  // The destructor reports the disconnect, so a copy would report the same client twice.
  RaopConnection(const RaopConnection&) = delete;
  RaopConnection& operator=(const RaopConnection&) = delete;

  proto::Response handle_request(const proto::RequestParser& request) override;
  Result<net::DecryptedInput> decrypt_incoming(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> encrypt_outgoing(std::span<const std::uint8_t> bytes) override;
  bool is_encrypted() const override { return cipher_.has_value(); }
  void activate_pending_cipher() override;
  // For AirPlay 1, SETUP sets this flag only after the RTP stream has started.
  bool holds_session() const override { return session_.session_set_up; }
  bool within_pairing() const override;
  bool is_pairing_step(const proto::RequestParser& request) const override { return costs_pairing_step(request); }
  asio::awaitable<void> prepare_request(exec::TaskScope& scope, const proto::RequestParser& request) override;
  std::shared_ptr<const net::StreamActivity> stream_activity() const override { return session_.stream_activity; }
  // Stored in the session because that is what route handlers receive.
  void set_claim(std::function<net::ClaimResult()> claim) override { session_.claim = std::move(claim); }
  void connection_ended() override;

  RtspSession& session() { return session_; }
  const std::string& peer_text() const { return peer_text_; }

 private:
  std::optional<crypto::TransportCipher> cipher_;
  RtspSession session_;
  std::string peer_text_;
  // Filled by handle_request and emptied by activate_pending_cipher.
  std::optional<util::SecretBytes> pending_secret_;
  // A steady clock keeps the logged elapsed time unaffected by changes to the system time.
  std::chrono::steady_clock::time_point started_;
};

}  // namespace ferrowind::raop

#pragma once

// The routes through which a sender pairs on its control connection: HomeKit pair-setup
// (transient and normal) and pair-verify, the legacy pair-verify, and the PIN start
// acknowledgement. Pairing that completes leaves the pending secret and the paired flag in
// the session; the connection switches to encrypted framing after the reply carrying it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/http.hpp"
#include "raop/rtsp.hpp"
#include "raop/rtsp_session.hpp"

namespace ferrowind::raop {

std::optional<std::vector<std::uint8_t>> handle_pair_setup(RtspSession& session, const proto::RequestParser& request,
                                                           proto::Response& response);
std::optional<std::vector<std::uint8_t>> handle_pair_verify(RtspSession& session, const proto::RequestParser& request,
                                                            proto::Response& response);
std::optional<std::vector<std::uint8_t>> handle_pair_pin_start(RtspSession& session,
                                                               const proto::RequestParser& request,
                                                               proto::Response& response);
// Reached only through handle_pair_verify, for a body without a TLV8 State item.
std::optional<std::vector<std::uint8_t>> handle_pair_verify_ap1(RtspSession& session,
                                                                const proto::RequestParser& request,
                                                                proto::Response& response);

// Whether the request is a pairing step that takes from the pairing budget (SRP, X25519 or
// Ed25519 work), so that it waits for its turn before it is served.
bool costs_pairing_step(const proto::RequestParser& request);

// POST /pair-setup, /pair-verify and /pair-pin-start.
std::span<const Route> pairing_routes();

}  // namespace ferrowind::raop

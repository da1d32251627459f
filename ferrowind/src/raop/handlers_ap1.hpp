#pragma once

// The request handlers of an AirPlay 1 (RAOP) session: OPTIONS, ANNOUNCE, the AirPlay 1 SETUP
// and RECORD, GET_PARAMETER and SET_PARAMETER. ANNOUNCE keeps the announced stream in the
// session; SETUP starts its RTP receiver and hands the sender's remote control over.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/http.hpp"

namespace ferrowind::raop {

struct Route;
struct RtspSession;

using HandlerBody = std::optional<std::vector<std::uint8_t>>;

HandlerBody handle_options(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
HandlerBody handle_announce(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
HandlerBody handle_setup_ap1(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
HandlerBody handle_record_ap1(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
HandlerBody handle_get_parameter(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
HandlerBody handle_set_parameter(RtspSession& session, const proto::RequestParser& request, proto::Response& response);

// The table rows of OPTIONS, ANNOUNCE, GET_PARAMETER and SET_PARAMETER, any path.
std::span<const Route> ap1_routes();

}  // namespace ferrowind::raop

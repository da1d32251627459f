#pragma once

// The RTSP dispatcher: standard reply headers, the password gate, the answer to a refused claim
// of the receiver (an ANNOUNCE or an AirPlay 2 SETUP while another sender plays is answered
// 453), the route table and the handlers chosen in code (SETUP, RECORD, TEARDOWN, FLUSH).
//
// Handler modules contribute their rows through a function of their own that returns a
// span of Route rows; raop/route_table lists those functions in table order. A request that no
// row takes is answered 404.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proto/http.hpp"
#include "proto/plist.hpp"
#include "raop/rtsp_session.hpp"

namespace ferrowind::raop {

inline constexpr std::string_view kDigestRealm = "airplay";

// Handlers return an optional body (the dispatcher answers 200), may add headers and may set
// close_after_reply; only a refused ANNOUNCE rewrites the status to an error.
using RouteHandler = std::optional<std::vector<std::uint8_t>> (*)(RtspSession& session,
                                                                  const proto::RequestParser& request,
                                                                  proto::Response& response);

struct Route {
  std::string_view method;
  // "*" matches every path.
  std::string_view path;
  RouteHandler handler = nullptr;
};

struct RouteTable {
  // Searched from the first row; method and path compared exactly, path without its query.
  std::vector<Route> rows;
  // Chosen in code; a missing handler answers 404 like an unknown request.
  RouteHandler setup = nullptr;      // paired session, or a binary property-list body
  RouteHandler setup_ap1 = nullptr;  // any other SETUP
  RouteHandler record = nullptr;     // paired session
  RouteHandler record_ap1 = nullptr;
};

proto::Response handle_rtsp_request(RtspSession& session, const proto::RequestParser& request, const RouteTable& table);

// Tears the session down and closes the connection after the reply, whatever the body: one that
// names streams (a binary property list {"streams": [...]}) ends the mirroring stream only when
// it names it; one the receiver cannot read is taken as a TEARDOWN of the whole session, with a
// WARN at most every log::WarnLimiter::kInterval.
std::optional<std::vector<std::uint8_t>> handle_teardown(RtspSession& session, const proto::RequestParser& request,
                                                         proto::Response& response);

// With a password configured, these are the only requests served to a connection that has
// not passed Digest authentication: OPTIONS, GET /info and the pairing routes. Every other
// request changes state or reaches the application and gets the 401 challenge first.
bool open_without_password(std::string_view method, std::string_view path);

// The property list a request's body must hold. A body that holds none (none at all, not a
// binary property list, nested too deep, a reference cycle, too many objects) answers the
// request 400 Bad Request, with a WARN under `target` that says why: a 200 would tell the sender
// that its request was carried out.
std::optional<proto::plist::Value> read_plist_body(const proto::RequestParser& request, proto::Response& response,
                                                   std::string_view target);

// The sequence number of an "RTP-Info" value "seq=N[;...]": a whole signed 32-bit decimal.
std::optional<std::int32_t> parse_rtp_info_seq(std::string_view value);

}  // namespace ferrowind::raop

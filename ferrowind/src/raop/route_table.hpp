#pragma once

// The receiver's route table: every handler module's rows, in table order, and the handlers the
// dispatcher chooses in code.

#include "proto/http.hpp"
#include "raop/rtsp.hpp"
#include "raop/rtsp_session.hpp"

namespace ferrowind::raop {

// Built once from every handler module's rows.
const RouteTable& default_route_table();

// The request through the default table.
proto::Response handle_rtsp_request(RtspSession& session, const proto::RequestParser& request);

}  // namespace ferrowind::raop

/*
 * Gathers the handler modules' rows into one static table, sets the four handlers for SETUP and
 * RECORD requests that no row takes, and gives callers a two-argument request function that uses
 * that table.
 */
#include "raop/route_table.hpp"

#include "raop/handlers_ap1.hpp"
#include "raop/handlers_ap2.hpp"
#include "raop/pairing_routes.hpp"

namespace ferrowind::raop {

namespace {
void append(RouteTable& table, std::span<const Route> rows) {
  table.rows.insert(table.rows.end(), rows.begin(), rows.end());
}
}  // namespace

const RouteTable& default_route_table() {
  // Initialised once, on the first call, even if several threads arrive together; being const, it
  // can then be read without a lock.
  static const RouteTable table = [] {
    RouteTable t;
    // Each handler module appends its rows here, in table order.
    append(t, pairing_routes());
    append(t, ap2_control_routes());
    append(t, ap1_routes());
    append(t, ap2_playback_routes());
    append(t, ap2_info_routes());
    t.setup = handle_setup;
    t.record = handle_record;
    t.setup_ap1 = handle_setup_ap1;
    t.record_ap1 = handle_record_ap1;
    return t;
  }();
  return table;
}

proto::Response handle_rtsp_request(RtspSession& session, const proto::RequestParser& request) {
  return handle_rtsp_request(session, request, default_route_table());
}

}  // namespace ferrowind::raop

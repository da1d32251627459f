/*
 * Hands the server's own ptp_sink to the net layer and returns the bound ports, empty outside
 * AirPlay 2 mode.
 */
#include "raop/ptp_sink.hpp"

#include "raop/server.hpp"

namespace ferrowind::raop {

std::vector<std::uint16_t> start_ptp_sink(const RaopServer& server, const asio::any_io_executor& executor,
                                          const net::PtpSinkOptions& options) {
  if (server.mode != AirPlayMode::AirPlay2) return {};
  return net::start_ptp_sink(executor, options, *server.ptp_sink);
}

}  // namespace ferrowind::raop

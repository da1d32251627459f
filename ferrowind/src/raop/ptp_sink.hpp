#pragma once

// The PTP sink of a started server (net/ptp.hpp takes the datagrams in).

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <vector>

#include "net/ptp.hpp"

namespace ferrowind::raop {

struct RaopServer;

// Run by the receiver's start after start_server; the tasks are held by the server, whose shutdown
// ends them. Only AirPlay 2 senders use PTP: in AirPlay 1 mode nothing is bound.
std::vector<std::uint16_t> start_ptp_sink(const RaopServer& server, const asio::any_io_executor& executor,
                                          const net::PtpSinkOptions& options = {});

}  // namespace ferrowind::raop

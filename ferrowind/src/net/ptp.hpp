#pragma once

// The PTP sink: AirPlay 2 senders connect faster when their PTP clock traffic reaches open
// ports, so the receiver takes it in on the event (319) and general (320) ports, logs what
// arrives and answers nothing. It keeps no clock of its own.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "exec/task.hpp"
#include "net/socket.hpp"

namespace ferrowind::net {

inline constexpr std::uint16_t kPtpEventPort = 319;
inline constexpr std::uint16_t kPtpGeneralPort = 320;

struct PtpSinkOptions {
  asio::ip::address address = asio::ip::address_v4::any();
  // Port 0 lets the system choose, which tests use: 319 and 320 need privileges on Linux.
  std::vector<std::uint16_t> ports = {kPtpEventPort, kPtpGeneralPort};
};

// FERROWIND_NO_PTP set to any valid text, the empty text included.
bool ptp_sink_disabled();

// Binds each port and starts one ptp_sink_loop per bound socket as a task held by `tasks`; a
// port that cannot be bound is logged and skipped. Returns the ports bound (none when
// disabled); never fails.
std::vector<std::uint16_t> start_ptp_sink(const asio::any_io_executor& executor, const PtpSinkOptions& options,
                                          exec::TaskGroup& tasks);

// Ends at a receive error (logged) or quietly when cancelled, when its socket is closed, or
// when the task whose scope is given is stopped.
asio::awaitable<void> ptp_sink_loop(asio::ip::udp::socket socket, std::uint16_t port,
                                    std::shared_ptr<std::atomic<bool>> ptp_seen, exec::TaskScope* scope = nullptr);

void log_ptp_message(std::uint16_t port, const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                     std::atomic<bool>& ptp_seen);

}  // namespace ferrowind::net

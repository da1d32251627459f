#pragma once

// The NTP-style timing exchange an AirPlay 1 sender expects on the timing port announced at
// SETUP: the receiver sends timing requests and answers the sender's. Nothing reads the
// timing information; the exchange only keeps the sender's clock logic content.

#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "exec/task.hpp"

namespace ferrowind::stream {

// Seconds since 1900 and a fraction in units of 2^-32 s.
struct NtpTimestamp {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
  bool operator==(const NtpTimestamp&) const = default;
};

// Clocks earlier than 1970 give the timestamp of 1970 itself.
NtpTimestamp ntp_timestamp(std::chrono::system_clock::time_point time);

inline constexpr std::size_t kTimingPacketSize = 32;
using TimingPacket = std::array<std::uint8_t, kTimingPacketSize>;

TimingPacket build_timing_request(NtpTimestamp now);
// None unless the datagram is a timing request of at least 32 bytes.
std::optional<TimingPacket> build_timing_reply(std::span<const std::uint8_t> request, NtpTimestamp now);

struct NtpTimingOptions {
  std::chrono::milliseconds initial_spacing{100};
  std::chrono::milliseconds idle_interval{3000};
  // The time the requests and answers are stamped with.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // The clock the requests are spaced by, and the wait until a time of it (false when the
  // task was stopped); a test drives both.
  std::function<std::chrono::steady_clock::time_point()> schedule_clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<asio::awaitable<bool>(exec::TaskScope&, std::chrono::steady_clock::time_point)> wait_until =
      [](exec::TaskScope& scope, std::chrono::steady_clock::time_point t) {
        return scope.sleep_for(t - std::chrono::steady_clock::now());
      };
};

// Held by the stream or session that started the exchange (or added to the control
// connection's end): stopping it or letting it go ends the task, so a sender that has left is
// not sent requests for the rest of the receiver's life.
using NtpTimingHandle = exec::TaskHandle;

// Starts the exchange on the socket's executor. Requests go to `remote` unless its port is 0;
// timing requests are answered only when they come from the address of `remote` (the sender).
[[nodiscard]] NtpTimingHandle spawn_ntp_timing(asio::ip::udp::socket socket, asio::ip::udp::endpoint remote,
                                               NtpTimingOptions options = {});

}  // namespace ferrowind::stream

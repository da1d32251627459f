#pragma once

// The receiving side of an audio stream's UDP sockets. A sender that resumes after a stall
// sends what it owes at once, far more than the kernel's default buffer holds, so the sockets
// ask for a buffer of their own; what the kernel still drops is counted from the control
// message of every receive, so that audio lost at the socket has its cause in the log.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>

#include "util/log.hpp"

namespace ferrowind::stream {

// Seconds of the largest streams' audio: what a sender sends at once after a stall of that long.
inline constexpr std::size_t kStreamReceiveBuffer = std::size_t{1} << 20;

struct ReceiveBufferGrant {
  std::size_t asked = 0;
  // In the units asked for; at most the system's limit (net.core.rmem_max).
  std::size_t granted = 0;
};

// Asks for a receive buffer of `bytes` within the system's limit, and for the kernel's count
// of dropped datagrams with every datagram received.
ReceiveBufferGrant ask_receive_buffer(asio::ip::udp::socket& socket, std::size_t bytes);

// DEBUG what the system granted the stream's sockets; one WARN for the stream when it granted
// any of them less than a quarter of what was asked.
void report_receive_buffers(std::string_view target, std::span<const ReceiveBufferGrant> grants);

// The datagrams the kernel dropped at one socket because its buffer was full, from the running
// count the kernel gives with each datagram received. While the count grows it is in a WARN,
// at most one per interval of the limiter.
class DroppedDatagrams {
 public:
  DroppedDatagrams(std::string_view target, std::string_view message, log::WarnLimiter limiter = {})
      : target_(target), message_(message), limiter_(std::move(limiter)) {}

  // The kernel's running count, as a datagram's control message carries it.
  void note_total(std::uint32_t total);
  std::uint64_t count() const { return count_; }

 private:
  std::string_view target_;
  std::string_view message_;
  log::WarnLimiter limiter_;
  std::uint32_t last_total_ = 0;
  std::uint64_t count_ = 0;
};

// Receives one datagram into the buffer, as async_receive_from does, and notes the kernel's
// count of what it dropped before it.
asio::awaitable<std::tuple<std::error_code, std::size_t>> receive_datagram(asio::ip::udp::socket& socket,
                                                                           std::span<std::uint8_t> buffer,
                                                                           asio::ip::udp::endpoint& from,
                                                                           DroppedDatagrams& dropped);

}  // namespace ferrowind::stream

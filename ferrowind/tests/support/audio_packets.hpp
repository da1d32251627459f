#pragma once

// AirPlay 2 audio packets as a sender seals them, by the Python peer
// protocol_peers/audio_sealer.py (the `cryptography` package), and the plain sockets a test
// sender sends them through.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrowind::test {

struct PlainAudioPacket {
  std::uint32_t rtp_time = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;
};

// One sealed packet for each description (header, sealed payload, tag, nonce tail); none when the peer fails.
std::optional<std::vector<std::vector<std::uint8_t>>> seal_audio_packets(std::span<const std::uint8_t> key,
                                                                         const std::vector<PlainAudioPacket>& plain);

// The buffered stream's framing: the 2-byte big-endian length (counting itself), the packet.
std::vector<std::uint8_t> frame_buffered(std::span<const std::uint8_t> packet);

// A blocking socket bound to a chosen local address (a second loopback address plays another
// host), closed on destruction.
class PlainSocket {
 public:
  // SOCK_STREAM or SOCK_DGRAM; none when it cannot be made or bound.
  static std::optional<PlainSocket> bound(int type, const asio::ip::address& local);
  PlainSocket(PlainSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PlainSocket& operator=(PlainSocket&&) = delete;
  ~PlainSocket();

  bool connect(const asio::ip::address& to, std::uint16_t port);
  bool send_all(std::span<const std::uint8_t> bytes);
  // Datagrams after connect.
  bool send_datagram(std::span<const std::uint8_t> bytes);
  // True when the peer closes the connection within the time-out (bytes read are dropped).
  bool wait_closed(int timeout_ms = 10000);
  // Closes with a reset instead of a FIN.
  void reset();
  int fd() const { return fd_; }

 private:
  explicit PlainSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ferrowind::test

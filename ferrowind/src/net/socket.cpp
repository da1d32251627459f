/*
 * Opens non-blocking TCP and UDP sockets and brings addresses into forms that can be compared,
 * logged or bound to. Both bind functions go through open_and_bind and hand the first failing step
 * back as an error code, with the socket closed. The address helpers keep no state: same_host
 * compares what host_address makes of its two sides, and local_bind_address takes raw bytes in the
 * layout address_bytes gives.
 */
#include "net/socket.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace ferrowind::net {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec = open_and_bind(acceptor, endpoint);
  // Each step runs only while ec is clear, so the first failure is the one returned; the close
  // below has its own error code so that it cannot overwrite it.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
  }
  return acceptor;
}

std::expected<asio::ip::udp::socket, std::error_code> bind_udp_socket(const asio::any_io_executor& executor,
                                                                      const asio::ip::udp::endpoint& endpoint) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec = open_and_bind(socket, endpoint);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    return std::unexpected(ec);
  }
  return socket;
}

std::vector<std::uint8_t> address_bytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

asio::ip::address host_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

bool same_host(const asio::ip::address& a, const asio::ip::address& b) { return host_address(a) == host_address(b); }

asio::ip::address local_bind_address(std::span<const std::uint8_t> local_ip) {
  if (local_ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(local_ip.begin(), local_ip.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  // The mask keeps the top two bits of the second byte, so FE80 to FEBF count as link-local, while
  // FEC0 gives C0 and is bound as it stands.
  if (local_ip.size() == 16 && !(local_ip[0] == 0xFE && (local_ip[1] & 0xC0) == 0x80)) {
    asio::ip::address_v6::bytes_type b;
    std::copy(local_ip.begin(), local_ip.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return asio::ip::address_v6::any();
}

}  // namespace ferrowind::net

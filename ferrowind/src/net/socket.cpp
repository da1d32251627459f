#include "net/socket.hpp"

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

}  // namespace ferrowind::net

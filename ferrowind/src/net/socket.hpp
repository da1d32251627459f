#pragma once

// Opening and binding the receiver's sockets, the addresses they compare and bind to, and their
// endpoints as log text.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace ferrowind::net {

// The socket under a stream: the socket itself, or the next layer of a wrapper around one (a
// test's, which fails a chosen read or write). A task's reads and writes go through its
// stream; what acts on the connection itself (cancel, shutdown, close, its addresses) goes to
// the socket.
inline asio::ip::tcp::socket& socket_of(asio::ip::tcp::socket& socket) { return socket; }
template <class Stream>
  requires requires(Stream& stream) { stream.next_layer(); }
asio::ip::tcp::socket& socket_of(Stream& stream) { return socket_of(stream.next_layer()); }

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
// The same for a UDP endpoint; a template, so that a braced {address, port} stays TCP's.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  return endpoint_text(asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

// The raw bytes of an address: 4 for IPv4, 16 for IPv6.
std::vector<std::uint8_t> address_bytes(const asio::ip::address& address);

// The one form of a host's address: an IPv4-mapped IPv6 address as its IPv4 address, an IPv6
// address without its scope (scopes differ between a connection and a datagram in form only).
asio::ip::address host_address(const asio::ip::address& a);
// The same host, whether either side is written as an IPv4-mapped IPv6 address and whatever
// the IPv6 scope: what a session's own listeners compare a client with the control
// connection's peer by.
bool same_host(const asio::ip::address& a, const asio::ip::address& b);

// Where a session's own sockets bind: the local address its control connection came in on
// (its raw bytes), so they listen on the interface the sender reached. A link-local IPv6
// address binds to every IPv6 address instead, since its bytes carry no scope; so does
// anything that is not 4 or 16 bytes.
asio::ip::address local_bind_address(std::span<const std::uint8_t> local_ip);

struct BindOptions {
  // For an IPv6 endpoint: take no IPv4 traffic, so that an IPv4 socket may share the port.
  bool v6_only = false;
  bool reuse_address = false;
};

// Opens the socket for the endpoint's protocol, sets the options and binds it; on a failure
// the socket is left closed.
template <class Socket, class Endpoint>
std::error_code open_and_bind(Socket& socket, const Endpoint& endpoint, BindOptions options = {}) {
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec && options.v6_only && endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec && options.reuse_address) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

// A listening, non-blocking acceptor, for the connections a stream's sender makes.
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          const asio::ip::tcp::endpoint& endpoint);
// A bound, non-blocking UDP socket.
std::expected<asio::ip::udp::socket, std::error_code> bind_udp_socket(const asio::any_io_executor& executor,
                                                                      const asio::ip::udp::endpoint& endpoint);

}  // namespace ferrowind::net

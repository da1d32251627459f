/*
 * Checks that ReceiverError gives the server, crypto, network, protocol and codec errors one
 * common text form and keeps their details for code that reacts to them. The specific errors
 * convert into it implicitly, and to_string puts the family's prefix before the error's own
 * message. A bind that really fails shows the same for a std::error_code, which becomes a network
 * error of kind Io.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>

namespace ferrowind {
namespace {

TEST(ReceiverError, DisplayTexts) {
  struct Case {
    ReceiverError error;
    std::string text;
  };
  // The text is built in layers: the family, the kind, then the detail. CryptoError::aes gives
  // "crypto error: ", "AES error: " and the caller's words; kinds without a detail, such as
  // incomplete_request, stop after the second.
  const Case cases[] = {
      {ServerError::max_clients(0), "server error: max clients reached (0)"},
      {ServerError::invalid_hardware_address_length(5), "server error: invalid hardware address length: 5"},
      {ServerError::invalid_password_length(65), "server error: invalid password length: 65"},
      {ServerError::invalid_config("AP1 codec advertisement cannot be empty"),
       "server error: invalid server configuration: AP1 codec advertisement cannot be empty"},
      {CryptoError::pairing_handshake("bad state"), "crypto error: pairing handshake failed: bad state"},
      {CryptoError::pairing_verify(), "crypto error: pairing verification failed"},
      {CryptoError::aes("decryption failed"), "crypto error: AES error: decryption failed"},
      {NetError::mdns("collision"), "network error: mDNS registration failed: collision"},
      {NetError::bind_failed(5000), "network error: bind failed on port 5000"},
      {ProtocolError::invalid_request("bad line"), "protocol error: invalid RTSP request: bad line"},
      {ProtocolError::sdp_parse("x"), "protocol error: SDP parse error: x"},
      {ProtocolError::plist_parse("y"), "protocol error: plist parse error: y"},
      {ProtocolError::incomplete_request(), "protocol error: incomplete request"},
      {CodecError::unsupported_format("AAC"), "codec error: unsupported format: AAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// A bind refused because the port is taken, as the server's start meets it: the system's own
// text, and the error's kind kept for whoever handles it.
TEST(ReceiverError, IoErrorOfARefusedBindCarriesTheSystemText) {
  asio::io_context io;
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  // Given an endpoint, the constructor opens, binds and listens at once, and port 0 becomes a free
  // port. The second acceptor gets just a protocol, so it is open but unbound, and its bind can
  // report the refusal through an error code instead of an exception.
  asio::ip::tcp::acceptor first(io, any);
  asio::ip::tcp::acceptor second(io, any.protocol());
  std::error_code refused;
  second.bind(first.local_endpoint(), refused);
  const std::error_code address_in_use = asio::error::address_in_use;
  // The checks below assume this particular error, so the test stops here if the bind succeeded or
  // failed differently.
  ASSERT_EQ(refused, address_in_use) << refused.message();

  const ReceiverError e(refused);
  EXPECT_EQ(e.kind(), ReceiverError::Kind::Network);
  // The expected text comes from strerror and not from a literal, because its wording depends on
  // the system.
  EXPECT_EQ(e.to_string(), std::string("network error: I/O error: ") + std::strerror(EADDRINUSE));
  // get returns a pointer to the wrapped error, so it has to be checked for null before its fields
  // are read.
  const NetError* net = e.get<NetError>();
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->kind, NetError::Kind::Io);
  EXPECT_EQ(net->io, address_in_use);
}

}  // namespace
}  // namespace ferrowind

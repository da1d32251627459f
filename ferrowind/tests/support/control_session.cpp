/*
 * Drives the request handlers without a socket. make_server() fills shared_, make_session() builds
 * a session on it, and dispatch() parses a text and runs it against session_, so the calls are
 * needed in that order. TearDown() ends the streams while the runtime is still running and stops
 * the runtime last.
 */
#include "support/control_session.hpp"

#include <asio/ip/address.hpp>

#include <chrono>
#include <utility>

#include "proto/digest.hpp"

namespace ferrowind::test {

void ControlSessionTest::TearDown() {
  session_.streams.stop();
  EXPECT_TRUE(session_.streams.wait_for(std::chrono::seconds(5)));
  // Null when no server was made, for instance after a refused configuration.
  if (shared_) {
    EXPECT_TRUE(raop::stop_server_streams(*shared_, std::chrono::milliseconds(5000)));
  }
  runtime_.stop();
}

bool ControlSessionTest::make_server(raop::ServerConfig config) { return make_server(std::move(config), sinks_); }

bool ControlSessionTest::make_server(raop::ServerConfig config, std::shared_ptr<ReceiverEventSink> events) {
  auto server = raop::new_raop_server(std::move(config), std::move(events));
  if (!server) {
    ADD_FAILURE() << "the server was not made: " << server.error().to_string();
    // shared_ is left as it was, so an earlier server stays in use.
    return false;
  }
  shared_ = server->shared;
  return true;
}

raop::RtspSession ControlSessionTest::make_session(std::string_view peer, std::uint16_t port) {
  raop::RtspSession s;
  s.shared = shared_;
  s.executor = runtime_.executor();
  s.local_ip = {127, 0, 0, 1};
  s.peer_address = asio::ip::tcp::endpoint(asio::ip::make_address(peer), port);
  s.digest_nonce = proto::generate_nonce(32);
  return s;
}

std::string ControlSessionTest::dispatch(std::string_view text, const raop::RouteTable& routes) {
  proto::RequestParser parser;
  // These checks don't stop the test, so the handler runs even on a request that failed to parse.
  EXPECT_TRUE(proto::parse_request(parser, text).has_value()) << text;
  EXPECT_TRUE(parser.complete) << text;
  last_ = raop::handle_rtsp_request(session_, parser, routes);
  return to_text(last_.data);
}

}  // namespace ferrowind::test

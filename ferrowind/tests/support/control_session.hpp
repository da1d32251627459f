#pragma once

// The control side as one connection meets it, without the socket: a receiver's server state
// over recording sinks, a runtime for the streams and tasks the handlers start, and sessions
// made as the server makes one for an accepted connection, so that a test hands requests to
// the handlers directly. The streams a test started, on session_ and on the server, are ended
// and awaited at its end.
//
//   class Ap2HandlersTest : public test::ControlSessionTest {
//     void SetUp() override {
//       ASSERT_TRUE(make_server());
//       session_ = make_session("127.0.0.1");
//     }
//   };

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proto/http.hpp"
#include "raop/config.hpp"
#include "raop/route_table.hpp"
#include "raop/rtsp.hpp"
#include "raop/rtsp_session.hpp"
#include "raop/server.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"

namespace ferrowind::test {

class ControlSessionTest : public ::testing::Test {
 protected:
  // Stops session_'s streams and then the server's, each awaited, and the runtime.
  void TearDown() override;

  // A server of this configuration over sinks_, or over `events` (which may be null); false,
  // with the failure reported, when the configuration is refused. Sessions made before keep
  // the server they were made on.
  bool make_server(raop::ServerConfig config = raop::default_server_config());
  bool make_server(raop::ServerConfig config, std::shared_ptr<ReceiverEventSink> events);

  // A session of the server's, as its accept loop makes one for a connection from `peer`
  // to 127.0.0.1.
  raop::RtspSession make_session(std::string_view peer = "127.0.0.1", std::uint16_t port = 50123);

  // The request through session_'s routes: the reply's bytes as text, the reply in last_.
  std::string dispatch(std::string_view text) { return dispatch(text, *routes_); }
  std::string dispatch(std::string_view text, const raop::RouteTable& routes);

  TestRuntime runtime_;
  std::shared_ptr<testing::RecordingSinks> sinks_ = testing::RecordingSinks::create();
  std::shared_ptr<raop::ServerShared> shared_;
  raop::RtspSession session_;
  proto::Response last_;
  // The receiver's own routes unless a test serves its own.
  const raop::RouteTable* routes_ = &raop::default_route_table();
};

}  // namespace ferrowind::test

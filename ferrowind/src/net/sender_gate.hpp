#pragma once

// What every stream and channel a session sets up takes in only from the control connection's
// peer, the sender: its one TCP connection, or its UDP datagrams. Nothing in a stream's own
// bytes proves who sent them, and a stranger who came first would take a stream's one accept
// or move its window, so anything from another host is refused. The refusals are logged alike
// everywhere, under one limit, since a stranger can provoke one with every datagram:
//
//   net::SenderGate gate(session_peer, {kTarget, "Video stream connection from another host refused"});
//   auto accepted = co_await net::accept_from_sender(scope, listener, gate);
//   ...
//   if (!gate.admits(from)) continue;  // a datagram's source endpoint

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "exec/task.hpp"
#include "util/log.hpp"

namespace ferrowind::net {

class SenderGate;
struct SenderConnection;
asio::awaitable<std::expected<SenderConnection, std::error_code>> accept_from_sender(exec::TaskScope& scope,
                                                                                     asio::ip::tcp::acceptor& listener,
                                                                                     SenderGate& gate);

// The WARN a gate logs for a refusal: the call site's own target and text, each viewing text
// that outlives the gate.
struct RefusalLog {
  std::string_view target;
  std::string_view message;
};

// One stream's (or one socket's) sender and the state of its refusal log. A refusal is a WARN
// with the stranger's "addr" and the count "refused" since the previous WARN: the first at
// once, then at most one every log::WarnLimiter::kInterval, whichever stranger it is (one
// limit for all of them, so that datagrams from made-up sources cannot fill the log). Used on
// one strand.
class SenderGate {
 public:
  // `sender`: the control connection's peer, in whatever form (an IPv4-mapped IPv6 address
  // matches its IPv4 form; IPv6 scopes are ignored). `limiter`: tests give one with a clock.
  SenderGate(const asio::ip::address& sender, RefusalLog refusal, log::WarnLimiter limiter = {});

  // The sender's address in its one form (host_address).
  const asio::ip::address& sender() const { return sender_; }

  // True for the sender's host, whatever the port; else the refusal is counted and logged.
  bool admits(const asio::ip::udp::endpoint& from);
  bool admits(const asio::ip::tcp::endpoint& from);

  // Everything refused since the gate was made.
  std::size_t refused() const { return refused_; }

 private:
  friend asio::awaitable<std::expected<SenderConnection, std::error_code>> accept_from_sender(exec::TaskScope&,
                                                                                              asio::ip::tcp::acceptor&,
                                                                                              SenderGate&);
  // The address is put into words only when the limiter lets the WARN out: a stranger that
  // floods a socket costs a count per datagram, not a formatted string.
  template <class Endpoint>
  bool admits_endpoint(const Endpoint& from);
  void refuse(const std::function<std::string()>& from_text);

  asio::ip::address sender_;
  RefusalLog refusal_;
  log::WarnLimiter limiter_;
  std::size_t refused_ = 0;
};

struct SenderConnection {
  asio::ip::tcp::socket socket;
  // Its peer, read as it was taken.
  asio::ip::tcp::endpoint peer;
};

// Accepts until a connection from the gate's sender comes: each stranger's connection is
// refused through the gate and closed, and the wait goes on. The listener is left as it is
// (open, accepting nothing more: a stream holds it for its life). Fails with the accept's
// error, or with operation_aborted once `scope` is stopping (a connection accepted then is
// closed too); a caller that reports a failed accept tells the two apart by scope.stopping().
asio::awaitable<std::expected<SenderConnection, std::error_code>> accept_from_sender(exec::TaskScope& scope,
                                                                                     asio::ip::tcp::acceptor& listener,
                                                                                     SenderGate& gate);

}  // namespace ferrowind::net

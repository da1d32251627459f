#include "net/sender_gate.hpp"

#include <utility>

#include "net/socket.hpp"

namespace ferrowind::net {

SenderGate::SenderGate(const asio::ip::address& sender, RefusalLog refusal, log::WarnLimiter limiter)
    : sender_(host_address(sender)), refusal_(refusal), limiter_(std::move(limiter)) {}

template <class Endpoint>
bool SenderGate::admits_endpoint(const Endpoint& from) {
  if (host_address(from.address()) == sender_) return true;
  refuse([&from] { return endpoint_text(from); });
  return false;
}

bool SenderGate::admits(const asio::ip::udp::endpoint& from) { return admits_endpoint(from); }
bool SenderGate::admits(const asio::ip::tcp::endpoint& from) { return admits_endpoint(from); }

void SenderGate::refuse(const std::function<std::string()>& from_text) {
  ++refused_;
  if (std::size_t count = 0; limiter_.note(count))
    log::warn(refusal_.target, refusal_.message, log::kv("addr", from_text()), log::kv("refused", count));
}

asio::awaitable<std::expected<SenderConnection, std::error_code>> accept_from_sender(exec::TaskScope& scope,
                                                                                     asio::ip::tcp::acceptor& listener,
                                                                                     SenderGate& gate) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(exec::use_tuple);
    if (scope.stopping()) co_return std::unexpected(std::error_code(asio::error::operation_aborted));
    if (ec) co_return std::unexpected(ec);
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec)  // already gone, with no address left to log
      gate.refuse([] { return std::string("?"); });
    else if (gate.admits(peer))
      co_return SenderConnection{std::move(socket), peer};
    std::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace ferrowind::net

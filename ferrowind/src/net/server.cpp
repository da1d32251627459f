#include "net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "net/connection_task.hpp"
#include "util/log.hpp"

namespace ferrowind::net {

namespace {
constexpr std::string_view kTarget = "ferrowind::net::server";
}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnectionLimit

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t permits,
                                                         std::chrono::milliseconds replace_after) {
  return std::shared_ptr<ConnectionLimit>(new ConnectionLimit(permits, replace_after));
}

std::optional<ConnectionLimit::Permit> ConnectionLimit::try_acquire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (held_.size() >= permits_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  held_.emplace(id, Holder{now, {}, {}});
  return Permit(shared_from_this(), id);
}

std::optional<ConnectionLimit::Permit> ConnectionLimit::try_replace(Clock::time_point now) {
  std::function<void()> replace;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto idle = [&](const Holder& h) {
      if (!h.replace) return false;
      const auto last = h.activity ? h.activity->last() : std::nullopt;
      return now - std::max(h.started, last.value_or(h.started)) >= replace_after_;
    };
    const auto oldest = std::ranges::find_if(held_, [&](const auto& entry) { return idle(entry.second); });
    if (oldest == held_.end()) return std::nullopt;
    replace = std::move(oldest->second.replace);
    held_.erase(oldest);
    id = next_id_++;
    held_.emplace(id, Holder{now, {}, {}});
  }
  // Outside the lock: the old connection's end gives nothing back, its permit is gone.
  replace();
  return Permit(shared_from_this(), id);
}

std::size_t ConnectionLimit::available() const {
  std::lock_guard lock(mutex_);
  return permits_ - std::min(permits_, held_.size());
}

void ConnectionLimit::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  held_.erase(id);
}

void ConnectionLimit::Permit::watch(std::shared_ptr<const StreamActivity> activity, std::function<void()> replace) {
  if (!limit_) return;
  std::lock_guard lock(limit_->mutex_);
  const auto held = limit_->held_.find(id_);
  if (held == limit_->held_.end()) return;
  held->second.activity = std::move(activity);
  held->second.replace = std::move(replace);
}

ConnectionLimit::Permit::~Permit() {
  if (limit_) limit_->release(id_);
}

// ---------------------------------------------------------------------------------------------
// Listeners and accept loops

std::error_code set_keepalive(asio::ip::tcp::socket& socket, const ConnectionTimeouts& timeouts) {
  using keep_idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using keep_interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using keep_count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  using user_timeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
  std::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) socket.set_option(keep_idle(static_cast<int>(timeouts.keepalive_idle.count())), ec);
  if (!ec) socket.set_option(keep_interval(static_cast<int>(timeouts.keepalive_interval.count())), ec);
  if (!ec) socket.set_option(keep_count(timeouts.keepalive_probes), ec);
  if (!ec) socket.set_option(user_timeout(static_cast<int>(timeouts.unacknowledged.count())), ec);
  return ec;
}

namespace {

std::expected<asio::ip::tcp::acceptor, std::error_code> open_listener(const asio::any_io_executor& executor,
                                                                      const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec = open_and_bind(acceptor, endpoint, {.v6_only = true, .reuse_address = true});
  if (ec) return std::unexpected(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address,
                                              std::uint16_t port, bool fallback) {
  // Port 0 is the system's choice; walking on from it would try ports 1 to 100.
  const bool may_fall_back = fallback && port != 0;
  const std::uint32_t last_port = std::min<std::uint32_t>(std::uint32_t{port} + 100, 65535);
  std::error_code last_error;
  for (std::uint32_t p = port;; ++p) {
    auto listener = open_listener(executor, asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(p)));
    if (listener) return std::move(*listener);
    last_error = listener.error();
    if (!may_fall_back || p >= last_port) break;
  }
  return std::unexpected(NetError::from_io(last_error));
}

namespace {

TaskHandle spawn_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint local, asio::ip::tcp::endpoint peer,
                            ConnectionLimit::Permit permit, std::shared_ptr<ConnectionFactory> factory,
                            ConnectionTimeouts timeouts) {
  const auto executor = socket.get_executor();
  return spawn_task(executor, "connection",
                    [socket = std::move(socket), local, peer, permit = std::move(permit), factory = std::move(factory),
                     timeouts](TaskScope& scope) mutable -> asio::awaitable<void> {
                      co_await handle_connection(scope, std::move(socket), local, peer, std::move(permit),
                                                 std::move(factory), timeouts);
                    });
}

}  // namespace

TaskHandle spawn_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ConnectionFactory> factory,
                             std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<TaskGroup> connections,
                             ConnectionTimeouts timeouts) {
  const auto executor = listener.get_executor();
  return spawn_task(executor, "accept",
                    [listener = std::move(listener), factory = std::move(factory), limit = std::move(limit),
                     connections = std::move(connections), timeouts](TaskScope& scope) mutable -> asio::awaitable<void> {
                      co_await accept_loop(scope, std::move(listener), std::move(factory), std::move(limit),
                                           std::move(connections), timeouts);
                    });
}

asio::awaitable<void> accept_loop(TaskScope& scope, asio::ip::tcp::acceptor listener,
                                  std::shared_ptr<ConnectionFactory> factory, std::shared_ptr<ConnectionLimit> limit,
                                  std::shared_ptr<TaskGroup> connections, ConnectionTimeouts timeouts) {
  scope.close_on_stop(listener);
  while (!scope.stopping()) {
    auto [ec, socket] = co_await listener.async_accept(use_tuple);
    if (scope.stopping()) break;
    if (ec) {
      if (!listener.is_open()) break;
      // (Results of co_await are kept in variables: g++ 12 mishandles co_await in conditions.)
      const bool paused = co_await scope.sleep_for(kAcceptErrorPause);
      if (!paused) break;
      continue;
    }
    // A peer that is already gone has no address to log or serve.
    std::error_code addr_ec;
    const auto peer = socket.remote_endpoint(addr_ec);
    if (addr_ec) {
      socket.close(addr_ec);
      continue;
    }
    log::info(kTarget, "New connection", log::kv("remote", endpoint_text(peer)));
    const auto local = socket.local_endpoint(addr_ec);
    if (addr_ec) {
      socket.close(addr_ec);
      continue;
    }
    auto permit = [&]() -> std::optional<ConnectionLimit::Permit> {
      if (auto free = limit->try_acquire()) return free;
      auto taken = limit->try_replace();
      if (taken) log::info(kTarget, "Control connection replaced by a new sender", log::kv("remote", endpoint_text(peer)));
      return taken;
    }();
    if (!permit) {
      log::warn(kTarget, "Max connections reached");
      socket.close(addr_ec);
      continue;
    }
    if (const auto keepalive_ec = set_keepalive(socket, timeouts))
      log::debug(kTarget, "TCP keepalive not set", log::kv("remote", endpoint_text(peer)),
                 log::kv("error", keepalive_ec.message()));
    connections->add(spawn_connection(std::move(socket), local, peer, std::move(*permit), factory, timeouts));
  }
}

// The connection task's body is net/connection_task.hpp's; production serves the socket alone.
template asio::awaitable<void> handle_connection(TaskScope& scope, asio::ip::tcp::socket stream,
                                                 asio::ip::tcp::endpoint local, asio::ip::tcp::endpoint peer,
                                                 ConnectionLimit::Permit permit,
                                                 std::shared_ptr<ConnectionFactory> factory,
                                                 ConnectionTimeouts timeouts);

}  // namespace ferrowind::net

#include "net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "net/connection_task.hpp"
#include "util/log.hpp"

namespace ferrowind::net {

namespace {
constexpr std::string_view kTarget = "ferrowind::net::server";
}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnectionLimit

std::shared_ptr<ConnectionLimit> ConnectionLimit::create(std::size_t holders, std::size_t visitors,
                                                         std::chrono::milliseconds replace_after,
                                                         log::WarnLimiter::Clock warn_clock) {
  return std::shared_ptr<ConnectionLimit>(new ConnectionLimit(holders, visitors, replace_after, std::move(warn_clock)));
}

std::function<void()> ConnectionLimit::close_place(Place& place, CloseReason reason) {
  place.closing = reason;
  if (!place.close) return {};
  return [close = std::exchange(place.close, {}), reason] { close(reason); };
}

bool ConnectionLimit::quiet(const Place& place, Clock::time_point now) const {
  if (!place.claimed || !place.close) return false;
  const auto last = place.activity ? place.activity->last() : std::nullopt;
  return now - std::max(*place.claimed, last.value_or(*place.claimed)) >= replace_after_;
}

std::map<std::uint64_t, ConnectionLimit::Place>::iterator ConnectionLimit::room_maker(std::string_view address,
                                                                                      Clock::time_point now) {
  const auto visiting = [](const Place& place) { return !place.claimed && !place.closing; };
  std::map<std::string_view, std::size_t> held;
  ++held[address];
  for (const auto& [id, place] : places_)
    if (visiting(place)) ++held[place.address];
  std::size_t most = 0;
  for (const auto& [peer, count] : held) most = std::max(most, count);
  // Of the addresses holding the most, the newcomer's own goes first; then connections within a
  // pairing go last, and of the rest the one longest without a request, the oldest of those
  // equal.
  const auto rank = [&](const Place& place) {
    const bool pairing = place.pairing_until && now < *place.pairing_until;
    return std::tuple(place.address != address, pairing, place.last_request);
  };
  auto chosen = places_.end();
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    if (!visiting(it->second) || held[it->second.address] != most) continue;
    if (chosen == places_.end() || rank(it->second) < rank(chosen->second)) chosen = it;
  }
  return chosen;
}

ConnectionLimit::Admission ConnectionLimit::admit(Clock::time_point now, std::string address) {
  std::function<void()> close;
  std::size_t refused = 0;
  bool made_room = false;
  std::string closed_address;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto visiting = [](const auto& entry) { return !entry.second.claimed && !entry.second.closing; };
    if (static_cast<std::size_t>(std::ranges::count_if(places_, visiting)) >= max_visitors_) {
      const auto chosen = room_maker(address, now);
      if (chosen != places_.end()) {
        closed_address = chosen->second.address;
        close = close_place(chosen->second, CloseReason::MadeRoom);
        made_room = true;
        if (!made_room_warn_.note(refused)) refused = 0;
      }
    }
    id = next_id_++;
    places_.emplace(id, Place{address, now, std::nullopt, std::nullopt, {}, {}, std::nullopt});
  }
  if (made_room)
    log::debug(kTarget, "Visitor closed to make room", log::kv("remote", closed_address), log::kv("for", address));
  if (refused > 0) log::warn(kTarget, "Max connections reached", log::kv("refused", refused));
  // Outside the lock: the closed connection's end takes it to give its place back.
  if (close) close();
  return Admission{Permit(shared_from_this(), id), made_room};
}

std::size_t ConnectionLimit::holders() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(places_, [](const auto& e) { return e.second.claimed && !e.second.closing; }));
}

std::size_t ConnectionLimit::visitors() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(places_, [](const auto& e) { return !e.second.claimed && !e.second.closing; }));
}

void ConnectionLimit::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  places_.erase(id);
}

void ConnectionLimit::Permit::watch(std::shared_ptr<const StreamActivity> activity,
                                    std::function<void(CloseReason)> close) {
  if (!limit_) return;
  std::optional<CloseReason> closed_before;
  {
    std::lock_guard lock(limit_->mutex_);
    const auto place = limit_->places_.find(id_);
    if (place == limit_->places_.end()) return;
    place->second.activity = std::move(activity);
    closed_before = place->second.closing;
    if (!closed_before) place->second.close = std::move(close);
  }
  if (closed_before && close) close(*closed_before);
}

void ConnectionLimit::Permit::note_request(Clock::time_point now, std::optional<Clock::time_point> pairing_until) {
  if (!limit_) return;
  std::lock_guard lock(limit_->mutex_);
  const auto place = limit_->places_.find(id_);
  if (place == limit_->places_.end()) return;
  place->second.last_request = now;
  place->second.pairing_until = pairing_until;
}

bool ConnectionLimit::Permit::holds() const {
  if (!limit_) return false;
  std::lock_guard lock(limit_->mutex_);
  const auto place = limit_->places_.find(id_);
  return place != limit_->places_.end() && place->second.claimed && !place->second.closing;
}

ClaimResult ConnectionLimit::Permit::claim(std::string_view claimant, Clock::time_point now) {
  if (!limit_) return ClaimResult::Busy;
  ConnectionLimit& limit = *limit_;
  std::function<void()> close;
  ClaimResult result = ClaimResult::Busy;
  std::size_t refused = 0;
  {
    std::lock_guard lock(limit.mutex_);
    const auto self = limit.places_.find(id_);
    // A connection being closed holds nothing any more.
    if (self == limit.places_.end() || self->second.closing) return ClaimResult::Busy;
    Place& place = self->second;
    if (place.claimed) return ClaimResult::Holder;
    const std::size_t holding = static_cast<std::size_t>(
        std::ranges::count_if(limit.places_, [](const auto& e) { return e.second.claimed && !e.second.closing; }));
    if (holding < limit.max_holders_) {
      result = ClaimResult::Holder;
    } else {
      const auto replaced = std::ranges::find_if(
          limit.places_, [&](const auto& e) { return !e.second.closing && limit.quiet(e.second, now); });
      if (replaced != limit.places_.end()) {
        close = limit.close_place(replaced->second, CloseReason::Replaced);
        result = ClaimResult::Replaced;
      }
    }
    if (result == ClaimResult::Busy) {
      if (!limit.busy_warn_.note(refused)) refused = 0;
    } else {
      place.claimed = now;
    }
  }
  if (result == ClaimResult::Replaced)
    log::info(kTarget, "Control connection replaced by a new sender", log::kv("remote", claimant));
  if (refused > 0)
    log::warn(kTarget, "Sender refused: another sender is playing", log::kv("remote", claimant),
              log::kv("refused", refused));
  // Outside the lock: the replaced connection's end takes it to give its place back.
  if (close) close();
  return result;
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

exec::TaskHandle spawn_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint local,
                                  asio::ip::tcp::endpoint peer, ConnectionLimit::Permit permit,
                                  std::shared_ptr<ConnectionFactory> factory, ConnectionTimeouts timeouts) {
  const auto executor = socket.get_executor();
  return exec::spawn_task(
      executor, "connection",
      [socket = std::move(socket), local, peer, permit = std::move(permit), factory = std::move(factory),
       timeouts](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
        co_await handle_connection(scope, std::move(socket), local, peer, std::move(permit), std::move(factory),
                                   timeouts);
      });
}

}  // namespace

exec::TaskHandle spawn_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ConnectionFactory> factory,
                                   std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<exec::TaskGroup> connections,
                                   ConnectionTimeouts timeouts) {
  const auto executor = listener.get_executor();
  return exec::spawn_task(
      executor, "accept",
      [listener = std::move(listener), factory = std::move(factory), limit = std::move(limit),
       connections = std::move(connections), timeouts](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
        co_await accept_loop(scope, std::move(listener), std::move(factory), std::move(limit), std::move(connections),
                             timeouts);
      });
}

asio::awaitable<void> accept_loop(exec::TaskScope& scope, asio::ip::tcp::acceptor listener,
                                  std::shared_ptr<ConnectionFactory> factory, std::shared_ptr<ConnectionLimit> limit,
                                  std::shared_ptr<exec::TaskGroup> connections, ConnectionTimeouts timeouts) {
  scope.close_on_stop(listener);
  while (!scope.stopping()) {
    auto [ec, socket] = co_await listener.async_accept(exec::use_tuple);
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
    const auto local = socket.local_endpoint(addr_ec);
    if (addr_ec) {
      socket.close(addr_ec);
      continue;
    }
    auto admission = limit->admit(ConnectionLimit::Clock::now(), peer.address().to_string());
    // A connect that meets every place taken is counted in the limit's WARN instead, so that
    // a flood of connections writes a line every few seconds, not two for each; past the first
    // few of an address in a while, only their count reaches INFO.
    if (admission.made_room || !limit->opened_lines().admit(peer.address().to_string())) {
      log::debug(kTarget, "New connection", log::kv("remote", endpoint_text(peer)));
    } else {
      log::info(kTarget, "New connection", log::kv("remote", endpoint_text(peer)));
    }
    if (const auto keepalive_ec = set_keepalive(socket, timeouts))
      log::debug(kTarget, "TCP keepalive not set", log::kv("remote", endpoint_text(peer)),
                 log::kv("error", keepalive_ec.message()));
    connections->add(spawn_connection(std::move(socket), local, peer, std::move(admission.permit), factory, timeouts));
  }
}

// The connection task's body is net/connection_task.hpp's; production serves the socket alone.
template asio::awaitable<void> handle_connection(exec::TaskScope& scope, asio::ip::tcp::socket stream,
                                                 asio::ip::tcp::endpoint local, asio::ip::tcp::endpoint peer,
                                                 ConnectionLimit::Permit permit,
                                                 std::shared_ptr<ConnectionFactory> factory,
                                                 ConnectionTimeouts timeouts);

}  // namespace ferrowind::net

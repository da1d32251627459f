#pragma once

// Control listeners, their accept loops and the task that serves one control connection.
// The task moves bytes only: everything between a parsed request and its reply belongs to
// the ConnectionHandler the factory makes for the connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "exec/task.hpp"
#include "net/activity.hpp"
#include "net/socket.hpp"
#include "proto/http.hpp"
#include "util/log.hpp"

namespace ferrowind::net {

inline constexpr std::size_t kReadBufferSize = 4096;
// Received bytes not yet decrypted; a peer cannot make the receiver hold more.
inline constexpr std::size_t kMaxEncryptedInput = 1024 * 1024;
// Pause after a failed accept, so that running out of descriptors does not spin a core.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// How long a connection within a pairing (a step granted, the next not yet sent) is the last of
// its address to make room: a person may take that long to type a PIN.
inline constexpr std::chrono::milliseconds kPairingStepWait{std::chrono::seconds(30)};

// How long a control connection may keep its permit without serving a sender. With one
// permit, a peer that sends nothing, trickles a head or left without a FIN would otherwise
// lock every sender out.
struct ConnectionTimeouts {
  // A request head must be complete this long after its first byte.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // Without a session, a connection that completes no request for this long is closed. A
  // connection with a session stays open while idle: senders keep it between requests.
  std::chrono::milliseconds idle_without_session{std::chrono::seconds(60)};
  // TCP keepalive: silence before the first probe, the probes' spacing and their number, so
  // that a vanished sender's permit is freed within about 25 s.
  std::chrono::seconds keepalive_idle{10};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_probes = 3;
  // How long sent data may stay unacknowledged (TCP_USER_TIMEOUT). Keepalive probes only a
  // quiet connection: a sender that vanished while a reply was on its way would otherwise be
  // retransmitted to for a quarter of an hour.
  std::chrono::milliseconds unacknowledged{std::chrono::seconds(25)};
  // How long after its last request a connection within a pairing is the last of its address
  // to make room for a newcomer.
  std::chrono::milliseconds pairing_step{kPairingStepWait};
};

// Turns TCP keepalive on with the timeouts' values, and bounds unacknowledged data.
std::error_code set_keepalive(asio::ip::tcp::socket& socket, const ConnectionTimeouts& timeouts);

// The places visitors have beside the holders: connections that look at the receiver, pair
// or set up before they claim it.
inline constexpr std::size_t kDefaultMaxVisitors = 4;

// What a connection's claim of the receiver came to.
enum class ClaimResult : std::uint8_t {
  // It holds the receiver: it did already, or a holder's place was free.
  Holder,
  // It holds the receiver in the place of a holder whose streams had played nothing for the
  // replacement time; that holder's connection is closed.
  Replaced,
  // Every holder plays: the connection stays a visitor and may claim again.
  Busy,
};

// Why the limit closes a connection.
enum class CloseReason : std::uint8_t {
  // A visitor that had gone longest without a complete request, closed to make room for a
  // new connection.
  MadeRoom,
  // A quiet holder, replaced by another sender's claim.
  Replaced,
};

// The places of the live control connections, shared by every listener of one start. A
// connection comes in as a visitor; it holds the receiver only once it claims it (the protocol
// decides what a claim is), and only `holders` connections hold it at a time. Nobody waits: a
// new connection always gets a visitor's place, made, when every place is taken, by closing a
// visitor of the peer address that holds the most visitor places (the newcomer's own counted,
// so that one address's connections never close those of an address holding no more), within
// that address the one longest without a complete request, a connection within a pairing
// last; a claim with every holder's
// place taken either replaces a holder whose streams have played nothing for `replace_after`
// (counted from its claim, its last stream start or its last media, whichever is latest) or
// is refused. A look, a pairing or a bare connection therefore never closes a holder, and a
// stream of bare connections cannot keep a sender out.
//
// Its WARNs are bounded, since a peer provokes them at will: the visitors closed to make room
// ("Max connections reached") and the claims refused each log at most one line every
// log::WarnLimiter::kInterval, with the count since the last.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  using Clock = std::chrono::steady_clock;

  class Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::move(other.limit_)), id_(other.id_) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

    // Makes the connection closable: `activity` tells whether its streams play (none: it
    // never streams), `close` ends it and may be called from any thread, at most once. A
    // connection the limit closed before it was watched is closed here, at once.
    void watch(std::shared_ptr<const StreamActivity> activity, std::function<void(CloseReason)> close);
    // The connection completed a request: as a visitor it is the last to make room. Until
    // `pairing_until` it is within a pairing, and the last of its address to make room.
    void note_request(Clock::time_point now = Clock::now(), std::optional<Clock::time_point> pairing_until = {});
    // The connection's sender wants to play; `claimant` names it in the log.
    ClaimResult claim(std::string_view claimant, Clock::time_point now = Clock::now());
    bool holds() const;
    const std::shared_ptr<ConnectionLimit>& limit() const { return limit_; }

   private:
    friend class ConnectionLimit;
    Permit(std::shared_ptr<ConnectionLimit> limit, std::uint64_t id) : limit_(std::move(limit)), id_(id) {}
    std::shared_ptr<ConnectionLimit> limit_;
    std::uint64_t id_ = 0;
  };

  // The connection's place, and whether a visitor was closed to make it.
  struct Admission {
    Permit permit;
    bool made_room = false;
  };

  // `warn_clock` is the WARN limiters' clock; tests give their own.
  static std::shared_ptr<ConnectionLimit> create(std::size_t holders, std::size_t visitors = kDefaultMaxVisitors,
                                                 std::chrono::milliseconds replace_after = kReplaceAfterStreamIdle,
                                                 log::WarnLimiter::Clock warn_clock = {});
  // `now` is the connection's start, from which it counts as a visitor without a request;
  // `address` is its peer's address (not its port), by which places are shared.
  Admission admit(Clock::time_point now = Clock::now(), std::string address = {});
  // The connections counted: holding the receiver, and visiting (those being closed are not).
  std::size_t holders() const;
  std::size_t visitors() const;
  // "New connection" and "Connection closed" at INFO, bounded per peer address.
  log::PeerLines& opened_lines() { return opened_lines_; }
  log::PeerLines& closed_lines() { return closed_lines_; }

 private:
  struct Place {
    std::string address;
    // The accept, then every complete request.
    Clock::time_point last_request;
    std::optional<Clock::time_point> pairing_until;
    // Set by the claim that made the connection a holder.
    std::optional<Clock::time_point> claimed;
    std::shared_ptr<const StreamActivity> activity;
    std::function<void(CloseReason)> close;
    // Asked to close (or to be, once watched): it counts no more.
    std::optional<CloseReason> closing;
  };
  ConnectionLimit(std::size_t holders, std::size_t visitors, std::chrono::milliseconds replace_after,
                  log::WarnLimiter::Clock warn_clock)
      : max_holders_(holders),
        max_visitors_(visitors),
        replace_after_(replace_after),
        made_room_warn_(warn_clock),
        busy_warn_(warn_clock),
        opened_lines_(std::string(kTarget), "New connection", warn_clock),
        closed_lines_(std::string(kTarget), "Connection closed", std::move(warn_clock)) {}
  static constexpr std::string_view kTarget = "ferrowind::net::server";
  void release(std::uint64_t id);
  // With the lock held: the visitor to close for a newcomer from `address`, or places_.end().
  std::map<std::uint64_t, Place>::iterator room_maker(std::string_view address, Clock::time_point now);
  bool quiet(const Place& place, Clock::time_point now) const;
  // With the lock held: marks the place closing and gives the close to call once the lock is
  // let go (empty while the place is not watched: its watch closes it).
  std::function<void()> close_place(Place& place, CloseReason reason);

  mutable std::mutex mutex_;
  const std::size_t max_holders_;
  const std::size_t max_visitors_;
  const std::chrono::milliseconds replace_after_;
  log::WarnLimiter made_room_warn_;
  log::WarnLimiter busy_warn_;
  log::PeerLines opened_lines_;
  log::PeerLines closed_lines_;
  std::uint64_t next_id_ = 0;
  // By acceptance order: the first is the oldest.
  std::map<std::uint64_t, Place> places_;
};

struct DecryptedInput {
  std::size_t consumed = 0;
  std::vector<std::uint8_t> plaintext;
};

// Per-connection protocol object; used by its connection task only.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual proto::Response handle_request(const proto::RequestParser& request) = 0;
  // Opens every complete frame; an incomplete one is left unconsumed.
  virtual Result<DecryptedInput> decrypt_incoming(std::span<const std::uint8_t> bytes) = 0;
  // Empty when the reply cannot be sealed.
  virtual std::vector<std::uint8_t> encrypt_outgoing(std::span<const std::uint8_t> bytes) = 0;
  virtual bool is_encrypted() const = 0;
  // Called after every reply has been written, so the reply that completed pairing still
  // went out in the old form.
  virtual void activate_pending_cipher() = 0;
  // True once the connection holds a session (a SETUP was answered): it may then stay idle.
  virtual bool holds_session() const { return false; }
  // True while a pairing is under way: a step answered, the next not yet come.
  virtual bool within_pairing() const { return false; }
  // Whether the request is a pairing step: its connection is within a pairing from then on.
  virtual bool is_pairing_step(const proto::RequestParser& request) const {
    (void)request;
    return false;
  }
  // Awaited before each request is handled: a request may wait here, a bounded time, for what
  // it needs (a pairing step for its turn). A stop of the scope ends the wait.
  virtual asio::awaitable<void> prepare_request(exec::TaskScope& scope, const proto::RequestParser& request) {
    (void)scope;
    (void)request;
    co_return;
  }
  // The mark the connection's streams keep; none for a connection that never streams.
  virtual std::shared_ptr<const StreamActivity> stream_activity() const { return nullptr; }
  // Given once, before the first request: what the handler calls, during a request, when the
  // sender claims the receiver.
  virtual void set_claim(std::function<ClaimResult()> claim) { (void)claim; }
  // Called once the connection has ended, before its end signal stops: the handler hands the
  // tasks it still holds to that signal, so they are awaited before the handler goes.
  virtual void connection_ended() {}
};

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // The executor is the one the connection runs on, for tasks its requests start; the group
  // is the connection's end signal: what is added to it is stopped, and awaited, when the
  // connection ends (end of input, an error, a reply that closes, a stop).
  // None closes the socket at once.
  virtual std::unique_ptr<ConnectionHandler> new_connection(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& local,
                                                            const asio::ip::tcp::endpoint& peer,
                                                            const std::shared_ptr<exec::TaskGroup>& connection_end) = 0;
};

// A listening socket on (address, port); with fallback, up to 100 following ports are tried
// when the port is taken. Port 0 lets the system choose and never falls back. IPv6
// listeners are IPv6-only, so "::" and "0.0.0.0" can share a port.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address,
                                              std::uint16_t port, bool fallback);

// The accept loop of one listener as a task. Every connection it accepts is a task held by
// `connections`; stopping the loop closes the listener and leaves the connections running.
[[nodiscard]] exec::TaskHandle spawn_accept_loop(asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<ConnectionFactory> factory,
                                                 std::shared_ptr<ConnectionLimit> limit,
                                                 std::shared_ptr<exec::TaskGroup> connections,
                                                 ConnectionTimeouts timeouts = {});

asio::awaitable<void> accept_loop(exec::TaskScope& scope, asio::ip::tcp::acceptor listener,
                                  std::shared_ptr<ConnectionFactory> factory, std::shared_ptr<ConnectionLimit> limit,
                                  std::shared_ptr<exec::TaskGroup> connections, ConnectionTimeouts timeouts);

// The body of one connection task; it ends with its peer, an error, a reply that closes, a
// missed deadline or a stop, each logged at DEBUG with its reason. Before it returns it stops and awaits what was tied
// to the connection's end, and only then releases the handler and the permit. `Stream` is the socket, or a test's
// wrapper around it (defined in net/connection_task.hpp).
template <class Stream>
asio::awaitable<void> handle_connection(exec::TaskScope& scope, Stream stream, asio::ip::tcp::endpoint local,
                                        asio::ip::tcp::endpoint peer, ConnectionLimit::Permit permit,
                                        std::shared_ptr<ConnectionFactory> factory, ConnectionTimeouts timeouts = {});
extern template asio::awaitable<void> handle_connection(exec::TaskScope&, asio::ip::tcp::socket,
                                                        asio::ip::tcp::endpoint, asio::ip::tcp::endpoint,
                                                        ConnectionLimit::Permit, std::shared_ptr<ConnectionFactory>,
                                                        ConnectionTimeouts);

}  // namespace ferrowind::net

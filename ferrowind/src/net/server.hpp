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
#include <vector>

#include "error.hpp"
#include "proto/http.hpp"

namespace ferrowind::net {

inline constexpr std::size_t kReadBufferSize = 4096;
// Received bytes not yet decrypted; a peer cannot make the receiver hold more.
inline constexpr std::size_t kMaxEncryptedInput = 1024 * 1024;
// Pause after a failed accept, so that running out of descriptors does not spin a core.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// A watch channel of one boolean: the server keeps the sender while started, every accept
// loop holds a receiver. Sending a value or releasing the sender wakes every receiver.
class ShutdownSignal {
  struct State;

 public:
  class Receiver;

  // A registered reaction to the next change; dropping it withdraws the reaction.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    ~Watch();

   private:
    friend class Receiver;
    Watch(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  class Receiver {
   public:
    // Whether a value was sent or the sender released since this receiver was made.
    bool changed() const;
    // The value last sent (false before any).
    bool value() const;
    // Runs the action once, posted to the executor, at the first change; at once (posted)
    // when a change has already happened.
    Watch on_change(const asio::any_io_executor& executor, std::function<void()> action) const;

   private:
    friend class ShutdownSignal;
    explicit Receiver(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::uint64_t seen_version_ = 0;
  };

  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(ShutdownSignal&&) noexcept = default;
  ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  void send(bool value);
  Receiver subscribe() const;

 private:
  void release();
  std::shared_ptr<State> state_;
};

// One permit per live control connection, shared by every listener of one start.
// Nobody waits for a permit: without one the connection is refused.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::move(other.limit_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class ConnectionLimit;
    explicit Permit(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
    std::shared_ptr<ConnectionLimit> limit_;
  };

  static std::shared_ptr<ConnectionLimit> create(std::size_t permits);
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(); }

 private:
  explicit ConnectionLimit(std::size_t permits) : available_(permits) {}
  std::atomic<std::size_t> available_;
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
};

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // The executor is the one the connection runs on, for tasks its requests start.
  // None closes the socket at once.
  virtual std::unique_ptr<ConnectionHandler> new_connection(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& local,
                                                            const asio::ip::tcp::endpoint& peer) = 0;
};

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// A listening socket on (address, port); with fallback, up to 100 following ports are tried
// when the port is taken. Port 0 lets the system choose and never falls back. IPv6
// listeners are IPv6-only, so "::" and "0.0.0.0" can share a port.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address,
                                              std::uint16_t port, bool fallback);

// Starts accept_loop on its own strand of the listener's executor and keeps no handle to it.
void spawn_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ConnectionFactory> factory,
                       std::shared_ptr<ConnectionLimit> limit, ShutdownSignal::Receiver shutdown);

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ConnectionFactory> factory,
                                  std::shared_ptr<ConnectionLimit> limit, ShutdownSignal::Receiver shutdown);

// The body of one connection task; it ends with its peer, an error, a reply that closes, or
// the runtime.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint local,
                                        asio::ip::tcp::endpoint peer, ConnectionLimit::Permit permit,
                                        std::shared_ptr<ConnectionFactory> factory);

}  // namespace ferrowind::net

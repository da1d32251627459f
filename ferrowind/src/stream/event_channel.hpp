#pragma once

// The event channel of an AirPlay 2 session, and the remote-control channels: the receiver's
// own requests to the sender, encrypted with the event-channel keys, on a second connection the
// sender opens to a port the session SETUP answered. What the sender writes back is decrypted
// and only logged.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "crypto/chacha_transport.hpp"
#include "exec/channel_end.hpp"
#include "exec/task.hpp"

namespace ferrowind::stream {

// Complete request texts into one event channel, first in first out and without a bound: the
// receiver's own requests (one per session SETUP so far). The producing end's going is a last
// entry behind what it queued.
class EventChannelSender;
class EventChannelReceiver;

class EventChannelQueue {
 public:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::vector<std::uint8_t>)>;
  struct Ends;
  static Ends open(const asio::any_io_executor& executor);

  struct SenderGoes {
    static void release(Channel& channel);
  };
  struct ReceiverGoes {
    static void release(Channel& channel);
  };
};

// The producing end, held in the session. Dropping it closes the queue once what is queued has
// been taken.
class EventChannelSender {
 public:
  // Never waits; false (the message is dropped) once the channel has ended.
  bool send(std::vector<std::uint8_t> message) const;
  // The channel's task still holds the consuming end: its listener is open, waiting for its
  // client or serving it.
  bool channel_open() const;

 private:
  friend class EventChannelQueue;
  explicit EventChannelSender(std::shared_ptr<EventChannelQueue::Channel> channel) : channel_(std::move(channel)) {}
  exec::ChannelEnd<EventChannelQueue::Channel, EventChannelQueue::SenderGoes> channel_;
};

// The consuming end, owned by the channel's task. Dropping it ends the queue: later sends fail
// and messages not yet taken are discarded.
class EventChannelReceiver {
 public:
  std::optional<std::vector<std::uint8_t>> try_recv();
  // The producing end is gone and everything it queued was taken.
  bool closed() const;
  // The next message; none once closed, or when cancel() ended the wait, which takes nothing.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv();
  // Ends a pending recv at once. From any thread.
  void cancel();

 private:
  friend class EventChannelQueue;
  explicit EventChannelReceiver(std::shared_ptr<EventChannelQueue::Channel> channel) : channel_(std::move(channel)) {}
  exec::ChannelEnd<EventChannelQueue::Channel, EventChannelQueue::ReceiverGoes> channel_;
  bool closed_ = false;
};

struct EventChannelQueue::Ends {
  EventChannelSender tx;
  EventChannelReceiver rx;
};

// Serves one accepted event channel until it ends: the client closes, a read or a write
// fails, a message cannot be encrypted, or the socket is closed from outside (a stop, which
// ends it without a log event). Queued messages are encrypted and written in order while what
// the client sends is read and decrypted; both run on the calling coroutine's strand and end
// together. Input that failed to decrypt once leaves the read direction out of step for good:
// it is logged once and later input is discarded, while writing goes on.
asio::awaitable<void> event_channel_loop(asio::ip::tcp::socket& socket, crypto::TransportCipher cipher,
                                         EventChannelReceiver queue);

// What session SETUP hands to an event channel's task, which owns all of it.
struct EventChannelSetup {
  // Bound on the session's local address (local_bind_addr), its port answered as "eventPort".
  asio::ip::tcp::acceptor listener;
  // Derived with the event-channel labels from the session's pending secret; counters at 0.
  crypto::TransportCipher cipher;
  // The consuming end; the control session keeps the producing end.
  EventChannelReceiver queue;
  // The listener's place among the connection's (ListenerClaims), held as long as the listener.
  std::shared_ptr<const void> claim = nullptr;
};

// Wait for the listener's one client and hand it to a task of its own in `streams`, where
// event_channel_loop serves it; the listener stays with that task, accepting nothing more,
// and is closed when the channel ends. The two differ only in their log message
// (serve_rc_event_channel: a remote-control-only session). A connection from any host but
// `sender`, the control connection's peer, is closed with a WARN while the wait goes on. A
// failed accept and the scope's stop end the wait silently, closing the listener.
asio::awaitable<void> serve_event_channel(exec::TaskScope& scope, EventChannelSetup setup, asio::ip::address sender,
                                          std::shared_ptr<exec::TaskGroup> streams);
asio::awaitable<void> serve_rc_event_channel(exec::TaskScope& scope, EventChannelSetup setup, asio::ip::address sender,
                                             std::shared_ptr<exec::TaskGroup> streams);
// Accepts the one client of a remote-control stream's data channel from `sender` and closes
// it at once, then the listener.
asio::awaitable<void> serve_rc_data_channel(exec::TaskScope& scope, asio::ip::tcp::acceptor listener,
                                            asio::ip::address sender);

// Start the tasks above on the executor. The wait for the client is held by
// `connection_end`, so that a listener nobody connects to ends with its control connection;
// an accepted channel outlives that connection and ends with `streams`.
void spawn_event_channel(const asio::any_io_executor& executor, EventChannelSetup setup,
                         const asio::ip::address& sender, exec::TaskGroup& connection_end,
                         std::shared_ptr<exec::TaskGroup> streams);
void spawn_rc_event_channel(const asio::any_io_executor& executor, EventChannelSetup setup,
                            const asio::ip::address& sender, exec::TaskGroup& connection_end,
                            std::shared_ptr<exec::TaskGroup> streams);
void spawn_rc_data_channel(const asio::any_io_executor& executor, asio::ip::tcp::acceptor listener,
                           const asio::ip::address& sender, exec::TaskGroup& connection_end,
                           std::shared_ptr<const void> claim = nullptr);

// The listening sockets one control connection holds for its channels and streams, at most
// kMaxListeners: a sender that repeats its SETUPs cannot take the receiver's descriptors. Each
// is counted from its claim until it closes: while a token lives, or while a stream reports
// itself running. Used on the connection's task only.
class ListenerClaims {
 public:
  enum class Kind : std::uint8_t { EventChannel, BufferedAudio, Mirroring, RemoteControlData };
  static constexpr std::size_t kMaxListeners = 8;

  // Another listener would pass the bound.
  bool full();
  // A token that counts as a listener of the kind until it and its copies are gone.
  std::shared_ptr<const void> claim(Kind kind);
  // A listener that counts while `running` says so.
  void claim_while(Kind kind, std::function<bool()> running);
  // Listeners still counted, of any kind or of one.
  std::size_t held();
  bool holds(Kind kind);

 private:
  void prune();
  struct Entry {
    Kind kind;
    std::function<bool()> running;
  };
  std::vector<Entry> entries_;
};

}  // namespace ferrowind::stream

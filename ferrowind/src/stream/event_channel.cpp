/*
 * Carries queued messages to a connected client over an encrypted socket, and decrypts and logs
 * what comes back. A spawned accept task waits for the sender's connection, then moves socket,
 * cipher and queue into a second task, where a read loop and a write loop share one Channel until
 * both have returned. The queue's two ends share one asio channel, and an end-of-file entry marks
 * the producer's going. ListenerClaims keeps the count of open listeners by asking its entries
 * whether they still run.
 */
#include "stream/event_channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "net/sender_gate.hpp"
#include "net/server.hpp"
#include "net/socket.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::event_channel";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn decrypt_warn;
// The listeners' events carry the target of the handlers that open them.
constexpr std::string_view kHandlersTarget = "ferrowind::raop::handlers_ap2";
// Bytes taken by one read, not a limit on a message: longer input gathers in the read loop's
// pending buffer.
constexpr std::size_t kReadBuffer = 4096;
// Errors come back as values beside the result instead of being thrown, so the loops can tell a
// close or a cancel from a failure.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

EventChannelQueue::Ends EventChannelQueue::open(const asio::any_io_executor& executor) {
  // With the largest possible capacity a try_send is not refused for lack of room, so a false
  // result from send() means the channel has ended.
  auto channel = std::make_shared<Channel>(executor, std::numeric_limits<std::size_t>::max());
  return Ends{EventChannelSender(channel), EventChannelReceiver(channel)};
}

// --- producing end ---

void EventChannelQueue::SenderGoes::release(Channel& channel) {
  // Queued behind the messages rather than closing the channel, which would drop them.
  channel.try_send(asio::error::eof, std::vector<std::uint8_t>());
}

bool EventChannelSender::send(std::vector<std::uint8_t> message) const {
  return channel_ && channel_->try_send(std::error_code{}, std::move(message));
}

bool EventChannelSender::channel_open() const { return channel_ && channel_->is_open(); }

// --- consuming end ---

void EventChannelQueue::ReceiverGoes::release(Channel& channel) { channel.close(); }

// An empty result means either that nothing is queued now or that the producer has gone; closed()
// tells the two apart. The handler runs inside try_receive, before it returns, which is why it can
// capture the local by reference.
std::optional<std::vector<std::uint8_t>> EventChannelReceiver::try_recv() {
  std::optional<std::vector<std::uint8_t>> taken;
  if (!channel_ || closed_) return taken;
  channel_->try_receive([&](std::error_code ec, std::vector<std::uint8_t> message) {
    if (ec)
      closed_ = true;
    else
      taken = std::move(message);
  });
  return taken;
}

bool EventChannelReceiver::closed() const { return !channel_ || closed_; }

asio::awaitable<std::optional<std::vector<std::uint8_t>>> EventChannelReceiver::recv() {
  // This also covers a receiver without a channel, so the handle below is not null.
  if (closed()) co_return std::nullopt;
  auto [ec, message] = co_await channel_->async_receive(use_tuple);
  if (!ec) co_return std::move(message);
  // A cancelled wait leaves closed_ false, and write_side relies on that: closed means the
  // producer is finished and reading may go on, not closed means the whole channel is ending. Any
  // other error, such as the producer's end-of-file entry, closes the queue for good.
  if (ec != asio::experimental::error::channel_cancelled && ec != asio::error::operation_aborted) closed_ = true;
  co_return std::nullopt;
}

void EventChannelReceiver::cancel() {
  if (channel_) channel_->cancel();
}

// --- the channel ---

namespace {

// State shared by the two loops, living in event_channel_loop's frame. The socket is borrowed and
// must outlive both loops. The read loop uses cipher.read and the write loop cipher.write, so
// neither disturbs the other's direction.
struct Channel {
  asio::ip::tcp::socket& socket;
  crypto::TransportCipher cipher;
  EventChannelReceiver queue;
  bool ended = false;

  // Whichever side ends first ends the other: the pending read is cancelled (it has taken no
  // bytes then) and so is the queue's wait (it takes no message).
  void end() {
    if (ended) return;
    // Set before the cancels, so that an operation they abort finds report() false and its error
    // is not logged as a failure.
    ended = true;
    std::error_code ignored;
    socket.cancel(ignored);
    queue.cancel();
  }
  // A socket closed from outside is a stop, not a failure to report.
  bool report() const { return !ended && socket.is_open(); }
};

asio::awaitable<void> read_side(Channel& ch) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::vector<std::uint8_t> pending;
  bool out_of_step = false;
  while (!ch.ended) {
    auto [ec, n] = co_await ch.socket.async_read_some(asio::buffer(buffer), use_tuple);
    // The byte count is looked at before the error, so bytes delivered together with an error are
    // still handled.
    if (n > 0) {
      log::debug(kTarget, "Event channel data received", log::kv("n", n));
      // After a decrypt failure the loop still reads and discards, because reading is how it
      // notices that the client has closed.
      if (!out_of_step) {
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        auto opened = crypto::transport_decrypt(ch.cipher.read, pending);
        if (!opened) {
          log::warn_bounded(decrypt_warn, kTarget, "Event channel decrypt error: " + opened.error().to_string());
          // Every later frame is sealed under a counter this side can no longer match.
          out_of_step = true;
          // Swapping with an empty vector gives the memory back, which clear() would not do;
          // nothing is added to the buffer afterwards.
          std::vector<std::uint8_t>().swap(pending);
        } else {
          // A read may stop in the middle of a frame, so what was not consumed stays in front for
          // the next read. With 4096 bytes pending and 3000 consumed, 1096 remain.
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(opened->consumed));
          if (!opened->plaintext.empty())
            log::debug(kTarget, "Event channel message received", log::kv("len", opened->plaintext.size()));
        }
      }
    }
    if (ec == asio::error::eof) {
      if (!ch.ended) log::debug(kTarget, "Event channel closed by client");
      break;
    }
    if (ec) {
      if (ch.report()) log::warn(kTarget, "Event channel read error: " + ec.message());
      break;
    }
  }
  // Each way out of the loop passes here, which wakes a write side that is waiting on an idle
  // queue. If the write side ended first, the call does nothing.
  ch.end();
}

// Takes one message at a time and waits for its write to finish before taking the next, so sealed
// messages reach the socket in queue order and do not interleave.
asio::awaitable<void> write_side(Channel& ch) {
  while (!ch.ended) {
    auto message = co_await ch.queue.recv();
    // Returning without end() is deliberate: end() would cancel the read that is still wanted.
    if (!message) {
      // Nothing more will come: the channel goes on reading alone.
      if (ch.queue.closed()) co_return;
      break;
    }
    // A message taken as the read side ended, its wait already completed when the end's cancel
    // came, is not written: no cancel would reach that write.
    if (ch.ended) break;
    log::debug(kTarget, "Sending on event channel", log::kv("len", message->size()));
    auto sealed = crypto::transport_encrypt(ch.cipher.write, *message);
    if (!sealed) {
      log::warn(kTarget, "Event channel encrypt error: " + sealed.error().to_string());
      break;
    }
    // The sealed bytes are a local in this coroutine's frame, so they stay valid while the write
    // is suspended.
    auto [ec, written] = co_await asio::async_write(ch.socket, asio::buffer(*sealed), use_tuple);
    if (ec || written != sealed->size()) {
      if (ch.report()) log::warn(kTarget, "Event channel write error: " + ec.message());
      break;
    }
  }
  ch.end();
}

}  // namespace

asio::awaitable<void> event_channel_loop(asio::ip::tcp::socket& socket, crypto::TransportCipher cipher,
                                         EventChannelReceiver queue) {
  using namespace asio::experimental::awaitable_operators;
  Channel ch{socket, std::move(cipher), std::move(queue)};
  // Waits for both loops to return, so the socket is closed below only when neither has an
  // operation on it. If the producer goes first, this lasts until the read side ends.
  co_await (read_side(ch) && write_side(ch));
  std::error_code ignored;
  socket.close(ignored);
}

namespace {

struct Accepted {
  asio::ip::tcp::socket socket;
  std::string peer;
};

// Waits for a connection from the sender; none when the wait ended (the scope's stop, or a
// failed accept). Others are refused: the channel is the sender's alone, and a stranger who
// came first would take its one accept.
asio::awaitable<std::optional<Accepted>> accept_from(exec::TaskScope& scope, asio::ip::tcp::acceptor& listener,
                                                     const asio::ip::address& sender, std::string_view channel) {
  const std::string refused = fmt::format("{} connection from another host refused", channel);
  net::SenderGate gate(sender, {kHandlersTarget, refused});
  auto accepted = co_await net::accept_from_sender(scope, listener, gate);
  if (!accepted) co_return std::nullopt;
  co_return Accepted{std::move(accepted->socket), net::endpoint_text(accepted->peer)};
}

asio::awaitable<void> serve(exec::TaskScope& scope, EventChannelSetup setup, asio::ip::address sender,
                            std::shared_ptr<exec::TaskGroup> streams, std::string_view channel) {
  // A stop closes the listener, which is what ends a pending accept.
  scope.close_on_stop(setup.listener);
  auto accepted = co_await accept_from(scope, setup.listener, sender, channel);
  if (!accepted) co_return;
  log::info(kHandlersTarget, fmt::format("{} client connected", channel), log::kv("addr", accepted->peer));
  // Fetched first because the call below moves the socket into the closure, and the order in which
  // arguments are evaluated is unspecified.
  auto executor = accepted->socket.get_executor();
  streams->add(exec::spawn_task(executor, "event channel",
                                [socket = std::move(accepted->socket),
                                 setup = std::move(setup)](exec::TaskScope& own) mutable -> asio::awaitable<void> {
                                  own.close_on_stop(socket);
                                  // The listener now belongs to this task, so it is tied to this
                                  // task's stop as well. It stays in setup with the claim while
                                  // the cipher and queue move on, so the port remains counted as
                                  // long as the channel is served.
                                  own.close_on_stop(setup.listener);
                                  co_await event_channel_loop(socket, std::move(setup.cipher), std::move(setup.queue));
                                }));
}

}  // namespace

asio::awaitable<void> serve_event_channel(exec::TaskScope& scope, EventChannelSetup setup, asio::ip::address sender,
                                          std::shared_ptr<exec::TaskGroup> streams) {
  // The name is a literal because serve keeps just a view of it across its suspensions.
  return serve(scope, std::move(setup), sender, std::move(streams), "Event channel");
}

asio::awaitable<void> serve_rc_event_channel(exec::TaskScope& scope, EventChannelSetup setup, asio::ip::address sender,
                                             std::shared_ptr<exec::TaskGroup> streams) {
  return serve(scope, std::move(setup), sender, std::move(streams), "RC event channel");
}

asio::awaitable<void> serve_rc_data_channel(exec::TaskScope& scope, asio::ip::tcp::acceptor listener,
                                            asio::ip::address sender) {
  scope.close_on_stop(listener);
  auto accepted = co_await accept_from(scope, listener, sender, "RC data channel");
  // Past this point nothing is read or written: returning destroys the accepted socket and the
  // listener, which closes them.
  if (!accepted) co_return;
  log::info(kHandlersTarget, "RC data channel client connected", log::kv("addr", accepted->peer));
}

namespace {

using ServeChannel = asio::awaitable<void> (*)(exec::TaskScope&, EventChannelSetup, asio::ip::address,
                                               std::shared_ptr<exec::TaskGroup>);

// Shared by the two event channels, which differ in the task name and the function passed. The
// closure copies the sender address, since the reference may not outlast this call.
void spawn_channel(const asio::any_io_executor& executor, std::string_view name, ServeChannel serve_channel,
                   EventChannelSetup setup, const asio::ip::address& sender, exec::TaskGroup& connection_end,
                   std::shared_ptr<exec::TaskGroup> streams) {
  connection_end.add(exec::spawn_task(executor, name,
                                      [serve_channel, setup = std::move(setup), sender, streams = std::move(streams)](
                                          exec::TaskScope& scope) mutable -> asio::awaitable<void> {
                                        co_await serve_channel(scope, std::move(setup), sender, std::move(streams));
                                      }));
}

}  // namespace

void spawn_event_channel(const asio::any_io_executor& executor, EventChannelSetup setup,
                         const asio::ip::address& sender, exec::TaskGroup& connection_end,
                         std::shared_ptr<exec::TaskGroup> streams) {
  spawn_channel(executor, "event channel accept", serve_event_channel, std::move(setup), sender, connection_end,
                std::move(streams));
}

void spawn_rc_event_channel(const asio::any_io_executor& executor, EventChannelSetup setup,
                            const asio::ip::address& sender, exec::TaskGroup& connection_end,
                            std::shared_ptr<exec::TaskGroup> streams) {
  spawn_channel(executor, "RC event channel accept", serve_rc_event_channel, std::move(setup), sender, connection_end,
                std::move(streams));
}

void spawn_rc_data_channel(const asio::any_io_executor& executor, asio::ip::tcp::acceptor listener,
                           const asio::ip::address& sender, exec::TaskGroup& connection_end,
                           std::shared_ptr<const void> claim) {
  connection_end.add(exec::spawn_task(executor, "RC data channel",
                                      [listener = std::move(listener), sender, claim = std::move(claim)](
                                          exec::TaskScope& scope) mutable -> asio::awaitable<void> {
                                        co_await serve_rc_data_channel(scope, std::move(listener), sender);
                                      }));
}

// Ended listeners are not removed when they end but at the next query, so the queries below are
// not const.
void ListenerClaims::prune() {
  std::erase_if(entries_, [](const Entry& e) { return !e.running(); });
}

bool ListenerClaims::full() { return held() >= kMaxListeners; }

// Adds an entry without testing the bound, so a caller has to ask full() first. The entry holds a
// weak pointer and thus does not keep the token alive; the int's value has no meaning. With eight
// tokens out full() is true, and once the last copy of one is gone the next query counts seven.
std::shared_ptr<const void> ListenerClaims::claim(Kind kind) {
  std::shared_ptr<const void> token = std::make_shared<int>(0);
  entries_.push_back({kind, [weak = std::weak_ptr<const void>(token)] { return !weak.expired(); }});
  return token;
}

// The callback is called at later queries, so what it captures must stay valid until it has
// returned false. After that the entry is erased and is not counted again, even if the stream were
// to restart.
void ListenerClaims::claim_while(Kind kind, std::function<bool()> running) {
  entries_.push_back({kind, std::move(running)});
}

std::size_t ListenerClaims::held() {
  prune();
  return entries_.size();
}

bool ListenerClaims::holds(Kind kind) {
  prune();
  return std::ranges::any_of(entries_, [kind](const Entry& e) { return e.kind == kind; });
}

}  // namespace ferrowind::stream

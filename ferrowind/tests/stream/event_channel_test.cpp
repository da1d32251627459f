/*
 * Exercises the encrypted event channel over loopback TCP, from its message queue up to the
 * listener tasks that a session starts. A test puts plaintext messages in at the sending end of a
 * queue; the channel takes them from the receiving end, seals them and writes them to the socket,
 * while frames from the client are opened and checked through log lines. Both sides derive their
 * keys from one shared secret. Outcomes are read from the captured log, the bytes a client
 * receives and whether a send is still accepted, so the capture is set up before the channel
 * starts.
 */
#include "stream/event_channel.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "raop/device_info.hpp"
#include "raop/rtsp_session.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "support/bytes.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

const Bytes kSecret = test::hex("6a0911e5f486ca514f460a9abe67a25e42d2d6ac95ccb4f31645175ef09d8e4b");

// Polls the captured log, a bounded number of times.
bool wait_logged(log::ScopedCapture& capture, std::string_view message, std::size_t count) {
  // 500 rounds of 10 ms make a limit of about five seconds. More than count matches also pass, so
  // a test that needs an exact number checks it separately.
  for (int i = 0; i < 500; ++i) {
    if (capture.sink().find(message).size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t logged_starting(log::ScopedCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.sink().events()) n += e.message.starts_with(prefix) ? 1 : 0;
  return n;
}

crypto::TransportCipher event_cipher() { return *crypto::derive_transport_keys(kSecret, crypto::kEventChannelLabels); }

// The queues' context only keeps their channel service: every wait completes on its own strand.
EventChannelQueue::Ends open_queue() {
  // Static, so that it outlives the queue ends held by the tests; nothing here runs it.
  static asio::io_context queues;
  return EventChannelQueue::open(queues.get_executor());
}

// Puts the number in both the path and CSeq, so that a lost or reordered message can be told from
// its neighbours. request(7) is POST /m/7 with CSeq: 7, 31 bytes in all; the length grows with the
// digits of n.
Bytes request(int n) {
  const std::string text = fmt::format("POST /m/{} RTSP/1.0\r\nCSeq: {}\r\n\r\n", n, n);
  return Bytes(text.begin(), text.end());
}

// One event channel on a loopback listener, served on a strand of a two-thread runtime.
struct ServedChannel {
  // Port 0 lets the system pick a free port, which the body reads back for the clients. The
  // coroutine captures this, so the object must stay where it was built until the channel is over.
  explicit ServedChannel(EventChannelReceiver rx, crypto::TransportCipher cipher = event_cipher())
      : strand(asio::make_strand(runtime.executor())), listener(strand, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = listener.local_endpoint().port();
    asio::co_spawn(
        strand,
        [this, rx = std::move(rx), cipher = std::move(cipher)]() mutable -> asio::awaitable<void> {
          auto [ec, s] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          // A failed accept skips the channel but still reaches set_value, so a waiting test gets
          // its answer instead of running into the timeout.
          if (!ec) {
            // Kept in a member, not in the coroutine, so that close_socket can reach it while the
            // loop is using it.
            socket.emplace(std::move(s));
            co_await event_channel_loop(*socket, std::move(cipher), std::move(rx));
          }
          ended.set_value();
        },
        asio::detached);
  }
  // The runtime stops first because the coroutine works on the listener, socket and promise, which
  // are destroyed right after this body.
  ~ServedChannel() { runtime.stop(); }
  bool wait_ended(std::chrono::milliseconds timeout = 10s) {
    return ended_future.wait_for(timeout) == std::future_status::ready;
  }
  // A stop from outside: the socket closed on the channel's strand.
  void close_socket() {
    // Posting to the strand keeps the close from running at the same time as the channel's own use
    // of the socket. Before a client is accepted the socket is empty and the post does nothing.
    asio::post(strand, [this] {
      std::error_code ignored;
      if (socket) socket->close(ignored);
    });
  }
  std::vector<std::string> client_args(std::initializer_list<std::string> more) const {
    std::vector<std::string> args{"127.0.0.1", std::to_string(port), util::hex_encode(kSecret)};
    args.insert(args.end(), more);
    return args;
  }

  // Declaration order matters: strand and listener are built from the runtime, and ended_future
  // takes its value from ended, so each must come after what it uses.
  test::TestRuntime runtime;
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor listener;
  std::optional<asio::ip::tcp::socket> socket;
  std::uint16_t port = 0;
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
};

// Moving an end into a local in its own block destroys it at the closing brace, which is how one
// side leaves. closed() turns true only once the producer is gone and both messages have been
// taken.
TEST(EventChannelQueue, OrderClosingAndRefusal) {
  auto ends = open_queue();
  EXPECT_TRUE(ends.tx.send(request(0)));
  EXPECT_TRUE(ends.tx.send(request(1)));
  { auto gone = std::move(ends.tx); }
  // What was queued before the producer went still comes out, then the queue reads closed.
  EXPECT_FALSE(ends.rx.closed());
  EXPECT_EQ(ends.rx.try_recv(), request(0));
  EXPECT_EQ(ends.rx.try_recv(), request(1));
  EXPECT_FALSE(ends.rx.try_recv().has_value());
  EXPECT_TRUE(ends.rx.closed());

  auto other = open_queue();
  { auto gone = std::move(other.rx); }
  EXPECT_FALSE(other.tx.send(request(2))) << "nobody consumes any more";
}

TEST(EventChannel, ClientDecryptsTheQueuedUpdateInfoWithTheEventKeys) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  const auto update_info = raop::build_update_info(false, true);
  ASSERT_TRUE(update_info.has_value());
  ASSERT_TRUE(ends.tx.send(*update_info));
  ServedChannel ch(std::move(ends.rx));
  auto out = test::run_python_peer("event_client.py", ch.client_args({"first"}));
  ASSERT_TRUE(out.has_value());
  out->pop_back();
  EXPECT_EQ(test::hex(*out), *update_info);
  ASSERT_TRUE(ch.wait_ended());
  EXPECT_EQ(capture.sink().find("Sending on event channel").size(), 1u);
  EXPECT_EQ(capture.sink().find("Event channel closed by client").size(), 1u);
  EXPECT_EQ(logged_starting(capture, "Event channel write error: "), 0u);
}

TEST(EventChannel, ThousandMessagesWhileTheClientStreamsArriveInOrder) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  ServedChannel ch(std::move(ends.rx));
  // Queued from another thread while the client reads and writes.
  std::thread producer([tx = std::move(ends.tx)] {
    // The thread owns the sending end, so the queue loses its producer soon after the last message
    // is in, possibly with many still to be written.
    for (int n = 0; n < 1000; ++n) tx.send(request(n));
  });
  auto out = test::run_python_peer("event_client.py", ch.client_args({"stream", "1000", "300"}));
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread would end the process.
  producer.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok 1000\n");
  ASSERT_TRUE(ch.wait_ended());
  EXPECT_FALSE(capture.sink().find("Event channel message received").empty());
  EXPECT_EQ(logged_starting(capture, "Event channel decrypt error: "), 0u);
}

TEST(EventChannel, CorruptFrameWarnsOnceAndMessagesStillArrive) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  ServedChannel ch(std::move(ends.rx));
  std::atomic<bool> stop_producing{false};
  std::thread producer([&, tx = std::move(ends.tx)] {
    // Slowly enough that most messages are queued after the spoiled frame has come in.
    for (int n = 0; n < 400 && !stop_producing; ++n) {
      tx.send(request(n));
      // Pauses at n = 0, 50, 100 and so on up to 350: eight pauses, at least 80 ms in all.
      if (n % 50 == 0) std::this_thread::sleep_for(10ms);
    }
  });
  auto out = test::run_python_peer("event_client.py", ch.client_args({"stream", "400", "200", "3"}));
  stop_producing = true;
  producer.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok 400\n");
  ASSERT_TRUE(ch.wait_ended());
  // Exactly one: whatever the client sends after the spoiled frame adds no further warning, and
  // the 400 messages above show that writing goes on.
  EXPECT_EQ(logged_starting(capture, "Event channel decrypt error: "), 1u);
}

TEST(EventChannel, FrameSplitOverTwoReadsOpensOnceComplete) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  ServedChannel ch(std::move(ends.rx));
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), ch.port});
  ASSERT_TRUE(client.has_value());
  // The sender's side seals with the receiver's read key.
  crypto::TransportCipher sender = event_cipher();
  auto frame = crypto::transport_encrypt(sender.read, test::to_bytes("hello receiver"));
  ASSERT_TRUE(frame.has_value());
  // Seven bytes cannot hold the 14-byte text, so the frame is surely incomplete; the pause lets
  // the channel read them before the rest arrives.
  ASSERT_TRUE(client->send(std::span(*frame).first(7)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client->send(std::span(*frame).subspan(7)));
  ASSERT_TRUE(wait_logged(capture, "Event channel message received", 1));
  auto second = crypto::transport_encrypt(sender.read, test::to_bytes("and again"));
  ASSERT_TRUE(client->send(*second));
  ASSERT_TRUE(wait_logged(capture, "Event channel message received", 2));
  const auto got = capture.sink().find("Event channel message received");
  // The first field is the plaintext length: "hello receiver" has 14 bytes, "and again" has 9.
  EXPECT_EQ(got[0].fields[0].value, "14");
  EXPECT_EQ(got[1].fields[0].value, "9");
  EXPECT_EQ(capture.sink().find("Event channel data received").size(), 3u);
  EXPECT_FALSE(ch.wait_ended(0ms)) << "the channel stays open while the client is there";
  client.reset();
  ASSERT_TRUE(ch.wait_ended());
}

TEST(EventChannel, ClosedFromOutsideEndsWithoutAWarning) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  ServedChannel ch(std::move(ends.rx));
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), ch.port});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(ends.tx.send(request(0)));
  // close_socket does nothing until the accept has stored the socket, so the test first waits for
  // bytes that only a running channel can send.
  ASSERT_TRUE(client->read_exact(2).has_value()) << "the channel is being served";
  ch.close_socket();
  ASSERT_TRUE(ch.wait_ended());
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
  EXPECT_FALSE(ends.tx.send(request(1))) << "the queue ended with the channel";
}

// The client has gone and a message is queued before the channel starts: the read side's end
// comes in the same turn as the queue's message, after it has been taken. It is not written
// after the end, where nothing would cancel the write. The runtime's one thread runs what is
// queued in order.
TEST(EventChannel, AMessageTakenAsTheReadSideEndsIsNotWrittenAfterTheEnd) {
  log::ScopedCapture capture(log::Level::Debug);
  test::TestRuntime runtime(1);
  asio::ip::tcp::acceptor listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto client = test::TestClient::connect(listener.local_endpoint());
  ASSERT_TRUE(client.has_value());
  asio::ip::tcp::socket socket = listener.accept();
  // Half-closes the connection: the channel's side sees the end of input while the client can
  // still receive.
  ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
  // Waits up to 10 s until the end of input has reached the accepted socket, so the channel's
  // first read finds it at once. Starting earlier would leave the order of the two events to
  // chance.
  pollfd end_of_input{socket.native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&end_of_input, 1, 10000), 1) << "the client's end of input has not arrived";
  auto ends = open_queue();
  ASSERT_TRUE(ends.tx.send(request(0)));
  std::promise<void> ended;
  asio::co_spawn(
      runtime.executor(),
      [&socket, rx = std::move(ends.rx)]() mutable -> asio::awaitable<void> {
        co_await event_channel_loop(socket, event_cipher(), std::move(rx));
      },
      [&ended](std::exception_ptr) { ended.set_value(); });
  // The coroutine refers to the local socket, so the test holds here until it has finished; the
  // handler sets the promise even if the coroutine ended by an exception.
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  const auto events = capture.sink().events();
  const auto is = [](std::string_view message) {
    return [message](const log::Event& e) { return e.message == message; };
  };
  // Only events from this point on are searched. A message written before the end is allowed, so
  // the test does not demand that nothing was sent.
  const auto closed = std::ranges::find_if(events, is("Event channel closed by client"));
  ASSERT_NE(closed, events.end());
  EXPECT_TRUE(std::none_of(closed, events.end(), is("Sending on event channel")))
      << "a message was written after the channel ended";
}

TEST(EventChannel, ProducerGoneChannelKeepsReading) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ends = open_queue();
  ASSERT_TRUE(ends.tx.send(request(0)));
  { auto gone = std::move(ends.tx); }
  ServedChannel ch(std::move(ends.rx));
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), ch.port});
  ASSERT_TRUE(client.has_value());
  crypto::TransportCipher sender = event_cipher();
  // The message queued before the session let go still goes out.
  const std::size_t sealed = request(0).size() + crypto::kTransportFrameOverhead;
  auto bytes = client->read_exact(sealed);
  ASSERT_TRUE(bytes.has_value());
  // The key names are the receiver's: what the channel writes is opened with the write key, just
  // as what it reads is sealed with the read key.
  auto opened = crypto::transport_decrypt(sender.write, *bytes);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, request(0));
  auto frame = crypto::transport_encrypt(sender.read, test::to_bytes("still here"));
  ASSERT_TRUE(client->send(*frame));
  EXPECT_TRUE(wait_logged(capture, "Event channel message received", 1));
  EXPECT_FALSE(ch.wait_ended(0ms));
}

// RcData differs from the other two: it accepts a client and closes it at once, and needs neither
// keys nor a queue.
enum class ChannelKind { Event, RcEvent, RcData };

// A listener task as the SETUP handlers start it: the control connection's peer is 127.0.0.1,
// the wait is tied to the connection's end, the served channel held by the server's streams.
struct ChannelTask {
  explicit ChannelTask(ChannelKind kind = ChannelKind::Event)
      : listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    // Read before the listener is moved into setup, after which the member no longer holds the
    // open port.
    port = listener.local_endpoint().port();
    const auto peer = asio::ip::make_address("127.0.0.1");
    auto ends = open_queue();
    tx.emplace(std::move(ends.tx));
    EventChannelSetup setup{std::move(listener), event_cipher(), std::move(ends.rx)};
    switch (kind) {
      case ChannelKind::Event:
        spawn_event_channel(runtime.executor(), std::move(setup), peer, connection_end, streams);
        break;
      case ChannelKind::RcEvent:
        spawn_rc_event_channel(runtime.executor(), std::move(setup), peer, connection_end, streams);
        break;
      case ChannelKind::RcData:
        // Takes only the listener. The receiving end stays in setup and is destroyed when the
        // constructor returns, so for this kind tx refuses messages from the start.
        spawn_rc_data_channel(runtime.executor(), std::move(setup.listener), peer, connection_end);
        break;
    }
  }
  // Both groups are asked to stop before either is waited for, so they wind down side by side. The
  // runtime is declared first and thus destroyed last, after the members that depend on it.
  ~ChannelTask() {
    connection_end.stop();
    streams->stop();
    connection_end.wait_for(5s);
    streams->wait_for(5s);
  }
  std::optional<test::TestClient> connect(const char* from = "127.0.0.1") {
    return test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port}, asio::ip::make_address(from));
  }
  // One message as the sender opens it.
  std::optional<Bytes> read_message(test::TestClient& client, std::size_t plaintext_size) {
    auto sealed = client.read_exact(plaintext_size + crypto::kTransportFrameOverhead);
    if (!sealed) return std::nullopt;
    auto opened = crypto::transport_decrypt(sender.write, *sealed);
    if (!opened) return std::nullopt;
    return opened->plaintext;
  }

  test::TestRuntime runtime;
  asio::ip::tcp::acceptor listener;
  std::uint16_t port = 0;
  std::optional<EventChannelSender> tx;
  crypto::TransportCipher sender = event_cipher();
  exec::TaskGroup connection_end;
  std::shared_ptr<exec::TaskGroup> streams = std::make_shared<exec::TaskGroup>();
};

struct KindCase {
  ChannelKind kind;
  const char* connected;
  const char* refused;
};
const KindCase kKinds[] = {
    {ChannelKind::Event, "Event channel client connected", "Event channel connection from another host refused"},
    {ChannelKind::RcEvent, "RC event channel client connected",
     "RC event channel connection from another host refused"},
    {ChannelKind::RcData, "RC data channel client connected", "RC data channel connection from another host refused"},
};

TEST(EventChannelTask, ListenerNobodyConnectsToEndsWithTheControlConnection) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.connected);
    log::ScopedCapture capture(log::Level::Debug);
    ChannelTask task(c.kind);
    task.connection_end.stop();
    ASSERT_TRUE(task.connection_end.wait_for(5s));
    EXPECT_FALSE(task.connect().has_value()) << "the listener is closed";
    EXPECT_FALSE(task.tx->send(request(0))) << "the queue ended with the task";
    EXPECT_TRUE(capture.sink().find(c.connected).empty());
    for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
  }
}

TEST(EventChannelTask, OnlyTheControlConnectionsPeerIsServed) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.connected);
    log::ScopedCapture capture(log::Level::Debug);
    ChannelTask task(c.kind);
    // The data channel's queue has lost its receiving end by now, so a send would be refused.
    if (c.kind != ChannelKind::RcData) {
      ASSERT_TRUE(task.tx->send(request(0)));
    }
    // The stranger comes before the peer, so the test also shows that a refusal neither uses up
    // the listener nor takes the queued message, which the peer reads below.
    auto stranger = task.connect("127.0.0.2");
    ASSERT_TRUE(stranger.has_value());
    EXPECT_TRUE(stranger->wait_closed()) << "a connection from another host is closed";
    auto client = task.connect();
    ASSERT_TRUE(client.has_value());
    if (c.kind == ChannelKind::RcData) {
      EXPECT_TRUE(client->wait_closed()) << "accepted and closed at once";
    } else {
      EXPECT_EQ(task.read_message(*client, request(0).size()), request(0)) << "the sender's channel is served";
    }
    const auto refused = capture.sink().find(c.refused);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::Warn);
    EXPECT_EQ(refused[0].target, "ferrowind::raop::handlers_ap2");
    ASSERT_TRUE(wait_logged(capture, c.connected, 1));
    const auto connected = capture.sink().find(c.connected);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].target, "ferrowind::raop::handlers_ap2");
    EXPECT_TRUE(connected[0].fields[0].value.starts_with("127.0.0.1:")) << connected[0].fields[0].value;
  }
}

TEST(EventChannelTask, ServedChannelOutlivesTheControlConnectionAndTakesOneClient) {
  log::ScopedCapture capture(log::Level::Debug);
  ChannelTask task;
  ASSERT_TRUE(task.tx->send(request(0)));
  auto client = task.connect();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(task.read_message(*client, request(0).size()), request(0));

  // From here on the group that guarded the wait is finished; a served channel belongs to streams
  // and must carry on.
  task.connection_end.stop();
  ASSERT_TRUE(task.connection_end.wait_for(5s));
  ASSERT_TRUE(task.tx->send(request(1)));
  EXPECT_EQ(task.read_message(*client, request(1).size()), request(1)) << "the channel goes on";

  // A second client is never served; when the first leaves, the listener closes.
  auto second = task.connect();
  // The connect succeeds though the task does not accept it, because the system completes
  // connections for a listening port by itself. It is closed when the listener goes.
  ASSERT_TRUE(second.has_value());
  client.reset();
  EXPECT_TRUE(second->wait_closed());
  EXPECT_EQ(capture.sink().find("Event channel client connected").size(), 1u);
  EXPECT_TRUE(wait_logged(capture, "Event channel closed by client", 1));
  EXPECT_FALSE(task.connect().has_value()) << "the port no longer takes connections";
}

TEST(EventChannelTask, SessionSetupsFormHoldsTheChannelInTheServersStreams) {
  log::ScopedCapture capture(log::Level::Debug);
  test::TestRuntime runtime;
  raop::RtspSession session;
  session.executor = runtime.executor();
  // Only the address counts: the client below connects from a port the system picks, not from
  // 50000.
  session.peer_address = {asio::ip::make_address("127.0.0.1"), 50000};
  session.shared = std::make_shared<raop::ServerShared>();
  asio::ip::tcp::acceptor listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  auto ends = open_queue();
  ASSERT_TRUE(ends.tx.send(request(0)));
  raop::spawn_event_channel(session, {std::move(listener), event_cipher(), std::move(ends.rx)});
  session.event_channel_sender = std::move(ends.tx);

  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(client.has_value());
  crypto::TransportCipher sender = event_cipher();
  auto sealed = client->read_exact(request(0).size() + crypto::kTransportFrameOverhead);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(crypto::transport_decrypt(sender.write, *sealed)->plaintext, request(0));
  // session.streams plays the part of connection_end in the tests above; stopping it leaves one
  // task running in the server's group, which still carries the next message.
  session.streams.stop();
  ASSERT_TRUE(session.streams.wait_for(5s));
  EXPECT_EQ(session.shared->streams->running(), 1u);
  ASSERT_TRUE(session.event_channel_sender->send(request(1)));
  sealed = client->read_exact(request(1).size() + crypto::kTransportFrameOverhead);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(crypto::transport_decrypt(sender.write, *sealed)->plaintext, request(1));

  session.shared->streams->stop();
  ASSERT_TRUE(session.shared->streams->wait_for(5s));
  EXPECT_TRUE(client->wait_closed());
  EXPECT_FALSE(session.event_channel_sender->send(request(2)));
}

}  // namespace
}  // namespace ferrowind::stream

/*
 * Exercises the DACP client without a real sender or mDNS daemon: token checks, command paths,
 * discovery, request bytes and failure reports. Discovery obtains its browser from a factory, so
 * the tests pass in fake, silent or failing ones, while commands travel over real loopback sockets
 * to OneShotServer. client_at joins the two by announcing the server's port as the discovered
 * service. A client has to go through discover before it can send, because it has no peer address
 * until then.
 */
#include "dacp/dacp_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "support/fake_mdns.hpp"
#include "support/loopback.hpp"
#include "util/log.hpp"

namespace ferrowind::dacp {
namespace {

using namespace std::chrono_literals;

// A one-shot HTTP server on loopback: takes one connection, reads one request head, answers
// it with the given bytes (nothing when empty) and keeps the connection open for `hold`.
class OneShotServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back. Listening starts
  // before the thread does, so a client can connect as soon as the constructor returns, even if
  // accept has not run yet.
  explicit OneShotServer(std::string answer, std::chrono::milliseconds hold = 0ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), hold] {
      pollfd p{fd_, POLLIN, 0};
      // Without a connection the thread gives up after 10 s and leaves request_ unset, so the
      // destructor's join can still finish.
      if (::poll(&p, 1, 10000) != 1) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string head;
      char buf[512];
      // The head may arrive in several pieces. A time-out, a closed connection or an error also
      // ends the loop, and what was read so far is still delivered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) != 1) break;
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      request_.set_value(head);
      // Without MSG_NOSIGNAL a client that has already closed its end could kill the test process
      // with SIGPIPE.
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(hold);
      ::close(c);
    });
  }
  // The thread still polls and accepts on fd_, so it has to end before the descriptor is closed
  // and its number can be reused.
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Call this once per server, since a promise gives out its future a single time and throws on
  // the second request. An empty string means that no request came within 10 s.
  std::string request() {
    auto f = request_.get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::string> request_;
  std::thread thread_;
};

// The services are captured by value, so the factory can outlive the caller's list, and each call
// makes a new FakeBrowser from the full list. calls, if given, counts those calls and has to
// outlive the factory.
net::BrowserFactory browsing(std::deque<net::ResolvedService> services, int* calls = nullptr) {
  return [services, calls](std::string_view type) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
    EXPECT_EQ(type, kDacpServiceType);
    if (calls) ++*calls;
    return std::make_unique<testing::FakeBrowser>(services);
  };
}

// Returns a client that has been through discovery and points at the given port on 127.0.0.1. The
// announced name carries the same id as the client, without which the port would be ignored.
DacpClient client_at(std::uint16_t port, DacpTimeouts timeouts = {}) {
  auto c = new_dacp_client("ABCDEF0123456789", "1986535575", timeouts);
  EXPECT_TRUE(c);
  discover(*c, asio::ip::make_address("127.0.0.1"),
           browsing({{"iTunes_Ctrl_ABCDEF0123456789._dacp._tcp.local.", port}}));
  return std::move(*c);
}

TEST(DacpClient, ActiveRemoteMustBeAShortPrintableToken) {
  for (std::string_view ok : {"1986535575", "A", "!~", "12345678901234567890123456789012"})
    EXPECT_TRUE(new_dacp_client("ID", ok)) << ok;
  // The limits are 1 to 32 characters from '!' to '~', so a space, DEL, a non-ASCII byte or a 33rd
  // character is refused. The token is written into the Active-Remote header line, where a line
  // break would start another header.
  for (std::string_view bad :
       {"", "12 34", "abc\r\nX-Injected: 1", "123456789012345678901234567890123", "t\x7f", "\xc3\xa9"})
    EXPECT_FALSE(new_dacp_client("ID", bad)) << bad;
}

TEST(DacpClient, CommandPaths) {
  using Code = DacpCommand::Code;
  // Play and Pause share one toggle path. A volume above 100 is capped, so 150 becomes 100, and
  // Shuffle and Repeat ask for state 1 whatever the value.
  const std::pair<DacpCommand, std::string_view> cases[] = {
      {{Code::Play, 0}, "/ctrl-int/1/playpause"},
      {{Code::Pause, 0}, "/ctrl-int/1/playpause"},
      {{Code::Next, 0}, "/ctrl-int/1/nextitem"},
      {{Code::Previous, 0}, "/ctrl-int/1/previtem"},
      {{Code::SetVolume, 150}, "/ctrl-int/1/setproperty?dmcp.volume=100"},
      {{Code::SetVolume, 0}, "/ctrl-int/1/setproperty?dmcp.volume=0"},
      {{Code::SetVolume, 42}, "/ctrl-int/1/setproperty?dmcp.volume=42"},
      {{Code::Shuffle, 0}, "/ctrl-int/1/setproperty?dacp.shufflestate=1"},
      {{Code::Repeat, 0}, "/ctrl-int/1/setproperty?dacp.repeatstate=1"},
      {{Code::Stop, 0}, "/ctrl-int/1/stop"},
  };
  for (const auto& [command, path] : cases) EXPECT_EQ(dacp_command_path(command), path);
  auto c = new_dacp_client("ID", "1");
  EXPECT_EQ(c->supported_commands().size(), 8u);
}

TEST(DacpClient, DiscoveryMatchesTheIdInAnyCaseAndFallsBackTo3689) {
  const auto peer = asio::ip::make_address("10.0.0.2");
  {
    auto c = new_dacp_client("ABCDEF01", "1");
    discover(
        *c, peer,
        browsing({{"iTunes_Ctrl_1111._dacp._tcp.local.", 5000}, {"iTunes_Ctrl_abcdef01._dacp._tcp.local.", 5001}}));
    // The address is the one handed to discover; the service contributes just its port. The first
    // service has another id and must be passed over.
    EXPECT_EQ(*c->peer_addr(), asio::ip::tcp::endpoint(peer, 5001));
  }
  {
    auto c = new_dacp_client("ABCDEF01", "1");
    discover(*c, peer, browsing({{"iTunes_Ctrl_1111._dacp._tcp.local.", 5000}}));
    EXPECT_EQ(*c->peer_addr(), asio::ip::tcp::endpoint(peer, 3689));
  }
  {
    auto c = new_dacp_client("ABCDEF01", "1");
    // A browser that cannot be opened is not reported as an error: the client gets the fallback
    // port, as if nothing had matched.
    discover(*c, peer, [](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
      return std::unexpected(std::string("no daemon"));
    });
    EXPECT_EQ(c->peer_addr()->port(), 3689);
  }
  {
    // An empty id would match any sender's service.
    int calls = 0;
    auto c = new_dacp_client("", "1");
    discover(*c, peer, browsing({{"iTunes_Ctrl_1111._dacp._tcp.local.", 5000}}, &calls));
    // The browser is not even opened for an empty id; the fallback port is set straight away.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c->peer_addr()->port(), 3689);
  }
  {
    // A link-local address identifies a host only together with its interface, so the scope id has
    // to survive into the endpoint.
    auto link_local = asio::ip::make_address_v6("fe80::1");
    link_local.scope_id(3);
    auto c = new_dacp_client("AB", "1");
    discover(*c, link_local, browsing({}));
    EXPECT_EQ(c->peer_addr()->address().to_v6().scope_id(), 3u);
  }
}

// Never finds anything: waits out every time-out it is given, or, once ended, none at once.
class SilentBrowser final : public net::MdnsBrowser {
 public:
  SilentBrowser(std::atomic<int>* calls, bool ended) : calls_(calls), ended_(ended) {}
  std::optional<net::ResolvedService> next_resolved(std::chrono::milliseconds timeout) override {
    if (calls_) ++*calls_;
    // Both kinds return nullopt; coming back before the time-out is the one thing that sets an
    // ended browse apart.
    if (!ended_) std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }

 private:
  std::atomic<int>* calls_;
  bool ended_;
};

net::BrowserFactory silent(std::atomic<int>* calls = nullptr, bool ended = false) {
  return [calls, ended](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
    return std::make_unique<SilentBrowser>(calls, ended);
  };
}

TEST(DacpClient, AStoppedBrowseEndsWithoutAnAddress) {
  std::stop_source stop;
  auto c = new_dacp_client("ABCD", "1");
  // discover blocks its caller, so the stop has to come from another thread.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  std::atomic<int> calls = 0;
  discover(*c, asio::ip::make_address("10.0.0.2"), silent(&calls), stop.get_token());
  // A stopped browse sets no fallback port, unlike one that ran its course and found nothing.
  EXPECT_FALSE(c->peer_addr().has_value());
  // It waited in slices, not in one wait of its whole time-out.
  EXPECT_GT(calls.load(), 1);

  // A browse that has ended (nothing more, at once) is not waited on for the rest of the time.
  auto ended = new_dacp_client("ABCD", "1");
  std::stop_source never;
  calls = 0;
  discover(*ended, asio::ip::make_address("10.0.0.2"), silent(&calls, true), never.get_token());
  EXPECT_EQ(ended->peer_addr()->port(), 3689);
  EXPECT_EQ(calls.load(), 1);
}

TEST(DacpClient, DiscoveryBesideTheCallerHandsTheClientOnOrNothingWhenStopped) {
  test::TestRuntime runtime;
  {
    std::promise<DacpClient> found;
    auto task = spawn_discovery(runtime.executor(), *new_dacp_client("ABCD", "1"), asio::ip::make_address("10.0.0.2"),
                                browsing({{"iTunes_Ctrl_ABCD._dacp._tcp.local.", 7000}}),
                                [&](DacpClient c) { found.set_value(std::move(c)); });
    auto result = found.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*result.get().peer_addr(), asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.2"), 7000));
    // The callback runs inside the task, so the promise can be ready before the task is done.
    // Waiting here keeps found alive until the callback has finished with it.
    EXPECT_TRUE(task.wait_for(10s));
  }
  {
    std::atomic<int> handed = 0;
    auto task = spawn_discovery(runtime.executor(), *new_dacp_client("ABCD", "1"), asio::ip::make_address("10.0.0.2"),
                                silent(), [&](DacpClient) { ++handed; });
    // Gives the task time to get into the browse, so that the stop interrupts a wait in progress.
    std::this_thread::sleep_for(100ms);
    task.stop();
    // Well before the browse's own 2 s.
    EXPECT_TRUE(task.wait_for(1s));
    EXPECT_EQ(handed.load(), 0);
  }
}

TEST(DacpClient, RequestBytesAndAnswers) {
  {
    OneShotServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    auto c = client_at(server.port());
    EXPECT_TRUE(c.send_command({DacpCommand::Code::Next, 0}));
    // Compares the whole request, including header order and the port in Host, so added or
    // reordered headers fail here.
    EXPECT_EQ(server.request(), "GET /ctrl-int/1/nextitem HTTP/1.1\r\nActive-Remote: 1986535575\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\n\r\n");
  }
  {
    log::ScopedCapture capture(log::Level::Warn);
    OneShotServer server("HTTP/1.1 403 Forbidden\r\n\r\n");
    auto c = client_at(server.port());
    const auto r = c.send_command({DacpCommand::Code::Stop, 0});
    ASSERT_FALSE(r);
    // An HTTP refusal reaches the caller as a network error and leaves exactly one warning in the
    // log.
    EXPECT_EQ(r.error().kind(), ReceiverError::Kind::Network);
    EXPECT_EQ(capture.sink().find("DACP command refused by the sender").size(), 1u);
  }
  {
    // Silent until the read time-out, then closed: taken without an answer.
    OneShotServer server("", 300ms);
    // The 100 ms read time-out is shorter than the server's 300 ms hold, so the client stops
    // waiting while the connection is still open, and the command counts as sent.
    auto c = client_at(server.port(), DacpTimeouts{2000ms, 2000ms, 100ms});
    EXPECT_TRUE(c.send_command({DacpCommand::Code::Play, 0}));
    EXPECT_FALSE(server.request().empty());
  }
}

TEST(DacpClient, FailuresWithoutAnAnswer) {
  auto undiscovered = new_dacp_client("AB", "1");
  const auto r = send_dacp_request(*undiscovered, "/ctrl-int/1/stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Mdns);
  EXPECT_EQ(r.error().text, "DACP not discovered yet \u2014 call discover() first");

  // A port nobody listens on: bind one and close it again.
  std::uint16_t port = 0;
  {
    OneShotServer closed("x");
    port = closed.port();
    // The server thread waits up to 10 s for a connection and the destructor joins it, so this
    // request is what lets the block end quickly. Its outcome does not matter.
    auto poke = client_at(port);
    (void)poke.send_command({DacpCommand::Code::Stop, 0});
  }
  auto c = client_at(port);
  const auto refused = c.send_command({DacpCommand::Code::Stop, 0});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<NetError>(), nullptr);
  // The system's error code stays inside the wrapped NetError, so a caller can tell a refused
  // connection from other failures.
  EXPECT_EQ(refused.error().get<NetError>()->io, std::errc::connection_refused);
}

}  // namespace
}  // namespace ferrowind::dacp

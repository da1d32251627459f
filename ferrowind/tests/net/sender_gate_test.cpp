#include "net/sender_gate.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "net/socket.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "util/log.hpp"

namespace ferrowind::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using test::field;

constexpr std::string_view kTarget = "ferrowind::test::sender_gate";
constexpr std::string_view kRefused = "Test stream input from another host refused";

// The limiter's clock, moved on by hand: no test waits out the interval.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  void advance(std::chrono::nanoseconds by) { ns->fetch_add(by.count()); }
  log::WarnLimiter limiter() const {
    return log::WarnLimiter(
        [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); });
  }
};

enum class Transport { Tcp, Udp };

struct Case {
  const char* name;
  Transport transport;
  // The control connection's peer, as the session hands it to the stream.
  const char* sender;
  // Where the stream's socket is bound; "::" takes IPv4 too, its peers then IPv4-mapped.
  const char* bound;
  // How the stranger's (127.0.0.2) and the sender's (127.0.0.1) addresses show, given the port.
  const char* stranger_addr;
  const char* sender_addr;
};

const Case kCases[] = {
    {"tcp ipv4", Transport::Tcp, "127.0.0.1", "127.0.0.1", "127.0.0.2:{}", "127.0.0.1:{}"},
    {"tcp mapped sender, ipv4 peer", Transport::Tcp, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.2:{}", "127.0.0.1:{}"},
    {"tcp ipv4 sender, mapped peer", Transport::Tcp, "127.0.0.1", "::", "[::ffff:127.0.0.2]:{}",
     "[::ffff:127.0.0.1]:{}"},
    {"udp ipv4", Transport::Udp, "127.0.0.1", "127.0.0.1", "127.0.0.2:{}", "127.0.0.1:{}"},
    {"udp mapped sender, ipv4 peer", Transport::Udp, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.2:{}", "127.0.0.1:{}"},
    {"udp ipv4 sender, mapped peer", Transport::Udp, "127.0.0.1", "::", "[::ffff:127.0.0.2]:{}",
     "[::ffff:127.0.0.1]:{}"},
};

// A listener waiting in accept_from_sender on a runtime's strand. The sender's connection is
// answered with "served"; what the gate counted is handed back.
struct AcceptTask {
  struct Result {
    bool served = false;
    std::string peer;
    std::size_t refused = 0;
  };

  AcceptTask(const asio::ip::address& sender, const asio::ip::address& bound, log::WarnLimiter limiter)
      : listener(runtime.executor()) {
    const tcp::endpoint at(bound, 0);
    listener.open(at.protocol());
    if (bound.is_v6()) listener.set_option(asio::ip::v6_only(false));
    listener.bind(at);
    listener.listen();
    port = listener.local_endpoint().port();
    task = exec::spawn_task(runtime.executor(), "sender gate test",
                            [this, gate = SenderGate(sender, {kTarget, kRefused}, std::move(limiter))](
                                exec::TaskScope& scope) mutable -> asio::awaitable<void> {
                              scope.close_on_stop(listener);
                              Result r;
                              auto accepted = co_await accept_from_sender(scope, listener, gate);
                              if (accepted) {
                                r.peer = endpoint_text(accepted->peer);
                                const std::string_view answer = "served";
                                auto [ec, n] = co_await asio::async_write(accepted->socket, asio::buffer(answer),
                                                                          exec::use_tuple);
                                r.served = !ec && n == answer.size();
                              } else {
                                error = accepted.error();
                              }
                              r.refused = gate.refused();
                              done.set_value(r);
                            });
  }
  ~AcceptTask() {
    task.stop();
    task.wait_for(5s);
  }
  std::optional<test::TestClient> connect(const char* from) {
    // A dual-stack listener is reached over IPv4, as an IPv4 sender reaches one.
    return test::TestClient::connect({make_address("127.0.0.1"), port}, make_address(from));
  }
  std::optional<Result> result() {
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  test::TestRuntime runtime;
  tcp::acceptor listener;
  std::uint16_t port = 0;
  std::error_code error;
  std::promise<Result> done;
  exec::TaskHandle task;
};

// A datagram socket whose datagrams the test takes and puts to the gate itself.
struct DatagramSocket {
  explicit DatagramSocket(const asio::ip::address& bound) : socket(io) {
    const udp::endpoint at(bound, 0);
    socket.open(at.protocol());
    if (bound.is_v6()) socket.set_option(asio::ip::v6_only(false));
    socket.bind(at);
    port = socket.local_endpoint().port();
  }
  // Sends one datagram from `from` and takes it; its source, or none after 5 s.
  std::optional<udp::endpoint> send_from(const char* from) {
    udp::socket client(io, udp::endpoint(make_address(from), 0));
    const std::uint8_t byte = 0x80;
    client.send_to(asio::buffer(&byte, 1), udp::endpoint(make_address("127.0.0.1"), port));
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    std::uint8_t got = 0;
    udp::endpoint source;
    socket.receive_from(asio::buffer(&got, 1), source);
    return source;
  }

  asio::io_context io;
  udp::socket socket;
  std::uint16_t port = 0;
};

// Every stream's gate: strangers are refused (a stranger's connection closed) while the sender
// is served, in whatever form either address comes; the refusals make one WARN, then at most
// one an interval, which carries what was refused since the last.
TEST(SenderGate, RefusesStrangersUnderOneLimitAndServesTheSender) {
  constexpr std::size_t kFirstStrangers = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Debug);
    TestClock clock;
    const auto sender = make_address(c.sender);
    const auto bound = make_address(c.bound);

    std::optional<AcceptTask> tcp_task;
    std::optional<DatagramSocket> udp_socket;
    std::optional<SenderGate> udp_gate;
    if (c.transport == Transport::Tcp) {
      tcp_task.emplace(sender, bound, clock.limiter());
    } else {
      udp_socket.emplace(bound);
      udp_gate.emplace(sender, RefusalLog{kTarget, kRefused}, clock.limiter());
    }
    // One stranger refused; the port it came from.
    const auto refuse_stranger = [&]() -> std::optional<std::uint16_t> {
      if (tcp_task) {
        auto stranger = tcp_task->connect("127.0.0.2");
        if (!stranger) return std::nullopt;
        stranger->send(std::string_view("$"));
        if (!stranger->wait_closed()) return std::nullopt;
        return stranger->local_endpoint().port();
      }
      const auto from = udp_socket->send_from("127.0.0.2");
      if (!from || udp_gate->admits(*from)) return std::nullopt;
      return from->port();
    };
    const auto warned = [&] { return capture.sink().find(kRefused); };

    std::optional<std::uint16_t> first_port;
    for (std::size_t i = 0; i < kFirstStrangers; ++i) {
      const auto port = refuse_stranger();
      ASSERT_TRUE(port.has_value()) << "stranger " << i << " is refused and closed";
      if (i == 0) first_port = port;
    }
    auto warns = warned();
    ASSERT_EQ(warns.size(), 1u) << "one WARN for the strangers in a row";
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].target, kTarget);
    EXPECT_EQ(field(warns[0], "addr"), fmt::format(fmt::runtime(c.stranger_addr), *first_port));
    EXPECT_EQ(field(warns[0], "refused"), "1");

    clock.advance(log::WarnLimiter::kInterval - 1ns);
    ASSERT_TRUE(refuse_stranger().has_value());
    EXPECT_EQ(warned().size(), 1u) << "nothing more within the interval";

    clock.advance(1ns);
    const auto late_port = refuse_stranger();
    ASSERT_TRUE(late_port.has_value());
    warns = warned();
    ASSERT_EQ(warns.size(), 2u) << "the interval is over: the next refusal is logged";
    EXPECT_EQ(warns[1].level, log::Level::Warn);
    EXPECT_EQ(field(warns[1], "addr"), fmt::format(fmt::runtime(c.stranger_addr), *late_port));
    EXPECT_EQ(field(warns[1], "refused"), std::to_string(kFirstStrangers + 1)) << "those since the first WARN";

    if (tcp_task) {
      auto client = tcp_task->connect("127.0.0.1");
      ASSERT_TRUE(client.has_value());
      const auto answer = client->read_exact(6);
      ASSERT_TRUE(answer.has_value()) << "the sender is served";
      EXPECT_EQ(test::to_text(*answer), "served");
      const auto r = tcp_task->result();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->served);
      EXPECT_EQ(r->peer, fmt::format(fmt::runtime(c.sender_addr), client->local_endpoint().port()));
      EXPECT_EQ(r->refused, kFirstStrangers + 2);
    } else {
      const auto from = udp_socket->send_from("127.0.0.1");
      ASSERT_TRUE(from.has_value());
      EXPECT_EQ(endpoint_text(*from), fmt::format(fmt::runtime(c.sender_addr), from->port()));
      EXPECT_TRUE(udp_gate->admits(*from)) << "the sender's datagram is taken";
      EXPECT_EQ(udp_gate->refused(), kFirstStrangers + 2);
    }
    EXPECT_EQ(warned().size(), 2u) << "the sender is never logged as refused";
  }
}

// A stop ends the wait without a log event: the caller tells it from a failed accept by its
// scope.
TEST(SenderGate, AStopEndsTheWaitSilently) {
  log::ScopedCapture capture(log::Level::Debug);
  AcceptTask task(make_address("127.0.0.1"), make_address("127.0.0.1"), {});
  task.task.stop();
  ASSERT_TRUE(task.task.wait_for(5s));
  const auto r = task.result();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->served);
  EXPECT_EQ(task.error, asio::error::operation_aborted);
  EXPECT_EQ(r->refused, 0u);
  EXPECT_TRUE(capture.sink().events().empty());
}

}  // namespace
}  // namespace ferrowind::net

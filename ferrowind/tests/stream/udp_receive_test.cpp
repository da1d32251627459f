#include "stream/udp_receive.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fstream>

#include "support/log_events.hpp"

namespace ferrowind::stream {
namespace {

using asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::size_t system_limit() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  std::size_t limit = 0;
  in >> limit;
  return limit;
}

// What the system grants is its own limit at most, and the WARN tells a stream whose sockets
// the limit leaves short of a quarter of what they asked.
TEST(UdpReceiveBuffer, TheSystemsLimitCapsTheGrantAndAShortOneIsWarnedOnce) {
  const std::size_t limit = system_limit();
  ASSERT_GT(limit, 0u);
  for (const std::size_t asked : {std::size_t{8192}, kStreamReceiveBuffer, 4 * limit + 8192}) {
    SCOPED_TRACE(asked);
    log::ScopedCapture capture(log::Level::Debug);
    asio::io_context io;
    udp::socket a(io, udp::endpoint(kLoopback, 0));
    udp::socket b(io, udp::endpoint(kLoopback, 0));
    const ReceiveBufferGrant grants[] = {ask_receive_buffer(a, asked), ask_receive_buffer(b, asked)};
    for (const auto& g : grants) {
      EXPECT_EQ(g.asked, asked);
      EXPECT_EQ(g.granted, std::min(asked, limit));
    }
    report_receive_buffers("test", grants);
    const auto debug = capture.sink().find("UDP receive buffer");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(test::field(debug[0], "granted"), std::to_string(std::min(asked, limit)));
    EXPECT_EQ(test::warnings(capture.sink()).size(), std::min(asked, limit) < asked / 4 ? 1u : 0u);
  }
}

// Datagrams the kernel had no room for are counted from the first datagram queued after them.
TEST(UdpReceiveBuffer, DatagramsTheKernelDroppedAreCounted) {
  log::ScopedCapture capture(log::Level::Warn);
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(kLoopback, 0));
  receiver.non_blocking(true);
  ask_receive_buffer(receiver, 4096);
  udp::socket sender(io, udp::endpoint(kLoopback, 0));
  const std::vector<std::uint8_t> datagram(100, 0x5A);
  const std::vector<std::uint8_t> last(7, 1);
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) sender.send_to(asio::buffer(datagram), receiver.local_endpoint());

  DroppedDatagrams dropped("test", "dropped at the socket");
  std::vector<std::uint8_t> buffer(2048);
  int received = 0;
  bool last_seen = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        // What the full buffer held, then one sent once it is empty, which carries the count.
        for (int i = 0; i <= kSent && !last_seen; ++i) {
          if (receiver.available() == 0) sender.send_to(asio::buffer(last), receiver.local_endpoint());
          auto [ec, n] = co_await receive_datagram(receiver, buffer, from, dropped);
          EXPECT_FALSE(ec);
          EXPECT_EQ(from, sender.local_endpoint());
          if (n == last.size()) {
            last_seen = true;
          } else {
            ++received;
          }
        }
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(last_seen);
  EXPECT_GT(dropped.count(), 0u);
  EXPECT_EQ(dropped.count() + static_cast<std::uint64_t>(received), std::uint64_t{kSent});
  const auto warned = capture.sink().find("dropped at the socket");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(test::field(warned[0], "total"), std::to_string(dropped.count()));
}

// A stream's task ends its receive loop on the errors asio gives for a socket closed at its stop.
TEST(UdpReceiveBuffer, AClosedSocketEndsTheReceiveAsAsioWould) {
  asio::io_context io;
  udp::socket waiting(io, udp::endpoint(kLoopback, 0));
  udp::socket closed(io, udp::endpoint(kLoopback, 0));
  closed.close();
  DroppedDatagrams dropped("test", "dropped");
  std::vector<std::uint8_t> buffer(64);
  std::error_code waiting_ec, closed_ec;
  const auto receive = [&](udp::socket& socket, std::error_code& result) -> asio::awaitable<void> {
    udp::endpoint from;
    auto [ec, n] = co_await receive_datagram(socket, buffer, from, dropped);
    result = ec;
  };
  asio::co_spawn(io, receive(closed, closed_ec), asio::detached);
  asio::co_spawn(io, receive(waiting, waiting_ec), asio::detached);
  io.poll();
  waiting.close();
  io.run();
  EXPECT_EQ(closed_ec, asio::error::bad_descriptor);
  EXPECT_EQ(waiting_ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace ferrowind::stream

/*
 * Checks the helpers that give a session its address and sockets, and the slot that hands a video
 * key from one thread to another. local_bind_addr turns the session's raw address bytes into an
 * endpoint, which the two bind helpers then open on loopback. The slot is tested first from one
 * thread, then with a writer and a reader at once.
 */
#include "raop/rtsp_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/loopback.hpp"

namespace ferrowind::raop {
namespace {

TEST(LocalBindAddr, SessionAddressWithPortZero) {
  struct Case {
    const char* local;
    const char* bind;
  };
  // A link-local IPv6 address needs a scope to bind, which the raw bytes do not carry, so it
  // becomes "::". The range is fe80::/10: febf::1 is still inside it, fec0::1 is just outside.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8::5", "2001:db8::5"},
      {"::1", "::1"},
      {"fe80::1", "::"},
      {"febf::1", "::"},
      {"fec0::1", "fec0::1"},
  };
  for (const auto& c : cases) {
    RtspSession session;
    session.local_ip = net::address_bytes(asio::ip::make_address(c.local));
    const auto ep = local_bind_addr(session);
    EXPECT_EQ(ep.address(), asio::ip::make_address(c.bind)) << c.local;
    EXPECT_EQ(ep.port(), 0) << c.local;
  }
  EXPECT_EQ(net::address_bytes(asio::ip::make_address("10.1.2.3")), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(net::address_bytes(asio::ip::make_address("::1")).size(), 16u);
}

TEST(SessionSockets, BindOnTheSessionAddressWithASystemPort) {
  test::TestRuntime runtime;
  RtspSession session;
  session.local_ip = net::address_bytes(asio::ip::make_address("127.0.0.1"));
  const auto ep = local_bind_addr(session);

  auto listener = bind_tcp_listener(runtime.executor(), ep);
  ASSERT_TRUE(listener.has_value());
  const auto bound = listener->local_endpoint();
  EXPECT_NE(bound.port(), 0);
  // The connect completes without an accept, since the system queues connections for a listening
  // socket.
  EXPECT_TRUE(test::TestClient::connect(bound).has_value());

  auto udp = bind_udp_socket(runtime.executor(), {ep.address(), 0});
  ASSERT_TRUE(udp.has_value());
  EXPECT_NE(udp->local_endpoint().port(), 0);

  // A port in use fails and leaves nothing open.
  auto taken = bind_tcp_listener(runtime.executor(), bound);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().value(), EADDRINUSE);
  auto udp_taken = bind_udp_socket(runtime.executor(), udp->local_endpoint());
  ASSERT_FALSE(udp_taken.has_value());
}

TEST(VideoKeySlot, LastWriteWinsAndRemembersItsWriter) {
  VideoKeySlot slot;
  EXPECT_FALSE(slot.read().has_value());
  std::array<std::uint8_t, 16> a{};
  a.fill(0xAA);
  std::array<std::uint8_t, 16> b{};
  b.fill(0xBB);
  const auto peer_a = asio::ip::make_address("192.168.1.20");
  const auto peer_b = asio::ip::make_address("fe80::2");
  slot.write(a, peer_a);
  auto read = slot.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, a);
  EXPECT_EQ(read->writer, peer_a);
  slot.write(b, peer_b);
  read = slot.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, b);
  EXPECT_EQ(read->writer, peer_b);
}

TEST(VideoKeySlot, ReadersNeverSeeAHalfWrittenValue) {
  VideoKeySlot slot;
  const auto writer = asio::ip::make_address("127.0.0.1");
  std::thread w([&] {
    // Each value is 16 equal bytes, so a torn read would show two different ones. The cast wraps
    // at 256: step 300 writes 44.
    for (int i = 0; i < 2000; ++i) {
      std::array<std::uint8_t, 16> v{};
      v.fill(static_cast<std::uint8_t>(i));
      slot.write(v, writer);
    }
  });
  // A read may come before the first write, so an empty slot is passed over.
  for (int i = 0; i < 2000; ++i) {
    if (auto v = slot.read()) {
      EXPECT_TRUE(std::ranges::all_of(v->bytes, [&](std::uint8_t x) { return x == v->bytes[0]; }));
    }
  }
  w.join();
}

}  // namespace
}  // namespace ferrowind::raop

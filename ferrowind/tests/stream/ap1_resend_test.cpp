#include "stream/ap1_resend.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using Clock = ResendRequests::Clock;
using Requests = std::vector<ResendRequest>;

// A stereo L16 window fed one-frame packets at the pace of the stream's announced 352-frame
// packets, taken as the receiving task takes them.
struct Window {
  RtpReorderBuffer b = *new_reorder_buffer("96 L16/44100/2", "", std::nullopt);
  Clock::time_point arrival = Clock::time_point() + 1h;

  void put(std::uint16_t seq) {
    const std::vector<std::uint8_t> p = {
        0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1, 0, 1,
        0,    1};
    arrival += 8ms;
    reorder_buffer_put(b, p, true, arrival);
    while (reorder_buffer_take(b, false, arrival)) {
    }
  }
};

// The requests due, without their numbers.
Requests asked(ResendRequests& r, const Window& w, Clock::time_point now) {
  Requests out;
  for (auto q : r.due(w.b, now)) out.push_back({0, q.first, q.count});
  return out;
}

const Clock::time_point t0 = Clock::time_point() + 1h;

TEST(ResendRequests, TheWindowLastsAsLongAsIts32Packets) {
  Window w;
  // 32 packets of 352 frames at 44.1 kHz.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(window_duration(w.b)).count(), 255419);
  auto alac = new_reorder_buffer("96 AppleLossless", "96 4096 0 16 40 10 14 2 255 0 0 8000", std::nullopt);
  ASSERT_TRUE(alac);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(window_duration(*alac)).count(), 16384);
}

TEST(ResendRequests, AMissingPacketIsAskedForTwiceAtMost) {
  const auto retry = 60ms;
  ResendRequests r(retry);
  Window w;
  EXPECT_EQ(asked(r, w, t0), Requests{});  // no window yet
  w.put(100);
  w.put(103);
  EXPECT_EQ(asked(r, w, t0), (Requests{{0, 101, 2}}));
  EXPECT_EQ(asked(r, w, t0 + retry - 1ms), Requests{});
  w.put(104);
  w.put(106);  // a new gap is asked at once, the old one not yet again
  EXPECT_EQ(asked(r, w, t0 + retry - 1ms), (Requests{{0, 105, 1}}));
  // The first gap again; 102 came in the meantime.
  w.put(102);
  EXPECT_EQ(asked(r, w, t0 + retry), (Requests{{0, 101, 1}}));
  EXPECT_EQ(asked(r, w, t0 + 2 * retry), (Requests{{0, 105, 1}}));
  EXPECT_EQ(asked(r, w, t0 + 10 * retry), Requests{});
  EXPECT_EQ(r.requests_sent(), 4u);
  EXPECT_EQ(r.packets_asked(), 5u);

  // Numbered one after the other.
  ResendRequests numbered(retry);
  Window v;
  v.put(65534);
  v.put(1);  // 65535 and 0, across the wrap
  const auto first = numbered.due(v.b, t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ResendRequest{0, 65535, 2}));
  v.put(3);
  const auto second = numbered.due(v.b, t0);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], (ResendRequest{1, 2, 1}));
}

// Runs of missing packets within the window, each one request of at most its 32 packets.
TEST(ResendRequests, EachRunOfMissingPacketsIsOneRequest) {
  const struct {
    const char* name;
    std::vector<std::uint16_t> arrivals;
    Requests expected;
  } cases[] = {
      {"nothing missing", {10, 11, 12, 13}, {}},
      {"two runs", {10, 12, 13, 17}, {{0, 11, 1}, {0, 14, 3}}},
      {"30 missing, the most a waiting window knows of", {10, 41}, {{0, 11, 30}}},
      // The window moves on to the packet: what it gave up is not asked for.
      {"a packet far ahead", {10, 80}, {{0, 50, 30}}},
      {"late and duplicate packets change nothing", {10, 13, 9, 13, 10}, {{0, 11, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResendRequests r(60ms);
    Window w;
    for (auto seq : c.arrivals) w.put(seq);
    EXPECT_EQ(asked(r, w, t0), c.expected);
  }
}

TEST(ResendRequests, AtMost50RequestsLeaveInAnySecond) {
  ResendRequests r(10s);
  Window w;
  w.put(0);
  // Every other packet lost, one packet every 8 ms: a new gap with every packet.
  std::vector<Clock::time_point> sent;
  for (std::uint16_t k = 1; k <= 200; ++k) {
    w.put(static_cast<std::uint16_t>(2 * k));
    const auto now = t0 + k * 8ms;
    for (std::size_t i = r.due(w.b, now).size(); i > 0; --i) sent.push_back(now);
    if (k <= 50) {
      EXPECT_EQ(sent.size(), k);
    }
  }
  ASSERT_EQ(sent.size(), 100u);
  for (std::size_t i = 50; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 50], 1s);
  EXPECT_GT(r.held_back(), 0u);
}

// A number comes round again after 65,536 packets: asked for twice then, it is asked again
// when it goes missing the next time.
TEST(ResendRequests, ANumberMissingAgainAfterTheWrapIsAskedAgain) {
  ResendRequests r(60ms);
  Window w;
  w.put(4);
  w.put(6);
  EXPECT_EQ(asked(r, w, t0), (Requests{{0, 5, 1}}));
  EXPECT_EQ(asked(r, w, t0 + 60ms), (Requests{{0, 5, 1}}));
  for (std::uint32_t seq = 7; seq <= 65536 + 4; ++seq) {
    w.put(static_cast<std::uint16_t>(seq));
    EXPECT_EQ(r.due(w.b, t0 + 1s).size(), 0u);
  }
  w.put(6);
  EXPECT_EQ(asked(r, w, t0 + 2s), (Requests{{0, 5, 1}}));
}

// The window waiting on a packet is looked at again when the packet is due to be asked for
// again, and then when its last request has had its time: from then on it is let go.
TEST(ResendRequests, AWaitedPacketIsLetGoOnceItsRequestsHadTheirTime) {
  const auto retry = 60ms;
  ResendRequests r(retry);
  Window w;
  w.put(10);
  EXPECT_EQ(r.next_wake(w.b, t0), std::nullopt);  // waits on nothing
  w.put(12);
  EXPECT_EQ(r.next_wake(w.b, t0), t0 + retry);  // not asked yet: held back, tried again
  EXPECT_EQ(asked(r, w, t0), (Requests{{0, 11, 1}}));
  EXPECT_EQ(r.next_wake(w.b, t0), t0 + retry);
  EXPECT_FALSE(r.gave_up(w.b, t0 + retry));
  EXPECT_EQ(asked(r, w, t0 + retry), (Requests{{0, 11, 1}}));
  EXPECT_EQ(r.next_wake(w.b, t0 + retry), t0 + 2 * retry);
  EXPECT_FALSE(r.gave_up(w.b, t0 + 2 * retry - 1ms));
  EXPECT_TRUE(r.gave_up(w.b, t0 + 2 * retry));
  // Once it came, the window waits on nothing.
  w.put(11);
  EXPECT_EQ(r.next_wake(w.b, t0 + 2 * retry), std::nullopt);
  EXPECT_FALSE(r.gave_up(w.b, t0 + 2 * retry));
}

TEST(ResendRequests, TheDatagramIsBigEndian) {
  const auto d = resend_request_datagram({0x1234, 0xFFFE, 0x0020});
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
            (std::vector<std::uint8_t>{0x80, 0xD5, 0x12, 0x34, 0xFF, 0xFE, 0x00, 0x20}));
}

}  // namespace
}  // namespace ferrowind::stream

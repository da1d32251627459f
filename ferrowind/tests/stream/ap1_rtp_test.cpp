#include "stream/ap1_rtp.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <poll.h>

#include <cmath>
#include <map>
#include <thread>

#include "net/socket.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

Bytes v6(const char* text) {
  const auto b = asio::ip::make_address_v6(text).to_bytes();
  return {b.begin(), b.end()};
}

TEST(RtpAddresses, BindAddressAndIp6Tag) {
  const std::pair<Bytes, std::string> bind_cases[] = {
      {{192, 168, 1, 10}, "192.168.1.10"}, {v6("fe80::1"), "::"}, {v6("febf::1"), "::"}, {v6("fec0::1"), "fec0::1"},
      {v6("2001:db8::5"), "2001:db8::5"},
  };
  for (const auto& [ip, expected] : bind_cases) EXPECT_EQ(net::local_bind_address(ip).to_string(), expected);

  EXPECT_EQ(strip_ip6_tag("IP6 fe80::1"), v6("fe80::1"));
  EXPECT_EQ(strip_ip6_tag("10.0.0.2"), (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(strip_ip6_tag("IN IP4 10.0.0.2"), Bytes{});
}

// One stereo L16 frame whose left sample tags the packet.
Bytes frame_packet(std::uint16_t seq) {
  const auto tag = static_cast<std::uint16_t>(seq % 30000 + 1);
  return {0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0,
          0,    1,    static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag), 0, 0};
}

// The tags of the frames written, 0 for silence.
std::vector<int> tags(const std::vector<float>& pcm) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<int>(std::lround(pcm[i] * 32768.0f)) - (pcm[i] != 0.0f ? 1 : 0));
  return out;
}

class RtpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { sinks_ = testing::RecordingSinks::create(); }
  void TearDown() override {
    context_.reset();
    runtime_.stop();
  }

  // A context for a sender at the address, bound on loopback.
  void make_context(const std::string& rtpmap = "96 L16/44100/2", std::optional<std::uint32_t> output_rate = {},
                    std::size_t receive_buffer = kStreamReceiveBuffer) {
    AudioStreamParams p;
    p.receive_buffer = receive_buffer;
    p.remote = "IN IP4 127.0.0.1";
    p.rtpmap = rtpmap;
    p.output_rate = output_rate;
    p.peer_addr = asio::ip::tcp::endpoint(kLoopback, 50000);
    p.local_ip = {127, 0, 0, 1};
    p.activity = activity_;
    auto made = new_audio_stream_context(std::move(p), sinks_);
    ASSERT_TRUE(made);
    context_ = std::move(*made);
  }

  RtpPorts start(bool udp, std::uint16_t control_rport) {
    auto ports = start_ap1_rtp(*context_, runtime_.executor(), udp, control_rport, 0);
    EXPECT_TRUE(ports) << (ports ? "" : ports.error().to_string());
    return ports.value_or(RtpPorts{});
  }

  void send(udp::socket& from, std::uint16_t port, const Bytes& datagram) {
    from.send_to(asio::buffer(datagram), udp::endpoint(kLoopback, port));
  }

  bool wait_frames(std::size_t n) {
    return sinks_->wait_for([n](const testing::Recording& r) { return r.pcm.size() >= 2 * n; });
  }
  std::vector<int> played() { return tags(sinks_->snapshot().pcm); }

  test::TestRuntime runtime_;
  asio::io_context io_;
  std::shared_ptr<testing::RecordingSinks> sinks_;
  std::optional<AudioStreamContext> context_;
  std::shared_ptr<net::StreamActivity> activity_ = std::make_shared<net::StreamActivity>();
};

int tag_of(std::uint16_t seq) { return seq % 30000; }

// One datagram within 5 s, with where it came from.
std::optional<Bytes> receive_within(udp::socket& socket, udp::endpoint& from) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  Bytes buf(256);
  buf.resize(socket.receive_from(asio::buffer(buf), from));
  return buf;
}

TEST_F(RtpStreamTest, UdpReordersAsksForResendsAndFillsGapsWithSilence) {
  make_context();
  // The sender's control port, where the stream asks for what is missing.
  udp::socket sender_control(io_, udp::endpoint(kLoopback, 0));
  const auto ports = start(true, sender_control.local_endpoint().port());
  EXPECT_NE(ports.control_port, 0);
  EXPECT_NE(ports.timing_port, 0);
  EXPECT_NE(ports.server_port, 0);
  const auto snapshot = sinks_->snapshot();
  ASSERT_EQ(snapshot.audio_formats.size(), 1u);
  EXPECT_EQ(snapshot.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 44100}));

  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  for (std::uint16_t seq : {10, 12, 11}) send(peer, ports.server_port, frame_packet(seq));
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(10), tag_of(11), tag_of(12)}));
  // Each request: 0x80 0xD5, its number, the first missing packet, the count.
  udp::endpoint from;
  auto request = receive_within(sender_control, from);
  ASSERT_TRUE(request);
  EXPECT_EQ(from.port(), ports.control_port);
  EXPECT_EQ(*request, (Bytes{0x80, 0xD5, 0, 0, 0, 11, 0, 1}));  // 11 came after 12

  // 13 is missing: asked for from the stream's control port. Its resend on the control socket
  // leaves with a later data datagram. The two sockets are read in either order, so data
  // follows until the resend has been taken.
  send(peer, ports.server_port, frame_packet(14));
  request = receive_within(sender_control, from);
  ASSERT_TRUE(request);
  EXPECT_EQ(from.port(), ports.control_port);
  EXPECT_EQ(*request, (Bytes{0x80, 0xD5, 0, 1, 0, 13, 0, 1}));
  Bytes resend = {0x80, 0xD6, 0, 0};
  const Bytes p13 = frame_packet(13);
  resend.insert(resend.end(), p13.begin(), p13.end());
  send(peer, ports.control_port, resend);
  send(peer, ports.control_port, {0x80, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // a sync packet: ignored
  std::uint16_t last = 14;
  while (last < 24) {
    send(peer, ports.server_port, frame_packet(++last));
    if (wait_frames(last - 9u)) break;
  }
  std::vector<int> expected;
  for (std::uint16_t seq = 10; seq <= last; ++seq) expected.push_back(tag_of(seq));
  ASSERT_EQ(played(), expected);

  // The next one is lost: it becomes silence once 31 later numbers are known.
  const std::uint16_t lost = last + 1;
  for (std::uint16_t seq = lost + 1; seq <= lost + 31; ++seq) send(peer, ports.server_port, frame_packet(seq));
  ASSERT_TRUE(wait_frames(expected.size() + 32));
  const auto all = played();
  ASSERT_EQ(all.size(), expected.size() + 32);
  EXPECT_EQ(all[expected.size()], 0);
  for (std::uint16_t seq = lost + 1; seq <= lost + 31; ++seq) EXPECT_EQ(all[seq - 10], tag_of(seq));
}

// A packet that never comes, from a sender that answers no resend request: once its requests
// have had their time, the window plays on past it without waiting for the next packet, while
// the sender pauses and at the end of its stream, before any TEARDOWN.
TEST_F(RtpStreamTest, WhatIsBehindAHoleIsPlayedOnceItsResendsHadTheirTime) {
  make_context();
  udp::socket sender_control(io_, udp::endpoint(kLoopback, 0));
  const auto ports = start(true, sender_control.local_endpoint().port());
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  std::vector<int> expected;
  // 30 packets behind the hole at 11, then a pause; then a stream that ends 2 packets after a
  // loss at 58.
  const std::pair<std::uint16_t, std::uint16_t> phases[] = {{11, 41}, {58, 60}};
  std::uint16_t seq = 10;
  for (const auto& [lost, last] : phases) {
    SCOPED_TRACE(lost);
    for (; seq <= last; ++seq) {
      if (seq != lost) send(peer, ports.server_port, frame_packet(seq));
      expected.push_back(seq == lost ? 0 : tag_of(seq));
    }
    ASSERT_TRUE(wait_frames(expected.size()));
    EXPECT_EQ(played(), expected);
  }
  // Each lost packet asked for twice, and no more.
  std::map<std::uint16_t, int> asked;
  udp::endpoint from;
  while (sender_control.available() > 0) {
    const auto request = receive_within(sender_control, from);
    ASSERT_TRUE(request && request->size() == 8u);
    const auto first = static_cast<std::uint16_t>((*request)[4] << 8 | (*request)[5]);
    const auto count = static_cast<std::uint16_t>((*request)[6] << 8 | (*request)[7]);
    for (std::uint16_t i = 0; i < count; ++i) ++asked[static_cast<std::uint16_t>(first + i)];
  }
  EXPECT_EQ(asked, (std::map<std::uint16_t, int>{{11, 2}, {58, 2}}));
}

TEST_F(RtpStreamTest, UdpWithoutControlPortPlaysGapsAsSilenceAtOnce) {
  log::ScopedCapture capture(log::Level::Info);
  make_context();
  const auto ports = start(true, 0);
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  for (std::uint16_t seq : {100, 102}) send(peer, ports.server_port, frame_packet(seq));
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(100), 0, tag_of(102)}));
  // The dropout is in the log with its count, written once the run has been played.
  auto missing = capture.sink().find("RTP packets missing, played as silence");
  for (int i = 0; i < 200 && missing.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    missing = capture.sink().find("RTP packets missing, played as silence");
  }
  ASSERT_EQ(missing.size(), 1u);
  ASSERT_EQ(missing[0].fields.size(), 1u);
  EXPECT_EQ(missing[0].fields[0].value, "1");
}

// A stream whose task cannot read for a while (here the window's lock is held) loses what its
// small buffer cannot hold; the loss is in a WARN and in the stream's end line, and it is
// exactly what never played.
TEST_F(RtpStreamTest, DatagramsTheSystemDroppedAreCountedInTheEndLine) {
  log::ScopedCapture capture(log::Level::Info);
  make_context("96 L16/44100/2", {}, 4096);
  const auto ports = start(true, 0);
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  constexpr std::uint16_t kSent = 300;
  {
    std::lock_guard hold(context_->shared->buffer_mutex);
    for (std::uint16_t seq = 1; seq <= kSent; ++seq) send(peer, ports.server_port, frame_packet(seq));
  }
  const auto stored = [&] {
    std::lock_guard lock(context_->shared->buffer_mutex);
    return context_->shared->buffer.write_seq;
  };
  // What the buffer held is played; the next datagram carries the kernel's count.
  ASSERT_TRUE(test::eventually([&] {
    const auto before = stored();
    std::this_thread::sleep_for(20ms);
    return stored() == before;
  }));
  send(peer, ports.server_port, frame_packet(kSent + 1));
  ASSERT_TRUE(test::eventually([&] { return stored() == kSent + 1; }));
  ASSERT_TRUE(test::eventually(
      [&] { return !capture.sink().find("RTP datagrams dropped by the system, its receive buffer full").empty(); }));
  context_.reset();
  ASSERT_TRUE(test::eventually([&] { return !capture.sink().find("AP1 RTP ended").empty(); }));
  const auto dropped = std::stoul(test::field(capture.sink().find("AP1 RTP ended")[0], "dropped_by_system"));
  std::size_t came = 0;
  for (const int tag : played()) came += tag != 0 ? 1 : 0;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped + came, kSent + 1u);
}

TEST_F(RtpStreamTest, DatagramsFromAnotherAddressAreDropped) {
  make_context();
  const auto ports = start(true, 0);
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  send(stranger, ports.server_port, frame_packet(1));
  send(peer, ports.server_port, frame_packet(2));
  send(stranger, ports.server_port, frame_packet(3));
  send(peer, ports.server_port, frame_packet(4));
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(2), 0, tag_of(4)}));
}

// Once the stream has taken a data packet, data from the sender's other ports cannot move its
// window: a packet 30,000 ahead from another port would otherwise restart it there and leave
// the sender's next packets behind it.
TEST_F(RtpStreamTest, DataFromAnotherPortOfTheSenderIsDropped) {
  log::ScopedCapture capture(log::Level::Info);
  make_context();
  const auto ports = start(true, 0);
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  udp::socket other(io_, udp::endpoint(kLoopback, 0));
  send(peer, ports.server_port, frame_packet(10));
  ASSERT_TRUE(wait_frames(1));
  send(other, ports.server_port, frame_packet(30010));
  send(other, ports.server_port, frame_packet(30011));
  for (std::uint16_t seq = 11; seq <= 14; ++seq) send(peer, ports.server_port, frame_packet(seq));
  ASSERT_TRUE(wait_frames(5));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(10), tag_of(11), tag_of(12), tag_of(13), tag_of(14)}));
  const auto warned = capture.sink().find("RTP data from another port of the sender dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, std::to_string(other.local_endpoint().port()));
  EXPECT_EQ(warned[0].fields[1].value, std::to_string(peer.local_endpoint().port()));
  context_.reset();
  ASSERT_TRUE(test::eventually(
      [&] { return !capture.sink().find("RTP data from other ports of the sender dropped").empty(); }));
  EXPECT_EQ(capture.sink().find("RTP data from other ports of the sender dropped")[0].fields[0].value, "2");
}

// The connection's holder counts as playing only while audio arrives: a bare header, a packet
// too short for a frame or a resent-packet datagram that holds no packet of the stream leave
// its mark where it was. Each is followed by a datagram whose WARN shows it was read.
TEST_F(RtpStreamTest, OnlyPacketsThatDecodeToAudioMarkTheStreamAsPlaying) {
  log::ScopedCapture capture(log::Level::Warn);
  make_context();
  const auto ports = start(true, 6001);
  const auto started = activity_->last();
  ASSERT_TRUE(started.has_value()) << "the start gives a sender still setting up its time";
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  send(peer, ports.server_port, frame_packet(10));
  ASSERT_TRUE(wait_frames(1));
  ASSERT_TRUE(test::eventually([&] { return activity_->last() != started; }));
  const auto played = activity_->last();

  Bytes bare = frame_packet(11);
  bare.resize(12);
  Bytes half_frame = frame_packet(11);
  half_frame.resize(13);
  send(peer, ports.server_port, bare);
  send(peer, ports.server_port, half_frame);
  udp::socket other_port(io_, udp::endpoint(kLoopback, 0));
  send(other_port, ports.server_port, frame_packet(11));
  ASSERT_TRUE(test::eventually(
      [&] { return !capture.sink().find("RTP data from another port of the sender dropped").empty(); }));
  Bytes resend_of_nothing = {0x80, 0xD6, 0, 0};
  resend_of_nothing.insert(resend_of_nothing.end(), bare.begin(), bare.end());
  send(peer, ports.control_port, resend_of_nothing);
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  send(stranger, ports.control_port, frame_packet(11));
  ASSERT_TRUE(test::eventually([&] { return !capture.sink().find("RTP input from another address dropped").empty(); }));
  EXPECT_EQ(activity_->last(), played);

  // A resent packet of the stream is audio.
  Bytes resend = {0x80, 0xD6, 0, 0};
  const Bytes p11 = frame_packet(11);
  resend.insert(resend.end(), p11.begin(), p11.end());
  send(peer, ports.control_port, resend);
  EXPECT_TRUE(test::eventually([&] { return activity_->last() != played; }));
}

TEST_F(RtpStreamTest, FlushAppliesBeforeTheNextPacket) {
  make_context();
  udp::socket sender_control(io_, udp::endpoint(kLoopback, 0));
  const auto ports = start(true, sender_control.local_endpoint().port());
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  send(peer, ports.server_port, frame_packet(10));
  ASSERT_TRUE(wait_frames(1));
  // Within the old window: applied after the packet, 20 would wait for 31 more.
  flush_ap1_rtp(*context_, 20);
  send(peer, ports.server_port, frame_packet(20));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(10), tag_of(20)}));
  EXPECT_EQ(sinks_->snapshot().flushes, 1u);
  send(peer, ports.server_port, frame_packet(19));  // late now
  send(peer, ports.server_port, frame_packet(21));
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(10), tag_of(20), tag_of(21)}));
}

// A sender's FLUSH may name any 32-bit number. One that no window holds makes the next packet
// start the window, as a stop does: it is neither lost nor waited on. -42 is the value the task
// reads as no flush pending.
TEST_F(RtpStreamTest, AFlushToANumberNoWindowHoldsStartsTheWindowAtTheNextPacket) {
  make_context();
  const auto ports = start(true, 0);
  udp::socket peer(io_, udp::endpoint(kLoopback, 0));
  send(peer, ports.server_port, frame_packet(10));
  ASSERT_TRUE(wait_frames(1));
  std::vector<int> expected = {tag_of(10)};
  std::uint16_t seq = 10;
  for (const std::int32_t value : {-42, 70000, -1}) {
    SCOPED_TRACE(value);
    // Ahead by a gap the window would otherwise wait on for 31 more packets.
    seq += 5;
    flush_ap1_rtp(*context_, value);
    send(peer, ports.server_port, frame_packet(seq));
    expected.push_back(tag_of(seq));
    ASSERT_TRUE(wait_frames(expected.size()));
    EXPECT_EQ(played(), expected);
  }
  EXPECT_EQ(sinks_->snapshot().flushes, 3u);
}

// Binds the port; the test's bounded wait for a socket that the receiver closes on a strand.
bool port_freed(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    udp::socket s(io);
    std::error_code ec;
    s.open(udp::v4(), ec);
    s.bind(udp::endpoint(kLoopback, port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(RtpStreamTest, RestartAndStopEndTheOldTasks) {
  make_context();
  const auto first = start(true, 0);
  const auto second = start(true, 0);
  EXPECT_TRUE(port_freed(first.server_port));
  EXPECT_TRUE(port_freed(first.control_port));
  EXPECT_TRUE(port_freed(first.timing_port));

  // A start that fails to bind still ends the running one.
  context_->local_ip = {192, 0, 2, 1};
  auto failed = start_ap1_rtp(*context_, runtime_.executor(), true, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ReceiverError::Kind::Network);
  EXPECT_TRUE(port_freed(second.server_port));
  EXPECT_TRUE(port_freed(second.timing_port));

  context_->local_ip = {127, 0, 0, 1};
  const auto third = start(true, 0);
  stop_ap1_rtp(*context_);
  EXPECT_TRUE(port_freed(third.server_port));
  // The restart is pending, or the ending task already applied it.
  std::lock_guard lock(context_->shared->buffer_mutex);
  EXPECT_TRUE(context_->shared->flush_request.load() == -1 || context_->shared->buffer.first_packet);
}

TEST_F(RtpStreamTest, AStoppedTaskIsAwaitedByTheConnectionsEnd) {
  AudioStreamParams p;
  p.remote = "IN IP4 127.0.0.1";
  p.rtpmap = "96 L16/44100/2";
  p.peer_addr = asio::ip::tcp::endpoint(kLoopback, 50000);
  p.local_ip = {127, 0, 0, 1};
  p.ended_by = std::make_shared<exec::TaskGroup>();
  auto made = new_audio_stream_context(std::move(p), sinks_);
  ASSERT_TRUE(made);
  context_ = std::move(*made);
  const auto ports = start(true, 0);
  udp::socket sender(io_, udp::endpoint(kLoopback, 0));
  send(sender, ports.server_port, frame_packet(1));
  ASSERT_TRUE(wait_frames(1));

  stop_ap1_rtp(*context_);
  const auto group = context_->ended_by;
  ASSERT_TRUE(group->wait_for(std::chrono::seconds(10)));
  // Once the group has seen the task end, nothing reaches the sink any more.
  const auto written = sinks_->snapshot().pcm.size();
  for (std::uint16_t seq = 2; seq < 10; ++seq) send(sender, ports.server_port, frame_packet(seq));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sinks_->snapshot().pcm.size(), written);
}

// The sender's timing port from SETUP: the stream asks the sender for the time from its own
// timing port and answers the sender's requests there, until the stream ends.
TEST_F(RtpStreamTest, AUdpStreamRunsTheTimingExchangeWithTheSender) {
  make_context();
  udp::socket timing(io_, udp::endpoint(kLoopback, 0));
  const auto ports = start_ap1_rtp(*context_, runtime_.executor(), true, 0, timing.local_endpoint().port());
  ASSERT_TRUE(ports);
  udp::endpoint from;
  const auto asked = receive_within(timing, from);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 32u);
  EXPECT_EQ((*asked)[1], 0xD2);
  EXPECT_EQ(from.port(), ports->timing_port);

  Bytes request = {0x80, 0xD2, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0,    0,    0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  timing.send_to(asio::buffer(request), udp::endpoint(kLoopback, ports->timing_port));
  std::optional<Bytes> reply;
  // The receiver's next requests may come first.
  for (int i = 0; i < 5 && (!reply || (*reply)[1] != 0xD3); ++i) reply = receive_within(timing, from);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[1], 0xD3);
  EXPECT_EQ(Bytes(reply->begin() + 8, reply->begin() + 16), Bytes(request.begin() + 24, request.end()));

  stop_ap1_rtp(*context_);
  EXPECT_TRUE(port_freed(ports->timing_port));
}

TEST(RtpStreamContext, RatesOutsideTheStreamBoundsAreRefused) {
  struct Case {
    const char* rtpmap;
    std::optional<std::uint32_t> output_rate;
    bool made;
  };
  for (const auto& c :
       {Case{"96 L16/44100/2", 48000, true}, Case{"96 L16/48000/2", 48000, true}, Case{"96 L16/100/2", 48000, false},
        Case{"96 L16/20000000/2", 48000, false}, Case{"96 L16/188/2", std::nullopt, false},
        Case{"96 L16/8000/2", std::nullopt, true}, Case{"96 L16/384000/2", 48000, true}}) {
    AudioStreamParams p;
    p.rtpmap = c.rtpmap;
    p.output_rate = c.output_rate;
    EXPECT_EQ(new_audio_stream_context(std::move(p), nullptr).has_value(), c.made) << c.rtpmap;
  }
}

TEST_F(RtpStreamTest, TcpFramesAreDeframedAndPlayedInArrivalOrder) {
  log::ScopedCapture capture(log::Level::Warn);
  make_context();
  const auto ports = start(false, 0);
  EXPECT_EQ(context_->control_port, 0);
  const asio::ip::tcp::endpoint at(kLoopback, ports.server_port);

  // Another host's connection is closed by the receiver, and what it sent is never played.
  auto stranger = test::TestClient::connect(at, asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(stranger);
  Bytes from_stranger = {'$', 0x00, 0x00, 0x10};
  const Bytes s1 = frame_packet(900);
  from_stranger.insert(from_stranger.end(), s1.begin(), s1.end());
  stranger->send(from_stranger);
  EXPECT_TRUE(stranger->wait_closed());
  auto client = test::TestClient::connect(at);
  ASSERT_TRUE(client);

  Bytes wire = {0x00, '$', 0x00, 0x00, 0x10};  // the leading byte is dropped
  const Bytes p = frame_packet(500);
  wire.insert(wire.end(), p.begin(), p.end());
  const Bytes on_channel_one = {'$', 0x01, 0x00, 0x02, 0xAA, 0xBB};
  wire.insert(wire.end(), on_channel_one.begin(), on_channel_one.end());
  Bytes second = {'$', 0x00, 0x00, 0x10};
  const Bytes q = frame_packet(7);  // stored under the next number whatever its header says
  second.insert(second.end(), q.begin(), q.end());
  // Split across writes.
  ASSERT_TRUE(client->send(wire));
  ASSERT_TRUE(client->send(std::span(second).first(9)));
  ASSERT_TRUE(wait_frames(1));
  ASSERT_TRUE(client->send(std::span(second).subspan(9)));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(played(), (std::vector<int>{tag_of(500), tag_of(7)}));

  // A second connection is never served: the listener stays open, so it connects, but what it
  // sends is never played.
  auto late = test::TestClient::connect(at);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->send(std::span(second)));

  ASSERT_TRUE(client->send(Bytes{'$', 0x00, 0x9C, 0x40}));  // 40,000
  EXPECT_TRUE(client->wait_closed());
  const auto warned = capture.sink().find("TCP RTP frame exceeded maximum size, closing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, "40000");
  EXPECT_EQ(played().size(), 2u);
}

}  // namespace
}  // namespace ferrowind::stream

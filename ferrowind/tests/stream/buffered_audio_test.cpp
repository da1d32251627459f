#include "stream/buffered_audio.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count of live heap bytes (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "raop/rtsp_session.hpp"
#include "support/audio_packets.hpp"
#include "support/fake_play_clock.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/media_tools.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
// Another host on the same machine: Linux routes all of 127/8 to the loopback interface.
const auto kOtherHost = asio::ip::make_address("127.0.0.2");

constexpr std::uint32_t kAac44 = 0x16000000;
constexpr std::uint32_t kAac48 = 0x17000000;
constexpr std::uint32_t kAlac44 = 0x0000FACE;
constexpr std::uint32_t kAlac48 = 0x15000000;
constexpr std::uint32_t kAac51 = 0x27000000;

// Resident memory of this process, from the kernel's own account.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What the heap holds in live allocations, from the allocator's own account (the sanitizer's
// when it replaces the allocator: its freed blocks wait in quarantine, which resident memory
// still counts).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What resident memory may grow by beyond the heap's live bytes while a stream runs: the
// sanitizer keeps freed blocks in a quarantine of 256 MiB and shadows them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kResidentSlack = std::size_t{1} << 30;
#else
constexpr std::size_t kResidentSlack = std::size_t{128} << 20;
#endif

// One ALAC element as Apple's format lays it out: a channel pair (tag 1) with the partial-frame
// flag and the escape flag set, a 32-bit sample count, the samples verbatim at 24 bits, left
// then right, and the end tag; zero bits pad to the byte.
std::vector<std::uint8_t> verbatim_alac_pair_24(std::span<const std::int32_t> interleaved) {
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;
  int bits = 0;
  const auto put = [&](std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((value >> i) & 1u);
      if (++bits == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  put(1, 3);   // channel pair element
  put(0, 4);   // element instance
  put(0, 12);  // unused
  put(1, 1);   // partial frame: the sample count follows
  put(0, 2);   // no bytes shifted
  put(1, 1);   // escape: verbatim samples
  put(static_cast<std::uint32_t>(interleaved.size() / 2), 32);
  for (const auto v : interleaved) put(static_cast<std::uint32_t>(v) & 0xFFFFFFu, 24);
  put(7, 3);  // end
  if (bits > 0) put(0, 8 - bits);
  return out;
}

using FakeClock = test::FakePlayClock;

// ---------------------------------------------------------------------------------------------
// Whole streams over loopback

class BufferedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sinks_ = testing::RecordingSinks::create();
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  void TearDown() override { runtime_.stop(); }

  // Starts a stream on loopback for a sender at 127.0.0.1.
  BufferedAudioSession start(AudioOutputOptions output, std::uint32_t frames_per_packet = kBufferedAlacFramesPerPacket,
                             std::size_t store_max_bytes = kDefaultBufferedStoreMaxBytes) {
    auto listener = net::bind_tcp_listener(runtime_.executor(), asio::ip::tcp::endpoint(kLoopback, 0));
    EXPECT_TRUE(listener.has_value());
    port_ = listener->local_endpoint().port();
    BufferedAudioSetup setup{.listener = std::move(*listener),
                             .key = util::SecretBytes(key_),
                             .sender = kLoopback,
                             .output = output,
                             .event_sink = sinks_,
                             .frames_per_packet = frames_per_packet,
                             .clock = clock_.clock(),
                             .store_max_bytes = store_max_bytes,
                             .activity = activity_};
    auto session = start_buffered_audio(runtime_.executor(), std::move(setup));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().to_string());
    return std::move(*session);
  }

  std::optional<test::PlainSocket> connect(const asio::ip::address& from = kLoopback) {
    auto s = test::PlainSocket::bound(SOCK_STREAM, from);
    if (!s || !s->connect(kLoopback, port_)) return std::nullopt;
    return s;
  }

  std::vector<Bytes> seal(const std::vector<test::PlainAudioPacket>& plain) {
    auto packets = test::seal_audio_packets(key_, plain);
    EXPECT_TRUE(packets.has_value()) << "the sealing peer failed";
    return packets.value_or(std::vector<Bytes>{});
  }

  static std::vector<test::PlainAudioPacket> plain_packets_of(const std::vector<Bytes>& units, std::uint32_t first_rtp,
                                                              std::uint32_t ssrc, std::uint32_t step = 1024,
                                                              std::uint16_t first_seq = 0) {
    std::vector<test::PlainAudioPacket> plain;
    for (std::size_t i = 0; i < units.size(); ++i)
      plain.push_back({first_rtp + static_cast<std::uint32_t>(i) * step, ssrc,
                       static_cast<std::uint16_t>(first_seq + i), units[i]});
    return plain;
  }

  static bool send_framed(test::PlainSocket& s, const std::vector<Bytes>& packets) {
    Bytes all;
    for (const auto& p : packets) {
      const auto f = test::frame_buffered(p);
      all.insert(all.end(), f.begin(), f.end());
    }
    return s.send_all(all);
  }

  static bool wait_keys(const FrameStore& store, std::size_t n) {
    return test::eventually([&] { return store.keys().size() >= n; });
  }

  // True once the delivery has read the play clock twice more: it has taken what was due at the
  // clock's reading and written it, or found nothing due.
  bool delivery_read_clock() const {
    const auto reads = clock_.reads();
    return test::eventually([&] { return clock_.reads() >= reads + 2; });
  }

  test::TestRuntime runtime_;
  std::shared_ptr<testing::RecordingSinks> sinks_;
  std::array<std::uint8_t, 32> key_{};
  FakeClock clock_;
  std::uint16_t port_ = 0;
  std::shared_ptr<net::StreamActivity> activity_ = std::make_shared<net::StreamActivity>();
};

// The largest difference between two runs of samples of the same length.
float worst_difference(std::span<const float> a, std::span<const float> b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST_F(BufferedStreamTest, AacLcPlaysFromItsAnchorLikeLibavcodecAcrossTheWrap) {
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& units = fixture->stream.units;
  auto session = start({44100, 2});
  // The timestamps wrap after the fifth packet.
  const std::uint32_t first = 0xFFFFFFFFu - 5 * 1024 + 1;
  auto sender = connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(units, first, kAac44))));
  ASSERT_TRUE(wait_keys(*session.store(), units.size()));
  EXPECT_TRUE(sinks_->snapshot().audio_formats.empty()) << "no output before the first anchor";

  session.send({PlayoutCommand::Anchor{first, 1}});
  test::eventually([&] { return session.store()->playing(); });
  ASSERT_TRUE(session.store()->playing());
  ASSERT_TRUE(delivery_read_clock());
  EXPECT_EQ(sinks_->snapshot().pcm_writes, 0u) << "the first frame is due 100 ms after the anchor";
  clock_.advance(100ms);
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes >= 1; }));
  EXPECT_EQ(sinks_->snapshot().pcm_writes, 1u);
  clock_.advance(1s);
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == units.size(); }));

  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 44100}));
  ASSERT_EQ(rec.pcm.size(), units.size() * 2048);
  ASSERT_GE(fixture->reference.size(), rec.pcm.size());
  EXPECT_LT(worst_difference(rec.pcm, fixture->reference), 1e-5f);
}

TEST_F(BufferedStreamTest, ResampledToTheOutputRateTheClockStillRunsAtTheSourceRate) {
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  auto session = start({48000, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  const auto& units = fixture->stream.units;
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(units, 1000, kAac44))));
  ASSERT_TRUE(wait_keys(*session.store(), units.size()));
  EXPECT_EQ(session.store()->source_rate(), 44100u);
  session.send({PlayoutCommand::Anchor{1000, 1}});
  test::eventually([&] { return session.store()->playing(); });
  // 100 ms lead, then exactly ten packets of 1,024 frames at 44.1 kHz.
  clock_.advance(100ms + std::chrono::nanoseconds(1'000'000'000LL * 9 * 1024 / 44100 + 1));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes >= 10; }));
  ASSERT_TRUE(delivery_read_clock());
  const auto rec = sinks_->snapshot();
  EXPECT_EQ(rec.pcm_writes, 10u);
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
  // The resampler's output for ten packets' input, give or take its last step.
  const double expected = 10.0 * 1024 * 48000 / 44100 * 2;
  EXPECT_NEAR(static_cast<double>(rec.pcm.size()), expected, 2 * 2 * 140.0);
}

TEST_F(BufferedStreamTest, FlushPauseFormatChangeAndStop) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto at44 = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(at44.has_value());
  test::ScratchDir dir48;
  const auto at48 = test::make_aac_fixture(dir48, 2, 48000);
  ASSERT_TRUE(at48.has_value());
  // No output rate: the output follows each format's own rate.
  auto session = start({std::nullopt, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);

  // Ten packets at 44.1 kHz across the wrap, then ten at 48 kHz right after them.
  std::vector<Bytes> first(at44->stream.units.begin(), at44->stream.units.begin() + 10);
  std::vector<Bytes> second(at48->stream.units.begin(), at48->stream.units.begin() + 10);
  const std::uint32_t start_ts = 0xFFFFFFFFu - 3 * 1024 + 1;
  auto plain = plain_packets_of(first, start_ts, kAac44);
  const auto more = plain_packets_of(second, start_ts + 10 * 1024, kAac48, 1024, 10);
  plain.insert(plain.end(), more.begin(), more.end());
  ASSERT_TRUE(send_framed(*sender, seal(plain)));
  ASSERT_TRUE(wait_keys(*session.store(), 20));

  // A seek removes packets 2 to 5 (across the wrap) by their timestamps.
  session.send({PlayoutCommand::Flush{2, 5, start_ts + 2 * 1024, start_ts + 5 * 1024}});
  session.send({PlayoutCommand::Anchor{start_ts, 1}});
  test::eventually([&] { return session.store()->keys().size() == 16; });
  ASSERT_EQ(session.store()->keys().size(), 16u);
  clock_.advance(100ms + std::chrono::nanoseconds(1'000'000'000LL * 1024 / 44100 + 1));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes >= 2; }));

  // Paused, the clock moves on but nothing more plays.
  session.send({PlayoutCommand::Anchor{0, 0}});
  test::eventually([&] { return !session.store()->playing(); });
  ASSERT_FALSE(session.store()->playing());
  clock_.advance(10s);
  EXPECT_TRUE(session.store()->take_due().empty()) << "ten seconds later nothing is due while paused";
  EXPECT_EQ(sinks_->snapshot().pcm_writes, 2u);

  // Resumed, the rest plays: the 44.1 kHz packets, then a new output for the 48 kHz ones.
  session.send({PlayoutCommand::Anchor{0, 1}});
  test::eventually([&] { return session.store()->playing(); });
  clock_.advance(10s);
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 16; }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 2u);
  EXPECT_EQ(rec.audio_formats[0].sample_rate, 44100u);
  EXPECT_EQ(rec.audio_formats[1].sample_rate, 48000u);
  // The packets played are 0, 1, 6 to 9 of the first run and the second run whole.
  std::vector<float> expected;
  for (std::size_t u : {0, 1, 6, 7, 8, 9})
    expected.insert(expected.end(), at44->reference.begin() + static_cast<std::ptrdiff_t>(u * 2048),
                    at44->reference.begin() + static_cast<std::ptrdiff_t>((u + 1) * 2048));
  expected.insert(expected.end(), at48->reference.begin(), at48->reference.begin() + 10 * 2048);
  ASSERT_EQ(rec.pcm.size(), expected.size());
  EXPECT_LT(worst_difference(rec.pcm, expected), 1e-5f);
  EXPECT_EQ(capture.sink().find("Audio format detected").size(), 2u);

  // Stop ends playout; later commands change nothing.
  session.send({PlayoutCommand::Stop{}});
  test::eventually([&] { return session.store()->closed(); });
  ASSERT_TRUE(session.store()->closed());
  test::eventually([&] { return !capture.sink().find("Delivery loop ended").empty(); });
  EXPECT_EQ(capture.sink().find("Delivery loop ended").size(), 1u);
  const auto writes = sinks_->snapshot().pcm_writes;
  session.send({PlayoutCommand::Anchor{0, 1}});
  session.send({PlayoutCommand::Flush{0, 0, {}, 0}});
  clock_.advance(10s);
  EXPECT_FALSE(session.store()->playing());
  EXPECT_EQ(sinks_->snapshot().pcm_writes, writes);
  // The receive task ends with the sender's connection.
  sender.reset();
  EXPECT_TRUE(session.parts()->wait_for(10s));
}

TEST_F(BufferedStreamTest, AlacPacketsDecodeWithTheRealtimeConfiguration) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 352 * 12; ++i)
    for (int c = 0; c < 2; ++c)
      pcm.push_back(static_cast<std::int16_t>(9000 * std::sin(0.013 * i * (c + 1)) + ((i * 7919 + c) % 200) - 100));
  const auto packets = test::encode_alac_s16(pcm, 2, 44100, 352);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 12u);

  auto session = start({44100, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(*packets, 70000, kAlac44, 352))));
  ASSERT_TRUE(wait_keys(*session.store(), 12));
  session.send({PlayoutCommand::Anchor{70000, 1}});
  test::eventually([&] { return session.store()->playing(); });
  clock_.advance(1s);
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 12; }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.pcm.size(), pcm.size());
  for (std::size_t i = 0; i < rec.pcm.size(); ++i)
    ASSERT_EQ(rec.pcm[i], static_cast<float>(pcm[i]) / 32768.0f) << "sample " << i;
}

TEST_F(BufferedStreamTest, OnlyTheSenderMayConnect) {
  log::ScopedCapture capture(log::Level::Debug);
  auto session = start({});
  auto stranger = connect(kOtherHost);
  ASSERT_TRUE(stranger) << "127.0.0.2 must reach the loopback interface";
  EXPECT_TRUE(stranger->wait_closed());
  EXPECT_EQ(capture.sink().find("Buffered audio connection from another address refused").size(), 1u);
  auto sender = connect();
  ASSERT_TRUE(sender);
  test::eventually([&] { return !capture.sink().find("Buffered audio client connected").empty(); });
  EXPECT_EQ(capture.sink().find("Buffered audio client connected").size(), 1u);
}

TEST_F(BufferedStreamTest, TruncatedAndForgedPacketsAreDroppedAndALengthBelowTwoEndsTheStream) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  auto session = start({44100, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  const auto& u = fixture->stream.units;
  // Format code 0 before any format has no decoder; a forged packet changes no format.
  auto packets = seal({{100, 0, 0, u[0]},
                       {1124, kAac44, 1, u[1]},
                       {2148, kAac44, 2, u[2]},
                       {3172, 0x12345678, 3, u[3]},
                       {4196, kAac44, 4, u[4]}});
  ASSERT_EQ(packets.size(), 5u);
  Bytes forged = packets[2];
  forged[20] ^= 0x01;
  Bytes wire;
  auto add = [&](const Bytes& p) {
    const auto f = test::frame_buffered(p);
    wire.insert(wire.end(), f.begin(), f.end());
  };
  add(packets[0]);
  add(Bytes{});                                             // length 2: an empty packet
  add(Bytes(20, 0x80));                                     // too short to read
  add(Bytes(packets[1].begin(), packets[1].begin() + 30));  // no room for the tag
  add(forged);
  add(packets[1]);
  add(packets[3]);  // an unknown code keeps the current format
  add(packets[4]);
  ASSERT_TRUE(sender->send_all(wire));
  ASSERT_TRUE(wait_keys(*session.store(), 3));
  EXPECT_EQ(session.store()->keys(), (std::vector<std::uint32_t>{1124, 3172, 4196}));
  EXPECT_EQ(capture.sink().find("Audio decrypt failed").size(), 2u);
  EXPECT_EQ(capture.sink().find("Audio format detected").size(), 1u);

  ASSERT_TRUE(sender->send_all(Bytes{0x00, 0x01}));
  test::eventually([&] { return session.store()->closed(); });
  EXPECT_TRUE(session.store()->closed());
  EXPECT_TRUE(sender->wait_closed());
  EXPECT_EQ(capture.sink().find("Buffered audio receive loop ended").size(), 1u);
  EXPECT_TRUE(sinks_->snapshot().errors.empty());
}

// The connection's holder counts as playing only while audio arrives: bytes that make no packet,
// a packet that does not authenticate and one of a format no table holds leave its mark where
// the stream's start put it.
TEST_F(BufferedStreamTest, OnlyPacketsThatAuthenticateAndDecodeMarkTheStreamAsPlaying) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& u = fixture->stream.units;
  auto session = start({44100, 2});
  const auto started = activity_->last();
  ASSERT_TRUE(started.has_value()) << "the start gives a sender still setting up its time";
  auto sender = connect();
  ASSERT_TRUE(sender);
  // A packet that authenticates and holds nothing to decode, then a forged one: once the
  // forged one is seen, the empty one was handled before it.
  auto packets = seal({{0, kAac44, 0, u[0]}, {1024, kAac44, 1, {}}});
  ASSERT_EQ(packets.size(), 2u);
  Bytes forged = packets[0];
  forged[20] ^= 0x01;
  Bytes wire;
  for (const auto& p : {packets[1], forged}) {
    const auto f = test::frame_buffered(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // The first byte of the next frame: read, but no packet yet.
  const auto good = test::frame_buffered(packets[0]);
  wire.push_back(good[0]);
  ASSERT_TRUE(sender->send_all(wire));
  ASSERT_TRUE(test::eventually([&] { return !capture.sink().find("Audio decrypt failed").empty(); }));
  EXPECT_EQ(activity_->last(), started);
  ASSERT_TRUE(sender->send_all(std::span(good).subspan(1)));
  ASSERT_TRUE(wait_keys(*session.store(), 1));
  EXPECT_NE(activity_->last(), started);
}

TEST_F(BufferedStreamTest, AWrongKeyStoresNothingAndReportsNothing) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  auto session = start({44100, 2});
  key_[0] ^= 0xFF;
  auto sender = connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(fixture->stream.units, 0, kAac44))));
  test::eventually([&] { return capture.sink().find("Audio decrypt failed").size() >= fixture->stream.units.size(); });
  EXPECT_EQ(capture.sink().find("Audio decrypt failed").size(), fixture->stream.units.size());
  EXPECT_TRUE(session.store()->keys().empty());
  EXPECT_TRUE(sinks_->snapshot().errors.empty());
}

TEST_F(BufferedStreamTest, AVanishedSenderHoldsNothingOnceTheSessionsAreReleased) {
  std::optional<BufferedAudioSession> session = start({});
  const auto parts = session->parts();
  const auto store = session->store();
  auto sender = connect();
  ASSERT_TRUE(sender);
  // Half a frame, then silence: the receive task waits in the middle of a read.
  ASSERT_TRUE(sender->send_all(Bytes{0x00, 0x40, 0x80, 0x60}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(parts->running(), 2u);
  session.reset();
  EXPECT_TRUE(parts->wait_for(10s)) << "the last session's release ends every part of the stream";
  EXPECT_TRUE(store->closed());
  EXPECT_TRUE(sender->wait_closed());
}

TEST_F(BufferedStreamTest, AConnectionResetMidFrameClosesTheStore) {
  log::ScopedCapture capture(log::Level::Debug);
  auto session = start({});
  auto sender = connect();
  ASSERT_TRUE(sender);
  test::eventually([&] { return !capture.sink().find("Buffered audio client connected").empty(); });
  ASSERT_TRUE(sender->send_all(Bytes{0x00, 0x40, 0x80, 0x60, 0x00}));
  sender->reset();
  test::eventually([&] { return session.store()->closed(); });
  EXPECT_TRUE(session.store()->closed());
}

TEST_F(BufferedStreamTest, OneSampleAlacPacketsStayWithinTheBoundAndGiveTheMemoryBackAtTheEnd) {
  log::ScopedCapture capture(log::Level::Info);
  // A stream SETUP's "spf" of 4,096 frames; every packet carries one frame at 48 kHz, 24 bits.
  constexpr std::size_t kBound = 4 << 20;
  constexpr std::uint32_t kPackets = 40000;
  std::vector<test::PlainAudioPacket> plain;
  plain.reserve(kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    const std::int32_t frame[2] = {static_cast<std::int32_t>(i % 4096) * 256, -0x1000};
    plain.push_back({i, kAlac48, static_cast<std::uint16_t>(i), verbatim_alac_pair_24(frame)});
  }
  const auto packets = seal(plain);
  ASSERT_EQ(packets.size(), kPackets);
  EXPECT_LE(packets[0].size(), 52u) << "a few dozen bytes a packet";

  const std::size_t heap0 = heap_in_use();
  const std::size_t resident0 = resident_bytes();
  {
    auto session = start({48000, 2}, 4096, kBound);
    auto sender = connect();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(send_framed(*sender, packets));
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto keys = session.store()->keys();
          return !keys.empty() && keys.back() == kPackets - 1;
        },
        60s))
        << "every packet was taken in";
    const auto keys = session.store()->keys();
    EXPECT_GT(keys.size(), kBound / 256) << "the frames are held at their size";
    EXPECT_LT(keys.size(), std::size_t{kPackets});
    EXPECT_LE(session.store()->held_bytes(), kBound);
    // Beside the store's own account, the allocator's: a store of 4 MiB, not a frame's room per
    // packet (160 KiB of floats for 4,096 stereo frames, over 6 GiB for the stream).
    EXPECT_LT(heap_in_use(), heap0 + kBound + (16u << 20));
    EXPECT_LT(resident_bytes(), resident0 + kResidentSlack);
    const auto warned = capture.sink().find("Frame store over its memory bound, oldest frames dropped");
    EXPECT_EQ(warned.size(), 1u);

    session.send({PlayoutCommand::Stop{}});
    ASSERT_TRUE(test::eventually([&] { return session.store()->closed(); }));
    EXPECT_EQ(session.store()->held_bytes(), 0u);
    sender.reset();
    EXPECT_TRUE(session.parts()->wait_for(10s));
  }
  EXPECT_LT(heap_in_use(), heap0 + (2u << 20)) << "the memory goes back after the stream";

  // An honest stream plays afterwards.
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 352 * 4 * 2; ++i) pcm.push_back(static_cast<std::int16_t>(7000 * std::sin(0.02 * i)));
  const auto alac = test::encode_alac_s16(pcm, 2, 44100, 352);
  ASSERT_TRUE(alac.has_value());
  auto session = start({44100, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(*alac, 500, kAlac44, 352))));
  ASSERT_TRUE(wait_keys(*session.store(), alac->size()));
  session.send({PlayoutCommand::Anchor{500, 1}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->playing(); }));
  clock_.advance(1s);
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm.size() == pcm.size(); }));
  const auto rec = sinks_->snapshot();
  for (std::size_t i = 0; i < pcm.size(); ++i)
    ASSERT_EQ(rec.pcm[i], static_cast<float>(pcm[i]) / 32768.0f) << "sample " << i;
}

TEST_F(BufferedStreamTest, OnlyAnAuthenticatedPacketChangesTheFormat) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& units = fixture->stream.units;
  auto session = start({44100, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  // Every honest packet is followed by a forged one with another recognised format code.
  const auto honest = seal(plain_packets_of(units, 0, kAac44));
  std::vector<test::PlainAudioPacket> other;
  for (std::size_t i = 0; i < units.size(); ++i)
    other.push_back(
        {static_cast<std::uint32_t>(i * 1024 + 512), i % 2 ? kAac51 : kAac48, static_cast<std::uint16_t>(i), units[i]});
  auto forged = seal(other);
  ASSERT_EQ(forged.size(), honest.size());
  std::vector<Bytes> wire;
  for (std::size_t i = 0; i < honest.size(); ++i) {
    forged[i][forged[i].size() - 9] ^= 0x40;  // the tag's last byte
    wire.push_back(honest[i]);
    wire.push_back(forged[i]);
  }
  ASSERT_TRUE(send_framed(*sender, wire));
  ASSERT_TRUE(wait_keys(*session.store(), units.size()));
  ASSERT_TRUE(test::eventually([&] { return capture.sink().find("Audio decrypt failed").size() == units.size(); }));
  EXPECT_EQ(capture.sink().find("Audio format detected").size(), 1u) << "one decoder for the whole stream";
  std::size_t above_debug = 0;
  for (const auto& e : capture.sink().events()) above_debug += e.level >= log::Level::Info;
  EXPECT_LE(above_debug, 3u);

  session.send({PlayoutCommand::Anchor{0, 1}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->playing(); }));
  clock_.advance(10s);
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == units.size(); }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 44100}));
  ASSERT_EQ(rec.pcm.size(), units.size() * 2048);
  EXPECT_LT(worst_difference(rec.pcm, fixture->reference), 1e-5f) << "decoded as one undisturbed stream";
}

// What a format code makes of the audio it comes with, as the sender and the listener meet it:
// the line that names the format, and an output at the format's rate and channels that plays
// the sender's audio. The output follows the source (no rate or channel limit configured).
struct FormatCode {
  std::uint32_t code;
  std::string_view name;
  std::uint32_t rate;
  std::uint8_t channels;
};

class BufferedFormatCodeTest : public BufferedStreamTest, public ::testing::WithParamInterface<FormatCode> {
 protected:
  // The sender's packets for the code's format and the samples a listener must hear.
  struct Audio {
    std::vector<Bytes> units;
    std::uint32_t frames_per_unit = 0;
    std::vector<float> expected;
  };
  static std::optional<Audio> audio_for(const FormatCode& c, const test::ScratchDir& dir) {
    constexpr std::size_t kUnits = 6;
    Audio out;
    if (c.name.starts_with("Alac44100S16")) {
      std::vector<std::int16_t> pcm;
      for (int i = 0; i < 352 * static_cast<int>(kUnits); ++i)
        for (int ch = 0; ch < 2; ++ch) pcm.push_back(static_cast<std::int16_t>(8000 * std::sin(0.011 * i * (ch + 1))));
      auto units = test::encode_alac_s16(pcm, 2, c.rate, 352);
      if (!units) return std::nullopt;
      out.units = std::move(*units);
      out.frames_per_unit = 352;
      for (const auto v : pcm) out.expected.push_back(static_cast<float>(v) / 32768.0f);
      return out;
    }
    if (c.name.starts_with("Alac48000S24")) {
      out.frames_per_unit = 352;
      for (std::size_t u = 0; u < kUnits; ++u) {
        std::vector<std::int32_t> frame;
        for (std::size_t i = 0; i < 352; ++i) {
          const auto n = static_cast<double>(u * 352 + i);
          for (int ch = 0; ch < 2; ++ch)
            frame.push_back(static_cast<std::int32_t>(3'000'000 * std::sin(0.007 * n * (ch + 1))));
        }
        out.units.push_back(verbatim_alac_pair_24(frame));
        for (const auto v : frame) out.expected.push_back(static_cast<float>(v) / 8388608.0f);
      }
      return out;
    }
    auto fixture = test::make_aac_fixture(dir, c.channels, c.rate);
    if (!fixture || fixture->stream.units.size() < kUnits) return std::nullopt;
    out.units.assign(fixture->stream.units.begin(), fixture->stream.units.begin() + kUnits);
    out.frames_per_unit = 1024;
    out.expected.assign(fixture->reference.begin(),
                        fixture->reference.begin() + static_cast<std::ptrdiff_t>(kUnits * 1024 * c.channels));
    return out;
  }
};

TEST_P(BufferedFormatCodeTest, TheCodeNamesTheFormatItsAudioPlaysAt) {
  const auto& c = GetParam();
  log::ScopedCapture capture(log::Level::Info);
  test::ScratchDir dir;
  const auto audio = audio_for(c, dir);
  ASSERT_TRUE(audio.has_value()) << "the encoding peer failed";
  auto session = start({});
  auto sender = connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(audio->units, 5000, c.code, audio->frames_per_unit))));
  ASSERT_TRUE(wait_keys(*session.store(), audio->units.size()));

  const auto detected = capture.sink().find("Audio format detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(test::field(detected[0], "ssrc"), c.name);
  EXPECT_EQ(test::field(detected[0], "src_sr"), std::to_string(c.rate));
  EXPECT_EQ(test::field(detected[0], "src_ch"), std::to_string(c.channels));

  session.send({PlayoutCommand::Anchor{5000, 1}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->playing(); }));
  clock_.advance(1s);
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == audio->units.size(); }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, c.channels, c.rate}));
  ASSERT_EQ(rec.pcm.size(), audio->expected.size());
  EXPECT_LT(worst_difference(rec.pcm, audio->expected), 1e-5f);
  EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryRecognisedCode, BufferedFormatCodeTest,
                         ::testing::Values(FormatCode{0x0000FACE, "Alac44100S16Stereo", 44100, 2},
                                           FormatCode{0x15000000, "Alac48000S24Stereo", 48000, 2},
                                           FormatCode{0x16000000, "Aac44100F24Stereo", 44100, 2},
                                           FormatCode{0x17000000, "Aac48000F24Stereo", 48000, 2},
                                           FormatCode{0x27000000, "Aac48000F24Surround51", 48000, 6},
                                           FormatCode{0x28000000, "Aac48000F24Surround71", 48000, 8}),
                         [](const ::testing::TestParamInfo<FormatCode>& code) { return std::string(code.param.name); });

// A packet that authenticates with a code that names no format (0 among them) is decoded with
// the current decoder and format: the stereo one, and after a switch to 5.1 the 5.1 one; before
// the first format, by nothing.
TEST_F(BufferedStreamTest, UnknownFormatCodesDecodeWithTheCurrentFormat) {
  log::ScopedCapture capture(log::Level::Debug);
  test::ScratchDir dir;
  const auto stereo = test::make_aac_fixture(dir, 2, 48000);
  ASSERT_TRUE(stereo.has_value());
  test::ScratchDir dir51;
  const auto surround = test::make_aac_fixture(dir51, 6, 48000);
  ASSERT_TRUE(surround.has_value());
  const auto& s = stereo->stream.units;
  const auto& f = surround->stream.units;
  auto session = start({48000, 6});
  auto sender = connect();
  ASSERT_TRUE(sender);
  // No format yet: nothing decodes these, near misses of the real codes among them.
  std::vector<test::PlainAudioPacket> plain;
  for (const std::uint32_t code : {0x12345678u, 0u, 1u, 0x16000001u, 0x17000100u, 0x0000FACFu, 0x29000000u})
    plain.push_back({0, code, 0, s[0]});
  ASSERT_TRUE(send_framed(*sender, seal(plain)));
  ASSERT_TRUE(send_framed(*sender, seal({{1024, kAac48, 1, s[0]},
                                         {2048, 0, 2, s[1]},
                                         {3072, kAac51, 3, f[0]},
                                         {4096, 0, 4, f[1]},
                                         {5120, 0xFACE0000u, 5, f[2]}})));
  ASSERT_TRUE(wait_keys(*session.store(), 5));
  EXPECT_EQ(session.store()->keys(), (std::vector<std::uint32_t>{1024, 2048, 3072, 4096, 5120}));
  EXPECT_EQ(capture.sink().find("Audio format detected").size(), 2u);
  for (const auto& e : capture.sink().events()) EXPECT_LT(e.level, log::Level::Warn) << e.message;

  session.send({PlayoutCommand::Anchor{0, 1}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->playing(); }));
  clock_.advance(10s);
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 5; }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 2u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
  EXPECT_EQ(rec.audio_formats[1], (AudioFormat{AudioCodec::Pcm, 32, 6, 48000}));
  std::vector<float> expected(stereo->reference.begin(), stereo->reference.begin() + 2 * 2048);
  expected.insert(expected.end(), surround->reference.begin(), surround->reference.begin() + 3 * 6144);
  ASSERT_EQ(rec.pcm.size(), expected.size());
  EXPECT_LT(worst_difference(rec.pcm, expected), 1e-5f) << "each run decoded as one stream by its own decoder";
  EXPECT_TRUE(sinks_->snapshot().errors.empty());
}

TEST_F(BufferedStreamTest, TheResamplersTailPlaysAtTheStreamsEndAndAFlushDiscardsIt) {
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& units = fixture->stream.units;
  ASSERT_GE(units.size(), 20u);
  std::vector<Bytes> first(units.begin(), units.begin() + 10);
  std::vector<Bytes> second(units.begin() + 10, units.begin() + 20);
  auto session = start({48000, 2});
  auto sender = connect();
  ASSERT_TRUE(sender);
  // Ten packets, flushed whole before they play, then ten more: only the second ten play, as
  // a stream of their own.
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(first, 1000, kAac44))));
  ASSERT_TRUE(wait_keys(*session.store(), 10));
  session.send({PlayoutCommand::Flush{0, 0, 1000, 1000 + 9 * 1024}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->keys().empty(); }));
  ASSERT_TRUE(send_framed(*sender, seal(plain_packets_of(second, 1000 + 10 * 1024, kAac44, 1024, 10))));
  ASSERT_TRUE(wait_keys(*session.store(), 10));
  session.send({PlayoutCommand::Anchor{0, 1}});
  ASSERT_TRUE(test::eventually([&] { return session.store()->playing(); }));
  clock_.advance(10s);
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes >= 10; }));
  // The sender's end hands on the last frames; the stream closes once they have played.
  sender.reset();
  ASSERT_TRUE(test::eventually([&] { return session.store()->closed(); }));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes >= 11; }));
  const auto rec = sinks_->snapshot();
  // 10 x 1,024 frames at 44.1 kHz are ceil(10,240 x 48,000 / 44,100) = 11,146 frames at 48 kHz.
  EXPECT_EQ(rec.pcm.size(), 11146u * 2);
  EXPECT_EQ(rec.pcm_writes, 11u);
}

// The delivery task writes each frame no later than a period after it is due, on the play
// clock. The clock jumps to each pass the store plans once the delivery has made the pass
// before and written what it took; every third jump stops just before the second frame held
// is due, where a wake-up could have come, and one is followed by a flush.
TEST_F(BufferedStreamTest, EachFrameReachesTheSinkWithinAPeriodOfItsDueTime) {
  auto session = start({44100, 2});
  FrameStore& store = *session.store();
  store.set_format(44100, 2, 44100);
  // Half a second of 1,024-frame packets across the 2^32 wrap; each frame's samples are its
  // number.
  const std::uint32_t first = 0xFFFFE000u;
  std::vector<std::uint32_t> keys;
  for (std::uint32_t key = first; key - first < 22050; key += 1024) {
    store.insert_frame(key, std::vector<float>(2, static_cast<float>(keys.size())));
    keys.push_back(key);
  }
  // Each write, as it comes, with the play clock's reading.
  struct Writes {
    std::mutex mutex;
    std::map<float, std::chrono::steady_clock::time_point> at;
  };
  const auto writes = std::make_shared<Writes>();
  sinks_->set_observer([writes, clock = clock_](const testing::Recording& r) {
    if (r.pcm.empty()) return;
    std::lock_guard lock(writes->mutex);
    writes->at.try_emplace(r.pcm.back(), clock.now());
  });
  struct Unobserve {
    std::shared_ptr<testing::RecordingSinks> sinks;
    ~Unobserve() { sinks->set_observer(nullptr); }
  } unobserve{sinks_};

  store.anchor({first, 1});
  const auto anchored = clock_.now();
  const std::uint32_t anchor_rtp = store.anchor_rtp();
  const auto due_time = [&](std::uint32_t key) {
    const std::int64_t ahead = static_cast<std::int32_t>(key - anchor_rtp);
    return anchored + std::chrono::nanoseconds((ahead * 1'000'000'000 + 44100 - 1) / 44100);
  };
  std::set<std::uint32_t> flushed;
  // The delivery has made a pass at the clock's reading and written what it took.
  const auto passed = [&] {
    return test::eventually([&] {
      const auto last = store.last_pass();
      const std::size_t taken = keys.size() - store.keys().size() - flushed.size();
      return last && last->at == clock_.now() && sinks_->snapshot().pcm_writes == taken;
    });
  };
  ASSERT_TRUE(passed()) << "the anchor wakes the delivery";
  for (int step = 0; step < 200 && !store.keys().empty(); ++step) {
    const auto last = store.last_pass();
    ASSERT_TRUE(last && last->next) << "a playing store with frames plans its next pass";
    const auto held = store.keys();
    auto to = *last->next;
    if (step % 3 == 2 && held.size() >= 2) to = std::max(clock_.now() + 1us, std::min(to, due_time(held[1]) - 10us));
    clock_.advance_to(to);
    if (step == 6) {
      ASSERT_GE(held.size(), 4u);
      flushed.insert(held.begin() + 1, held.begin() + 4);
      session.send({PlayoutCommand::Flush{0, 0, held[1], held[3]}});
    }
    ASSERT_TRUE(passed()) << "step " << step;
  }
  EXPECT_TRUE(store.keys().empty());
  std::lock_guard lock(writes->mutex);
  EXPECT_EQ(writes->at.size(), keys.size() - flushed.size());
  std::chrono::nanoseconds worst{0};
  for (const auto& [tag, at] : writes->at) {
    const auto key = keys.at(static_cast<std::size_t>(tag));
    EXPECT_FALSE(flushed.contains(key)) << "frame " << tag << " was flushed";
    EXPECT_GE(at, due_time(key)) << "frame " << tag << " written before it was due";
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(at - due_time(key)));
  }
  EXPECT_LE(worst, FrameStore::kDeliveryPeriod);
}

TEST_F(BufferedStreamTest, AStartWithAKeyOfAnotherLengthFails) {
  auto listener = net::bind_tcp_listener(runtime_.executor(), asio::ip::tcp::endpoint(kLoopback, 0));
  ASSERT_TRUE(listener.has_value());
  BufferedAudioSetup setup{.listener = std::move(*listener),
                           .key = util::SecretBytes(std::span(key_).first(16)),
                           .sender = kLoopback,
                           .output = {},
                           .event_sink = sinks_,
                           .clock = {},
                           .activity = nullptr};
  EXPECT_FALSE(start_buffered_audio(runtime_.executor(), std::move(setup)).has_value());
}

}  // namespace
}  // namespace ferrowind::stream

/*
 * Exercises a bounded queue of media packets end to end: how a packet is laid out in bytes, which
 * packets are admitted or dropped, how a reader joins them into a batch, and when waits finish.
 * Packets enter through a sender's try_send or send_for, or through push_media_packet, which
 * applies size and room rules by kind and may record an end reason. They leave through the single
 * receiver, by try_recv, a timed receive or drain_media_batch. Closing follows ownership: the
 * reader sees Closed after the last sender is gone and the queue is empty, and senders see it once
 * the receiver is destroyed.
 */
#include "airplay/media_packet_queue.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "airplay/media_bridge.hpp"
#include "drive.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;
using orbelune::testing::drive;

// One queue with the stop reason and bridge handles tied to it. Cases build a fresh one each time,
// because both the fill level and a recorded end reason would carry over into the next case.
struct Session {
  Session() : ends(MediaPacketQueue::open()), handles{ends.tx, stop, std::make_shared<std::atomic<bool>>(false)} {}
  // Leaves exactly `free` slots.
  void fill_leaving(std::size_t free) {
    // Tops up with header-only packets. If the queue already has `free` slots or fewer, nothing is
    // sent. A failed ASSERT here returns from this helper only, so the calling test would carry
    // on.
    while (handles.media_tx.free_slots() > free) {
      ASSERT_EQ(handles.media_tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Sent);
    }
  }
  // Empties the queue without waiting; the vector keeps queue order, and its size tells a test how
  // many packets were let in or left behind.
  std::vector<MediaPacket> take_all() {
    std::vector<MediaPacket> out;
    while (auto p = ends.rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }

  // Members are built in declaration order, and handles is made from ends.tx and stop, so both
  // must stay above it.
  SessionEndReason stop;
  MediaPacketQueue::Ends ends;
  BridgeHandles handles;
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xab) { return std::vector<std::uint8_t>(n, fill); }

TEST(MediaPacket, LayoutIsKindValueLittleEndianPayload) {
  const std::uint8_t payload[] = {1, 2, 3};
  MediaPacket p(MediaPacketKind::VideoFrame, 0x0102030405060708ULL, payload);
  // One kind byte, then the 64-bit value with its lowest byte first (8 down to 1), then the
  // payload: 1 + 8 + 3 = 12 bytes.
  const std::vector<std::uint8_t> expected = {2, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3};
  EXPECT_EQ(p.bytes(), expected);
  EXPECT_EQ(p.kind(), MediaPacketKind::VideoFrame);
  EXPECT_EQ(p.value(), 0x0102030405060708ULL);
  EXPECT_EQ(p.payload().size(), 3u);
}

TEST(MediaPacket, SharedPayloadIsHeldNotCopiedAndLaidOutTheSame) {
  const auto shared = std::make_shared<const ferrowind::PayloadBytes>(ferrowind::PayloadBytes{1, 2, 3});
  const MediaPacket p = MediaPacket::sharing(MediaPacketKind::VideoFrame, 0x0102030405060708ULL, shared);
  // Equal addresses prove that the packet points into the shared buffer. Only bytes() has to
  // produce the joined layout, and it must match that of a packet built from a plain payload.
  EXPECT_EQ(p.payload().data(), shared->data());
  EXPECT_EQ(p.size(), 12u);
  const std::vector<std::uint8_t> expected = {2, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3};
  EXPECT_EQ(p.bytes(), expected);
  // A null shared payload counts as an empty one, leaving just the 9-byte header.
  EXPECT_EQ(MediaPacket::sharing(MediaPacketKind::VideoEnded, 0, nullptr).size(), kMediaPacketHeaderSize);
}

// The limit is inclusive and covers the payload alone, not the header. One byte more and the
// packet is not queued, and the session's end reason becomes packet_too_large; an accepted packet
// leaves the reason at "unknown".
TEST(PushMediaPacket, PayloadLimit) {
  struct Case {
    MediaPacketKind kind;
    std::size_t size;
    bool queued;
  };
  const Case cases[] = {
      {MediaPacketKind::VideoFrame, kMaxMediaPayload, true},
      {MediaPacketKind::VideoFrame, kMaxMediaPayload + 1, false},
      {MediaPacketKind::AudioPcm, kMaxMediaPayload, true},
      {MediaPacketKind::AudioPcm, kMaxMediaPayload + 1, false},
      {MediaPacketKind::VideoConfig, kMaxMediaPayload + 1, false},
  };
  for (const auto& c : cases) {
    Session s;
    push_media_packet(s.handles, c.kind, 0, bytes(c.size));
    auto got = s.take_all();
    ASSERT_EQ(got.size(), c.queued ? 1u : 0u) << c.size;
    if (c.queued) {
      EXPECT_EQ(got[0].size(), kMediaPacketHeaderSize + c.size);
    }
    EXPECT_EQ(read_end_reason(s.stop), c.queued ? "unknown" : "packet_too_large") << c.size;
  }
}

// PCM needs more than 64 free slots. With 65 free it is queued and 64 remain; with 64 free it is
// dropped and the count stays at 64. Dropping audio this way does not end the session, so the
// reason stays "unknown", and the last slots are kept for other kinds.
TEST(PushMediaPacket, PcmGivesWayWhileAQuarterIsFree) {
  struct Case {
    std::size_t free;
    bool queued;
  };
  const Case cases[] = {{256, true}, {65, true}, {64, false}, {1, false}};
  for (const auto& c : cases) {
    Session s;
    s.fill_leaving(c.free);
    push_media_packet(s.handles, MediaPacketKind::AudioPcm, 0, bytes(8));
    EXPECT_EQ(s.handles.media_tx.free_slots(), c.queued ? c.free - 1 : c.free) << c.free;
    EXPECT_EQ(read_end_reason(s.stop), "unknown");
  }
}

// With no slot left, what happens depends on the kind. Losing a VideoConfig or AudioParams packet
// ends the session with configuration_overflow, while the other kinds listed leave the end reason
// untouched.
TEST(PushMediaPacket, FullQueueByKind) {
  struct Case {
    MediaPacketKind kind;
    std::string_view reason;
  };
  const Case cases[] = {
      {MediaPacketKind::VideoConfig, "configuration_overflow"},
      {MediaPacketKind::AudioParams, "configuration_overflow"},
      {MediaPacketKind::VideoFrame, "unknown"},
      {MediaPacketKind::VideoEnded, "unknown"},
      {MediaPacketKind::HevcUnsupported, "unknown"},
  };
  for (const auto& c : cases) {
    Session s;
    s.fill_leaving(0);
    push_media_packet(s.handles, c.kind, 0, bytes(5));
    EXPECT_EQ(read_end_reason(s.stop), c.reason);
  }
}

TEST(DrainMediaBatch, Threshold) {
  // Two packets whose entries make the batch exactly `held` bytes, then a third that is taken
  // only while the batch holds at most 0x3fffff bytes.
  struct Case {
    std::size_t held;
    bool third_taken;
  };
  const Case cases[] = {{0x3fffff, true}, {0x400000, false}};
  for (const auto& c : cases) {
    Session s;
    const std::size_t entry_overhead = 4 + kMediaPacketHeaderSize;
    // Solves for the second payload so that two entries total exactly `held`: each costs 13 bytes
    // beyond its payload (4 for the length, 9 for the header), and the first carries
    // kMaxMediaPayload. The arithmetic is unsigned, so held must be at least 26 +
    // kMaxMediaPayload.
    const std::size_t second = c.held - 2 * entry_overhead - kMaxMediaPayload;
    ASSERT_EQ(s.ends.tx.try_send(MediaPacket(MediaPacketKind::VideoFrame, 2, bytes(second))), SendResult::Sent);
    ASSERT_EQ(s.ends.tx.try_send(MediaPacket(MediaPacketKind::VideoFrame, 3, bytes(kMaxMediaPayload))),
              SendResult::Sent);
    // The first packet is handed in directly and the rest come from the queue. The size test
    // happens before a packet is taken, so a batch of 0x3fffff bytes still accepts a whole
    // maximum-size entry and ends well past that figure. At 0x400000 the third packet stays queued
    // for the next drain.
    MediaBatch batch = drain_media_batch(MediaPacket(MediaPacketKind::VideoFrame, 1, bytes(kMaxMediaPayload)),
                                         s.ends.rx);
    const std::size_t expected = c.held + (c.third_taken ? entry_overhead + kMaxMediaPayload : 0);
    EXPECT_EQ(batch.size(), expected);
    EXPECT_EQ(s.take_all().size(), c.third_taken ? 0u : 1u);
  }
}

TEST(DrainMediaBatch, EntriesAreLengthPrefixedInQueueOrder) {
  Session s;
  ASSERT_EQ(drain_media_batch(MediaPacket(MediaPacketKind::VideoEnded, 0), s.ends.rx),
            (MediaBatch{9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "one entry when nothing else is queued";

  const std::uint8_t params[] = {0x80, 0xbb, 0, 0, 2};
  s.ends.tx.try_send(MediaPacket(MediaPacketKind::AudioParams, 0, params));
  s.ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0));
  MediaBatch batch = drain_media_batch(MediaPacket(MediaPacketKind::VideoConfig, 0x1122, {}), s.ends.rx);
  // Each length is four bytes, low byte first, and counts header plus payload but not itself: 9
  // for a packet without payload, 14 for the one carrying five bytes. The value 0x1122 appears as
  // 0x22, 0x11.
  const MediaBatch expected = {9,  0, 0, 0, 1, 0x22, 0x11, 0, 0, 0, 0, 0, 0,  // VideoConfig
                               14, 0, 0, 0, 3, 0,    0,    0, 0, 0, 0, 0, 0, 0x80, 0xbb, 0,
                               0,  2, 9, 0, 0, 0,    5,    0, 0, 0, 0, 0, 0, 0,    0};
  EXPECT_EQ(batch, expected);
}

TEST(MediaPacketQueue, ClosesForTheReaderOnceEverySenderIsGoneAndItsPacketsAreRead) {
  auto ends = MediaPacketQueue::open(4);
  // Wrapped in optional so that each sender can be destroyed at a chosen moment. Moving ends.tx
  // out leaves no sender behind in `ends`; otherwise the queue would never close below.
  std::optional<MediaSender> first(std::move(ends.tx));
  std::optional<MediaSender> second(*first);
  second->try_send(MediaPacket(MediaPacketKind::VideoEnded, 0));
  second.reset();
  EXPECT_TRUE(drive(ends.rx.async_recv_for(30s)).has_value());
  EXPECT_EQ(drive(ends.rx.async_recv_for(1ms)).error(), RecvError::TimedOut) << "one sender is left";

  first->try_send(MediaPacket(MediaPacketKind::AudioPcm, 0));
  first.reset();
  auto last = drive(ends.rx.async_recv_for(30s));
  ASSERT_TRUE(last.has_value()) << "queued before the last sender went";
  EXPECT_EQ(last->kind(), MediaPacketKind::AudioPcm);
  // Closed arrives at once instead of after 30s, and only because the PCM packet queued before the
  // last sender went has already been read.
  EXPECT_EQ(drive(ends.rx.async_recv_for(30s)).error(), RecvError::Closed);
  EXPECT_FALSE(ends.rx.try_recv());
}

// What the bridge decides from: how many packets wait, since when, and since when nobody read.
TEST(MediaPacketQueue, HoldTellsTheDepthTheOldestPacketsAgeAndTheTimeSinceTheLastRead) {
  // Depth and oldest age describe what is waiting, so an empty queue reports zero for both.
  // since_read runs from the opening of the queue until the first read, then from the latest read.
  auto ends = MediaPacketQueue::open();
  EXPECT_EQ(ends.tx.hold().depth, 0u);
  EXPECT_EQ(ends.tx.hold().oldest, SteadyClock::duration::zero());
  ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::AudioPcm, 0)), SendResult::Sent);
  std::this_thread::sleep_for(3ms);
  ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::AudioPcm, 1)), SendResult::Sent);
  const auto held = ends.tx.hold();
  EXPECT_EQ(held.depth, 2u);
  EXPECT_GE(held.oldest, 3ms) << "the oldest packet counts, not the newest";
  EXPECT_GE(held.since_read, 3ms) << "since the queue opened";
  ASSERT_TRUE(ends.rx.try_recv());
  const auto after = ends.tx.hold();
  EXPECT_EQ(after.depth, 1u);
  // The read restarted since_read, and the packet now at the front was sent at least 3 ms after
  // the one removed, so both figures fall below the earlier snapshot.
  EXPECT_LT(after.since_read, held.since_read);
  EXPECT_LT(after.oldest, held.oldest);
  ASSERT_TRUE(ends.rx.try_recv());
  EXPECT_EQ(ends.tx.hold().oldest, SteadyClock::duration::zero());
  EXPECT_EQ(drive(ends.rx.async_recv_for(1ms)).error(), RecvError::TimedOut);
  EXPECT_LT(ends.tx.hold().since_read, 1s) << "a reader waiting for packets is reading";
}

TEST(MediaPacketQueue, ReaderWaitingOnAnotherThreadSeesThePacketAndTheClose) {
  auto ends = MediaPacketQueue::open(4);
  std::optional<MediaSender> tx(std::move(ends.tx));
  // The packet is sent before the sender is dropped, so the reader must get the packet first and
  // Closed second, whether it was already waiting or arrived late.
  std::thread producer([&] {
    tx->try_send(MediaPacket(MediaPacketKind::AudioParams, 0));
    tx.reset();
  });
  auto got = drive(ends.rx.async_recv_for(60s));
  // Joined before any ASSERT, since an early return with a joinable thread would terminate the
  // process.
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), MediaPacketKind::AudioParams);
  EXPECT_EQ(drive(ends.rx.async_recv_for(60s)).error(), RecvError::Closed);
}

TEST(MediaPacketQueue, ClosesForSendersWhenTheReceiverIsGone) {
  asio::io_context io;
  auto ends = MediaPacketQueue::open(1);
  ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Sent);
  std::optional<SendResult> waited;
  asio::co_spawn(io, ends.tx.send_for(MediaPacket(MediaPacketKind::VideoFrame, 0), 60s),
                 [&](std::exception_ptr, SendResult r) { waited = r; });
  // poll() runs the coroutine until it suspends on the full queue and returns without blocking, so
  // the send is truly waiting before the receiver is touched.
  io.poll();
  ASSERT_FALSE(waited) << "waits for room";

  auto shared = new_shared_media_receiver(std::move(ends.rx));
  auto lease = shared->try_lock();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(shared->try_lock()) << "one reader at a time";
  // Dropping the shared handle does not destroy the receiver while a lease is out. Senders
  // therefore still see Full, and the waiting send stays pending until lease.reset() releases the
  // last hold.
  shared.reset();
  EXPECT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Full)
      << "a read in progress keeps the receiving end";
  io.poll();
  EXPECT_FALSE(waited);
  lease.reset();

  io.run();
  EXPECT_EQ(waited, SendResult::Closed);
  EXPECT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Closed);
  EXPECT_EQ(ends.tx.free_slots(), 0u);
}

TEST(MediaPacketQueue, AsyncReceiveWaitsForAPacketFromAnotherThread) {
  asio::io_context io;
  auto ends = MediaPacketQueue::open(4);
  std::optional<std::expected<MediaPacket, RecvError>> got;
  asio::co_spawn(io, ends.rx.async_recv_for(60s),
                 [&](std::exception_ptr, std::expected<MediaPacket, RecvError> r) { got = std::move(r); });
  io.poll();
  ASSERT_FALSE(got);
  // The send comes from a foreign thread while the receive is suspended on io. The join makes sure
  // the packet is queued before io.run() resumes the reader.
  std::thread([&] { ends.tx.try_send(MediaPacket(MediaPacketKind::VideoConfig, 5)); }).join();
  io.run();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->value(), 5u);

  // A context that has run out of work stays stopped, so without restart() the next run() would
  // return immediately. ends.tx is still alive, which makes the second outcome TimedOut rather
  // than Closed.
  io.restart();
  got.reset();
  asio::co_spawn(io, ends.rx.async_recv_for(1ms),
                 [&](std::exception_ptr, std::expected<MediaPacket, RecvError> r) { got = std::move(r); });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), RecvError::TimedOut);
}

}  // namespace
}  // namespace orbelune::airplay

namespace orbelune::airplay {
namespace {

TEST(MediaPacketQueue, RuntimeDestroyedDuringWaitsReleasesTheirEnds) {
  auto ends = MediaPacketQueue::open(1);
  ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Sent);
  auto other = MediaPacketQueue::open(1);
  {
    asio::io_context io;
    asio::co_spawn(io, ends.tx.send_for(MediaPacket(MediaPacketKind::VideoFrame, 0), std::chrono::hours(1)),
                   asio::detached);
    asio::co_spawn(io, other.rx.async_recv_for(std::chrono::hours(1)), asio::detached);
    // Lets both coroutines reach their waits, one on a full queue and one on an empty queue, so
    // that leaving the block destroys them while suspended.
    io.poll();
    // Replaces the test's own sender for the first queue, leaving the waiting coroutine as its
    // last sending end. If destroying io failed to release that end, the final receive would time
    // out instead of reporting Closed.
    ends.tx = MediaSender(other.tx);
  }
  // The waiting sender's frame is gone with the runtime, and with it its sending end.
  ASSERT_TRUE(ends.rx.try_recv());
  EXPECT_EQ(drive(ends.rx.async_recv_for(std::chrono::seconds(30))).error(), RecvError::Closed);
}

}  // namespace
}  // namespace orbelune::airplay

namespace orbelune::airplay {
namespace {

// A wait raced against another operation must end as soon as the other one wins.
TEST(MediaPacketQueue, WaitsEndWhenTheAwaitingOperationIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  // Capacity 1 and already full, so send_for has to wait. The other queue stays empty with its
  // sender alive, so its receive has to wait as well.
  auto ends = MediaPacketQueue::open(1);
  ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Sent);
  auto empty = MediaPacketQueue::open(1);
  SessionEndReason stop;
  std::vector<std::size_t> winners;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        // The operator cancels the loser and waits for it to finish, then returns a variant whose
        // index names the winner; 1 is the timer. A wait that ignored cancellation would hold
        // io.run() for the full hour.
        auto a = co_await (empty.rx.async_recv_for(std::chrono::hours(1)) || timer.async_wait(asio::use_awaitable));
        winners.push_back(a.index());
        timer.expires_after(std::chrono::milliseconds(1));
        auto b = co_await (ends.tx.send_for(MediaPacket(MediaPacketKind::VideoFrame, 0), std::chrono::hours(1)) ||
                           timer.async_wait(asio::use_awaitable));
        winners.push_back(b.index());
        timer.expires_after(std::chrono::milliseconds(1));
        auto c = co_await (stop.notification().wait_until(SteadyClock::now() + std::chrono::hours(1)) ||
                           timer.async_wait(asio::use_awaitable));
        winners.push_back(c.index());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1, 1}));
  // The cancelled send left the queue as it was.
  EXPECT_EQ(ends.rx.try_recv()->kind(), MediaPacketKind::VideoEnded);
  // The frame from the cancelled send must not slip in once the slot is freed.
  EXPECT_FALSE(ends.rx.try_recv());
}

// The web client's tests parse this batch and compare it with the packets listed beside it.
TEST(DrainMediaBatch, WritesTheWebClientFixture) {
  const char* dir = std::getenv("ORBELUNE_BATCH_FIXTURE");
  if (!dir) GTEST_SKIP() << "ORBELUNE_BATCH_FIXTURE names the directory to write to";
  Session s;
  MediaBridge bridge(s.ends.tx, s.stop, {});
  // The sink's format should come out as an AudioParams payload: the rate in four bytes, low byte
  // first (44100 is 0xac44, so 0x44, 0xac, 0, 0), then the channel count 2.
  auto sink = bridge.open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 2, 44100});
  const float samples[] = {0.5f, -0.25f, 1.0f, -1.0f};
  sink->write(samples);
  const std::uint8_t record[] = {1, 0x64, 0, 0x28, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x28, 1, 0, 2, 0x68, 0xee};
  // All 64 bits set, and further down a frame value above 32 bits, so a parser that truncates or
  // sign-extends the value gives a different number.
  push_media_packet(bridge.handles(), MediaPacketKind::VideoConfig, ~std::uint64_t{0}, record);
  std::vector<std::uint8_t> frame(100000);
  // The bytes step by 7 and wrap at 256 (index 37 gives 259, stored as 3), so a shifted or cut
  // payload no longer matches the listing.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  push_media_packet(bridge.handles(), MediaPacketKind::VideoFrame, 0x0000000180000000ULL, frame);
  auto video = bridge.make_video_sink();
  video->on_video_stream_end();

  auto first = s.ends.rx.try_recv();
  ASSERT_TRUE(first);
  // The total is far below the size at which draining stops, so a single call takes all five
  // packets.
  const MediaBatch batch = drain_media_batch(std::move(*first), s.ends.rx);

  // What went in, as the parser should find it.
  auto hex = [](std::span<const std::uint8_t> b) {
    std::string out;
    for (auto v : b) out += fmt::format("{:02x}", v);
    return out;
  };
  const std::uint8_t params[] = {0x44, 0xac, 0, 0, 2};
  const std::uint8_t pcm[] = {0, 0, 0, 0x3f, 0, 0, 0x80, 0xbe, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0xbf};
  // Written by hand rather than read back from the batch, so the listing is an independent check.
  // Values are strings because 18446744073709551615 exceeds what a JavaScript number holds
  // exactly. The PCM bytes are the samples as 32-bit floats, low byte first: 0.5 is 0x3f000000.
  const nlohmann::json listed = {
      {{"kind", 3}, {"value", "0"}, {"payload_hex", hex(params)}},
      {{"kind", 4}, {"value", "0"}, {"payload_hex", hex(pcm)}},
      {{"kind", 1}, {"value", "18446744073709551615"}, {"payload_hex", hex(record)}},
      {{"kind", 2}, {"value", "6442450944"}, {"payload_hex", hex(frame)}},
      {{"kind", 5}, {"value", "0"}, {"payload_hex", ""}},
  };
  EXPECT_EQ(batch.size(), 5 * 13 + sizeof params + sizeof pcm + sizeof record + frame.size());
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so both files are flushed
  // by the time the test returns. Binary mode keeps newline bytes in the batch unchanged.
  std::ofstream(std::filesystem::path(dir) / "batch.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(batch.data()), static_cast<std::streamsize>(batch.size()));
  std::ofstream(std::filesystem::path(dir) / "packets.json") << listed.dump();
}

}  // namespace
}  // namespace orbelune::airplay

/*
 * Checks the bridge that turns the receiver's audio and video callbacks into packets on the
 * bounded queue the page reads. The tests build a bridge on an I/O context they run themselves,
 * push audio or video through its sinks, and then look at the queued packets, the recorded end
 * reason and the log. Audio that finds no room is dropped and counted, while video waits, is
 * skipped up to a key frame, or ends the session, depending on how long the page has been behind.
 * All sinks of a bridge share its queue, its end reason and the claim that lets a single video
 * sink forward.
 */
#include "airplay/media_bridge.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "drive.hpp"
#include "support/log_events.hpp"
#include "util/log.hpp"

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;
using ferrowind::MirrorPacketKind;
using ferrowind::VideoEvent;

// The payload is the given number of equal bytes and not a real frame: good for tests of size,
// kind and order, but not for those that look for key frames.
VideoEvent event(MirrorPacketKind kind, std::size_t size = 4, std::uint64_t timestamp = 0x1234) {
  return VideoEvent{std::make_shared<const ferrowind::PayloadBytes>(size, std::uint8_t{0x42}), timestamp, kind};
}

struct Bridge {
  explicit Bridge(BridgeTimeouts timeouts = {})
      : ends(MediaPacketQueue::open()),
        // Only the bridge and its sinks send, as in a session.
        bridge(std::make_shared<MediaBridge>(std::move(ends.tx), stop, io.get_executor(), timeouts)) {}
  // Empties the queue without waiting, so it also counts as the page having caught up.
  std::vector<MediaPacket> take_all() {
    std::vector<MediaPacket> out;
    while (auto p = ends.rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }
  // Sends to the queue directly and not through a PCM sink. The loop relies on the queue itself
  // taking these packets down to the last slot; the share kept free of PCM is enforced in the
  // sink's write path, and a sink could not fill the queue.
  void fill() {
    while (bridge->handles().media_tx.free_slots() > 0) {
      bridge->handles().media_tx.try_send(MediaPacket(MediaPacketKind::AudioPcm, 0));
    }
  }
  // Runs the operation to its end on the test's runtime.
  void run(asio::awaitable<void> op) {
    asio::co_spawn(io, std::move(op), asio::detached);
    // A context that ran out of work stays stopped, and run() would then return at once; the
    // restart lets one test run several operations in turn.
    io.restart();
    io.run();
  }

  // The order of these members matters: the bridge is built from the three above it, so they must
  // be declared first, and it is destroyed before them.
  asio::io_context io;
  SessionEndReason stop;
  MediaPacketQueue::Ends ends;
  std::shared_ptr<MediaBridge> bridge;
};

// Each call gives a sink of its own and queues the format again, even while an earlier sink is
// still held.
TEST(MediaBridge, OpenAudioSinkQueuesParametersEveryTime) {
  Bridge b;
  auto first = b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 2, 48000});
  auto second = b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 1, 44100});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  auto got = b.take_all();
  ASSERT_EQ(got.size(), 2u);
  // A kind byte, eight bytes of value, then the rate as four little-endian bytes and the channel
  // count: 48000 is 0xBB80, sent as 80 bb 00 00, and 44100 is 0xAC44.
  const std::vector<std::uint8_t> p48 = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xbb, 0, 0, 2};
  const std::vector<std::uint8_t> p44 = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0xac, 0, 0, 1};
  EXPECT_EQ(got[0].bytes(), p48);
  EXPECT_EQ(got[1].bytes(), p44);
}

TEST(MediaBridge, OpenAudioSinkOnAFullQueueEndsTheSessionButStillGivesASink) {
  Bridge b;
  b.fill();
  // The page cannot play audio whose format it never got, so the session is ended; the caller
  // still receives a sink and has no null to handle.
  EXPECT_TRUE(b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 2, 48000}));
  EXPECT_EQ(read_end_reason(b.stop), "configuration_overflow");
}

TEST(BridgePcmSink, WriteLimitAndByteOrder) {
  struct Case {
    std::size_t values;
    bool queued;
  };
  // Two values are the fewest the test can use, since it sets the first two by hand. The largest
  // size passes whole as stereo, so it is even; one more would fit again if the odd value were cut
  // off first. It is refused, so the limit is checked before partial frames are trimmed.
  const Case cases[] = {{2, true}, {ferrowind::kMaxPcmWriteSamples, true}, {ferrowind::kMaxPcmWriteSamples + 1, false}};
  for (const auto& c : cases) {
    Bridge b;
    auto sink = b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 2, 48000});
    // Opening the sink queued its parameters; taking them out leaves only what the write adds.
    b.take_all();
    std::vector<float> samples(c.values, 0.0f);
    samples[0] = 1.0f;
    samples[1] = -2.5f;
    sink->write(samples);
    auto got = b.take_all();
    ASSERT_EQ(got.size(), c.queued ? 1u : 0u) << c.values;
    EXPECT_EQ(read_end_reason(b.stop), c.queued ? "unknown" : "packet_too_large");
    if (!c.queued) continue;
    EXPECT_EQ(got[0].kind(), MediaPacketKind::AudioPcm);
    ASSERT_EQ(got[0].payload().size(), c.values * 4);
    // The samples travel as little-endian 32-bit floats: 1.0 is 0x3F800000 and -2.5 is 0xC0200000.
    const std::vector<std::uint8_t> head = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
    EXPECT_EQ(std::vector(got[0].payload().begin(), got[0].payload().begin() + 8), head);
  }
}

// The web client refuses a PCM packet that is empty or ends in a partial frame, and then ends
// the session: such writes lose only the partial frame.
TEST(BridgePcmSink, EmptyWritesAndTrailingPartialFramesAreDropped) {
  struct Case {
    std::uint8_t channels;
    std::size_t values;
    std::size_t queued_values;
    std::string_view logged;
  };
  const Case cases[] = {
      {2, 0, 0, "empty PCM write dropped"},
      {2, 1, 0, "partial PCM frame dropped"},
      {2, 5, 4, "partial PCM frame dropped"},
      {2, 6, 6, ""},
      {1, 3, 3, ""},
      {1, 0, 0, "empty PCM write dropped"},
  };
  for (const auto& c : cases) {
    ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Debug);
    Bridge b;
    auto sink = b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, c.channels, 48000});
    b.take_all();
    std::vector<float> samples(c.values);
    // Every sample gets a different value, so the last one queued shows where the cut was made.
    // Five values in stereo keep four, and the last is 4/8, or 0.5.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 8.0f;
    sink->write(samples);
    auto got = b.take_all();
    const auto context = ::testing::Message() << int(c.channels) << " channels, " << c.values << " values";
    EXPECT_EQ(read_end_reason(b.stop), "unknown") << context;
    if (c.queued_values == 0) {
      EXPECT_TRUE(got.empty()) << context;
    } else {
      ASSERT_EQ(got.size(), 1u) << context;
      ASSERT_EQ(got[0].payload().size(), c.queued_values * 4) << context;
      float last = 0;
      std::memcpy(&last, got[0].payload().data() + (c.queued_values - 1) * 4, 4);
      EXPECT_EQ(last, samples[c.queued_values - 1]) << context;
    }
    if (c.logged.empty()) {
      // A write made of whole frames must log nothing, not even at debug level.
      EXPECT_TRUE(capture.sink().events().empty()) << context;
    } else {
      EXPECT_FALSE(capture.sink().find(c.logged).empty()) << context;
    }
  }
}

// The queue's PCM reserve turns PCM away: what is turned away is counted on the packets that
// follow, so the page can show it, and logged at most once per interval with its count.
TEST(BridgePcmSink, FramesTurnedAwayAreCountedOnTheNextPacketAndLoggedWithTheirCount) {
  ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Warn);
  SteadyClock::time_point now{};
  SessionEndReason stop;
  auto ends = MediaPacketQueue::open();
  // The clock is passed in, so the test moves time by hand and the logging interval needs no real
  // waiting.
  auto drops = std::make_shared<PcmDrops>([&now] { return now; });
  const BridgeHandles h{ends.tx, stop, std::make_shared<std::atomic<bool>>(false), drops};
  auto warnings = [&] { return capture.sink().find("PCM dropped, the media queue is full"); };
  auto field = [](const ferrowind::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields)
      if (f.name == name) return f.value;
    return std::string();
  };
  // Three quarters of the queue hold packets: the reserve is reached.
  for (std::size_t i = 0; i < kMediaQueueCapacity * 3 / 4; ++i)
    ASSERT_EQ(ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0)), SendResult::Sent);
  // 480 frames of two channels, so 960 values: drops are counted in frames, not in values.
  const std::vector<float> stereo(2 * 480, 0.25f);
  write_pcm_samples(h, stereo, 2);
  ASSERT_EQ(warnings().size(), 1u) << "the first drop is logged at once";
  EXPECT_EQ(field(warnings()[0], "frames"), "480");
  now += 1s;
  write_pcm_samples(h, std::span(stereo).first(2 * 100), 2);
  write_pcm_samples(h, std::span(stereo).first(2 * 20), 2);
  EXPECT_EQ(warnings().size(), 1u) << "held back within the interval";
  // 480 from the first write, then 100 and 20. The total grows at once, even while the warning is
  // held back.
  EXPECT_EQ(drops->frames.load(), 600u);

  while (ends.rx.try_recv()) {
  }
  write_pcm_samples(h, std::span(stereo).first(2 * 10), 2);
  auto got = ends.rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), MediaPacketKind::AudioPcm);
  // The count is the total since the session began, not the drops since the last packet, and being
  // sent does not reset it.
  EXPECT_EQ(got->value(), 600u) << "the packet carries the session's count so far";
  EXPECT_EQ(got->payload().size(), 2u * 10 * 4);

  now += 10s;
  for (std::size_t i = 0; i < kMediaQueueCapacity; ++i) ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0));
  write_pcm_samples(h, std::span(stereo).first(2 * 7), 2);
  ASSERT_EQ(warnings().size(), 2u) << "due again after the interval: a full queue drops as the reserve does";
  // The frames held back since the last warning, 100 and 20, plus the 7 dropped now. The total
  // adds the 480 already reported, which makes 607.
  EXPECT_EQ(field(warnings()[1], "frames"), "127");
  EXPECT_EQ(field(warnings()[1], "total"), "607");
  EXPECT_EQ(read_end_reason(stop), "unknown") << "dropping PCM never ends the session";
}

TEST(BridgePcmSink, DropsHeldBackAreLoggedWhenTheSessionsSinksAreGoneAndNoneOnceTheQueueClosed) {
  ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Warn);
  auto warnings = [&] { return capture.sink().find("PCM dropped, the media queue is full"); };
  // Outlives the block below, because the clock given to the drop counter refers to it and is held
  // until the counter is gone.
  SteadyClock::time_point now{};
  {
    SessionEndReason stop;
    auto ends = MediaPacketQueue::open();
    BridgePcmSink sink(BridgeHandles{ends.tx, stop, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<PcmDrops>([&now] { return now; })},
                       1);
    for (std::size_t i = 0; i < kMediaQueueCapacity; ++i) ends.tx.try_send(MediaPacket(MediaPacketKind::VideoEnded, 0));
    const std::vector<float> mono(64, 0.5f);
    // The clock stands still, so only the first 64 frames are logged at once. The other two writes
    // wait, and their 128 frames are what is logged at the end.
    for (int i = 0; i < 3; ++i) sink.write(mono);
    EXPECT_EQ(warnings().size(), 1u);
  }
  ASSERT_EQ(warnings().size(), 2u) << "the frames held back are logged when the last handle goes";
  EXPECT_EQ(warnings()[1].fields.at(0).value, "128");

  capture.sink().clear();
  {
    SessionEndReason stop;
    auto ends = MediaPacketQueue::open();
    const BridgeHandles h{ends.tx, stop, std::make_shared<std::atomic<bool>>(false)};
    { auto gone = std::move(ends.rx); }
    // Four stereo frames for a queue whose receiving end is gone. They are neither counted nor
    // logged, unlike those turned away by a full queue.
    write_pcm_samples(h, std::vector<float>(8, 0.5f), 2);
    EXPECT_EQ(h.pcm_drops->frames.load(), 0u) << "nobody reads a closed queue: nothing is lost for the page";
  }
  EXPECT_TRUE(warnings().empty());
}

// The first sink made takes the claim, and later ones are inert until it is given back. An inert
// sink does not even end the session on HEVC, which would do so from the claiming one.
TEST(MediaBridge, OnlyTheClaimingVideoSinkForwards) {
  Bridge b;
  auto first = b.bridge->make_video_sink();
  auto second = b.bridge->make_video_sink();
  b.run(second->send_video_event(event(MirrorPacketKind::avcc())));
  b.run(second->send_video_event(event(MirrorPacketKind::hvcc())));
  second->on_video_stream_end();
  EXPECT_TRUE(b.take_all().empty()) << "an inert sink ignores everything";
  EXPECT_EQ(read_end_reason(b.stop), "unknown");

  b.run(first->send_video_event(event(MirrorPacketKind::payload())));
  first->on_video_stream_end();
  // The second end is ignored, so the page gets one marker for one stream.
  first->on_video_stream_end();
  auto got = b.take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind(), MediaPacketKind::VideoFrame);
  EXPECT_EQ(got[1].kind(), MediaPacketKind::VideoEnded);

  auto third = b.bridge->make_video_sink();
  // If the ended sink released the claim a second time here, the fourth would become primary
  // beside the third and both configurations would be queued.
  first.reset();  // the ended sink no longer holds the claim, so it does not take the third's
  auto fourth = b.bridge->make_video_sink();
  b.run(third->send_video_event(event(MirrorPacketKind::avcc())));
  b.run(fourth->send_video_event(event(MirrorPacketKind::avcc())));
  EXPECT_EQ(b.take_all().size(), 1u);
  EXPECT_TRUE(dynamic_cast<BridgeVideoSink&>(*third).is_primary());
  EXPECT_FALSE(dynamic_cast<BridgeVideoSink&>(*fourth).is_primary());
}

TEST(MediaBridge, PrimarySinkDroppedWithoutStreamEndReleasesTheClaim) {
  Bridge b;
  auto failed = b.bridge->make_video_sink();
  auto inert = b.bridge->make_video_sink();
  // A sink whose stream was never ended has to give back the claim when it is destroyed, or no
  // later stream of the session could be shown.
  failed.reset();
  inert.reset();
  auto next = b.bridge->make_video_sink();
  EXPECT_TRUE(dynamic_cast<BridgeVideoSink&>(*next).is_primary());
  b.run(next->send_video_event(event(MirrorPacketKind::payload())));
  EXPECT_EQ(b.take_all().size(), 1u);
}

TEST(BridgeVideoSink, SendVideoEventByKind) {
  struct Case {
    MirrorPacketKind kind;
    std::size_t size;
    std::optional<MediaPacketKind> queued;
    std::string_view reason;
    // Expected on the packet unless a row says otherwise: the event's timestamp, with all eight
    // bytes different so that a shortened or reordered value is noticed.
    std::uint64_t value = 0xa1b2c3d4e5f60718ULL;
    std::optional<std::size_t> payload = std::nullopt;
  };
  // A payload of exactly the limit is queued, and one byte more ends the session. HEVC becomes a
  // marker with neither timestamp nor payload. Property lists and unknown kinds are skipped
  // without ending anything.
  const Case cases[] = {
      {MirrorPacketKind::avcc(), 40, MediaPacketKind::VideoConfig, "unknown"},
      {MirrorPacketKind::payload(), 1000, MediaPacketKind::VideoFrame, "unknown"},
      {MirrorPacketKind::payload(), kMaxMediaPayload, MediaPacketKind::VideoFrame, "unknown"},
      {MirrorPacketKind::payload(), kMaxMediaPayload + 1, std::nullopt, "packet_too_large"},
      {MirrorPacketKind::hvcc(), 40, MediaPacketKind::HevcUnsupported, "hevc", 0, 0},
      {MirrorPacketKind::plist(), 40, std::nullopt, "unknown"},
      {MirrorPacketKind::other_type(4), 40, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    Bridge b;
    auto sink = b.bridge->make_video_sink();
    b.run(sink->send_video_event(event(c.kind, c.size, 0xa1b2c3d4e5f60718ULL)));
    auto got = b.take_all();
    EXPECT_EQ(read_end_reason(b.stop), c.reason) << to_string(c.kind);
    ASSERT_EQ(got.size(), c.queued ? 1u : 0u) << to_string(c.kind);
    if (!c.queued) continue;
    EXPECT_EQ(got[0].kind(), *c.queued);
    EXPECT_EQ(got[0].value(), c.value);
    EXPECT_EQ(got[0].payload().size(), c.payload.value_or(c.size));
  }
}

TEST(BridgeVideoSink, FrameTravelsToTheBatchWithoutACopyOnTheWay) {
  Bridge b;
  auto sink = b.bridge->make_video_sink();
  auto frame = event(MirrorPacketKind::payload(), 3000, 0x55);
  // Only the address is kept. It stays valid because the payload is shared, and the queued packet
  // holds it after the event has been moved away.
  const std::uint8_t* received = frame.payload->data();
  b.run(sink->send_video_event(std::move(frame)));
  auto got = b.take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload().data(), received) << "the queued packet holds the receiver's buffer";
  // The batch is the one copy, with the bytes a copied packet would give.
  const MediaPacket copied(MediaPacketKind::VideoFrame, 0x55, got[0].payload());
  // A new, empty queue, so each batch holds just the packet it was given and the two can be
  // compared byte for byte.
  auto ends = MediaPacketQueue::open();
  EXPECT_EQ(drain_media_batch(std::move(got[0]), ends.rx), drain_media_batch(copied, ends.rx));
}

TEST(BridgeVideoSink, AfterHevcTheSinkStillForwards) {
  Bridge b;
  auto sink = b.bridge->make_video_sink();
  b.run(sink->send_video_event(event(MirrorPacketKind::hvcc())));
  b.run(sink->send_video_event(event(MirrorPacketKind::avcc())));
  auto got = b.take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind(), MediaPacketKind::HevcUnsupported);
  EXPECT_EQ(got[1].kind(), MediaPacketKind::VideoConfig);
  // The configuration sent later does not undo the end reason.
  EXPECT_EQ(read_end_reason(b.stop), "hevc");
}

TEST(BridgeVideoSink, HevcOnAFullQueueStillEndsTheSessionAfterTheWait) {
  Bridge b(BridgeTimeouts{1ms, 1ms, 1ms});
  auto sink = b.bridge->make_video_sink();
  b.fill();
  b.run(sink->send_video_event(event(MirrorPacketKind::hvcc())));
  // The marker found no room, so the end reason is all that tells why the session stopped. It must
  // be hevc and not the stall that another packet would report here.
  EXPECT_EQ(read_end_reason(b.stop), "hevc");
}

TEST(BridgeVideoSink, FullQueueStallsTheSessionAfterTheWait) {
  ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Warn);
  Bridge b(BridgeTimeouts{1ms, 1ms, 1ms});
  auto sink = b.bridge->make_video_sink();
  b.fill();
  b.run(sink->send_video_event(event(MirrorPacketKind::payload())));
  EXPECT_EQ(read_end_reason(b.stop), "video_queue_stalled");
  // The session end is logged once, with the figures that tell a full queue from a page that
  // stopped reading.
  const auto ends = capture.sink().find("Native AirPlay session ends");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ferrowind::test::field(ends[0], "reason"), "video_queue_stalled");
  EXPECT_EQ(ferrowind::test::field(ends[0], "depth"), std::to_string(kMediaQueueCapacity));
  EXPECT_NE(ferrowind::test::field(ends[0], "since_read_ms"), "<none>");
  EXPECT_EQ(b.take_all().size(), kMediaQueueCapacity) << "nothing was dropped to make room";
}

// Length-prefixed NAL units of three bytes: a type-5 unit (an IDR slice) makes a key frame.
std::vector<std::uint8_t> frame_of(std::initializer_list<std::uint8_t> types, std::size_t length_size = 4) {
  std::vector<std::uint8_t> out;
  for (auto type : types) {
    for (std::size_t i = 1; i < length_size; ++i) out.push_back(0);
    out.push_back(3);
    out.insert(out.end(), {type, 0x88, 0x84});
  }
  return out;
}

VideoEvent frame_event(std::vector<std::uint8_t> bytes, std::uint64_t timestamp) {
  return VideoEvent{std::make_shared<const ferrowind::PayloadBytes>(bytes.begin(), bytes.end()), timestamp,
                    MirrorPacketKind::payload()};
}

TEST(BridgeVideoSink, KeyFramesAreTheFramesHoldingAnIdrSlice) {
  struct Case {
    std::vector<std::uint8_t> frame;
    std::size_t length_size;
    bool key;
  };
  // The length still says three bytes but only two follow, so the slice is incomplete and must not
  // count.
  auto cut = frame_of({0x65});
  cut.pop_back();
  // The sixth row is a unit of length zero with a stray byte behind it. The seventh reads
  // four-byte lengths as two-byte ones: the first is 00 00, and stepping over it would lead to 00
  // 03 and then 0x65, a key frame. The expected answer is no, so a zero length has to end the
  // search.
  const Case cases[] = {
      {frame_of({0x67, 0x68, 0x65}), 4, true},
      {frame_of({0x41}), 4, false},
      {frame_of({0x06, 0x25}, 2), 2, true},
      {frame_of({0x65}, 1), 1, true},
      {cut, 4, false},
      {{0, 0, 0, 0, 0x65}, 4, false},
      {frame_of({0x65}), 2, false},
      {{}, 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_key_frame(c.frame, c.length_size), c.key) << c.frame.size();
}

// A page that reads but falls behind loses frames up to the next key frame, which a Resync
// announces; the session goes on.
TEST(BridgeVideoSink, VideoHeldPastTheLagBoundIsDroppedUpToTheNextKeyFrame) {
  struct Case {
    std::string_view name;
    bool full;
  };
  const Case cases[] = {{"held too long", false}, {"no room within the bound", true}};
  for (const auto& c : cases) {
    ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Info);
    // The last of the three times is the lag bound, here one millisecond. The other two are far
    // out of reach, so falling behind can only drop frames and not end the session.
    Bridge b(BridgeTimeouts{60s, 60s, 1ms});
    auto sink = b.bridge->make_video_sink();
    if (c.full) {
      b.fill();
    } else {
      ASSERT_EQ(b.bridge->handles().media_tx.try_send(MediaPacket(MediaPacketKind::AudioPcm, 0)), SendResult::Sent);
      // One waiting packet is enough: what counts is how long it has been held, not how many there
      // are.
      std::this_thread::sleep_for(5ms);
    }
    b.run(sink->send_video_event(frame_event(frame_of({0x41}), 1)));
    b.run(sink->send_video_event(frame_event(frame_of({0x41}), 2)));
    const auto held = b.take_all();
    EXPECT_TRUE(std::ranges::none_of(held, [](const auto& p) { return p.kind() == MediaPacketKind::VideoFrame; }))
        << c.name;
    b.run(sink->send_video_event(frame_event(frame_of({0x41}), 3)));
    // Frame 3 builds on frames the page never got, so an empty queue alone is no reason to send
    // it.
    EXPECT_TRUE(b.take_all().empty()) << c.name << ": still dropping up to a key frame, though the page caught up";
    b.run(sink->send_video_event(frame_event(frame_of({0x67, 0x65}), 4)));
    b.run(sink->send_video_event(frame_event(frame_of({0x41}), 5)));
    const auto got = b.take_all();
    // The resync marker, key frame 4 and frame 5. Frames 1 to 3 are gone, and they are the three
    // counted in the log.
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(got[0].bytes(), std::vector<std::uint8_t>({8, 0, 0, 0, 0, 0, 0, 0, 0})) << c.name;
    EXPECT_EQ(got[1].value(), 4u) << c.name;
    EXPECT_EQ(got[2].value(), 5u) << c.name;
    EXPECT_EQ(read_end_reason(b.stop), "unknown") << c.name;
    const auto skips = capture.sink().find("Video dropped up to a key frame, the page was behind");
    ASSERT_EQ(skips.size(), 1u) << c.name;
    EXPECT_EQ(ferrowind::test::field(skips[0], "frames"), "3") << c.name;
  }
}

// Within the bound nothing is dropped; a configuration record sets the length size the key
// frames are found with.
TEST(BridgeVideoSink, VideoWithinTheLagBoundAndConfigurationPassUnchanged) {
  Bridge b(BridgeTimeouts{60s, 60s, 60s});
  auto sink = b.bridge->make_video_sink();
  // An H.264 configuration record. The low two bits of its fifth byte hold the length size minus
  // one: 0xfd ends in 01, so the lengths take two bytes, and the frames below are built that way.
  const std::vector<std::uint8_t> record = {1, 0x64, 0, 0x28, 0xfd, 0xe1, 0};
  b.run(sink->send_video_event(VideoEvent{std::make_shared<const ferrowind::PayloadBytes>(record.begin(), record.end()),
                                          9, MirrorPacketKind::avcc()}));
  b.run(sink->send_video_event(frame_event(frame_of({0x41}, 2), 10)));
  b.run(sink->send_video_event(frame_event(frame_of({0x65}, 2), 11)));
  const auto got = b.take_all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind(), MediaPacketKind::VideoConfig);
  EXPECT_EQ(got[2].value(), 11u);
  EXPECT_EQ(read_end_reason(b.stop), "unknown");
}

// A page that has not read for the stall bound while video is held for it ends the session,
// even while frames are being dropped and the queue has room.
TEST(BridgeVideoSink, APageThatStoppedReadingEndsTheSessionWithItsFigures) {
  ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Warn);
  // The first time is the stall bound and the last the lag bound. Frame 1 comes after at least 2
  // ms, past the lag bound of 1 ms; by frame 2 at least 7 ms have gone by without a read, past the
  // stall bound of 3 ms.
  Bridge b(BridgeTimeouts{3ms, 60s, 1ms});
  auto sink = b.bridge->make_video_sink();
  ASSERT_EQ(b.bridge->handles().media_tx.try_send(MediaPacket(MediaPacketKind::AudioPcm, 0)), SendResult::Sent);
  std::this_thread::sleep_for(2ms);
  b.run(sink->send_video_event(frame_event(frame_of({0x41}), 1)));
  std::this_thread::sleep_for(5ms);
  b.run(sink->send_video_event(frame_event(frame_of({0x41}), 2)));
  EXPECT_EQ(read_end_reason(b.stop), "video_queue_stalled");
  const auto ends = capture.sink().find("Native AirPlay session ends");
  ASSERT_EQ(ends.size(), 1u);
  // Only the audio packet is queued, so the session ended for want of reads and not for want of
  // room.
  EXPECT_EQ(ferrowind::test::field(ends[0], "depth"), "1");
  EXPECT_GE(std::stoi(ferrowind::test::field(ends[0], "since_read_ms")), 3);
}

TEST(BridgeVideoSink, SlotFreedDuringTheWaitDelivers) {
  Bridge b;
  auto sink = b.bridge->make_video_sink();
  b.fill();
  bool done = false;
  asio::co_spawn(b.io, sink->send_video_event(event(MirrorPacketKind::payload(), 4, 77)),
                 [&](std::exception_ptr) { done = true; });
  // Runs what is ready and returns without waiting, which leaves the send suspended with its timer
  // pending. The context still has work, so the later run() needs no restart.
  b.io.poll();
  ASSERT_FALSE(done) << "the mirroring task waits for room";
  ASSERT_TRUE(b.ends.rx.try_recv());
  b.io.run();
  EXPECT_TRUE(done);
  auto got = b.take_all();
  // One packet was read and the frame took its slot, so the queue is full again with the frame at
  // its end.
  ASSERT_EQ(got.size(), kMediaQueueCapacity);
  EXPECT_EQ(got.back().kind(), MediaPacketKind::VideoFrame);
  EXPECT_EQ(got.back().value(), 77u);
  EXPECT_EQ(read_end_reason(b.stop), "unknown");
}

TEST(BridgeVideoSink, StreamEndOnAFullQueueLeavesTheMarkerToATask) {
  struct Case {
    bool slot_freed;
    std::string_view reason;
  };
  const Case cases[] = {{true, "unknown"}, {false, "video_end"}};
  for (const auto& c : cases) {
    // The second time bounds the wait for the end marker: long when a slot will be freed, one
    // millisecond when none will. The marker then never gets in, and the session ends with its own
    // reason.
    Bridge b(BridgeTimeouts{5s, c.slot_freed ? 60s : 1ms});
    auto sink = b.bridge->make_video_sink();
    b.fill();
    // An ordinary function and not a coroutine, so it cannot wait for room itself. The task it
    // leaves behind must work without the sink, which is destroyed next.
    sink->on_video_stream_end();  // returns at once
    sink.reset();
    // The claim is free although the marker is still waiting, so a new stream need not wait for
    // the old one's end. This sink is a temporary and gives the claim back at the end of the
    // statement.
    EXPECT_TRUE(dynamic_cast<BridgeVideoSink&>(*b.bridge->make_video_sink()).is_primary());
    b.io.poll();
    if (c.slot_freed) {
      ASSERT_TRUE(b.ends.rx.try_recv());
    }
    b.io.run();
    auto got = b.take_all();
    EXPECT_EQ(read_end_reason(b.stop), c.reason);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind() == MediaPacketKind::VideoEnded, c.slot_freed);
  }
}

TEST(MediaBridge, QueueClosesWhenTheBridgeAndItsSinksAreGone) {
  Bridge b;
  auto pcm = b.bridge->open_audio_sink({ferrowind::AudioCodec::Pcm, 32, 2, 48000});
  auto video = b.bridge->make_video_sink();
  b.bridge.reset();
  // Takes out the audio parameters, so that the next receive meets an empty queue.
  ASSERT_TRUE(b.ends.rx.try_recv());
  // Each sink holds a sender of its own, so the queue stays open without the bridge and the
  // receive runs into its time limit.
  EXPECT_EQ(orbelune::testing::drive(b.ends.rx.async_recv_for(1ms)).error(), RecvError::TimedOut);
  pcm.reset();
  video.reset();
  // With the last sender gone the receive reports the close at once; the 30 seconds are only an
  // upper bound.
  EXPECT_EQ(orbelune::testing::drive(b.ends.rx.async_recv_for(30s)).error(), RecvError::Closed);
}

}  // namespace
}  // namespace orbelune::airplay

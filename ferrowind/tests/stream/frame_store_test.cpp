#include "stream/frame_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "support/fake_play_clock.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using FakeClock = test::FakePlayClock;

std::vector<float> frame_of(float tag, std::size_t samples = 4) { return std::vector<float>(samples, tag); }

TEST(FrameStore, KeysPlayInSerialOrderAcrossTheWrap) {
  FrameStore store({});
  for (std::uint32_t key : {0x00000200u, 0xFFFFFE00u, 0x00000000u, 0xFFFFFC00u}) store.insert_frame(key, frame_of(1));
  EXPECT_EQ(store.keys(), (std::vector<std::uint32_t>{0xFFFFFC00u, 0xFFFFFE00u, 0x00000000u, 0x00000200u}));
}

TEST(FrameStore, TheSameTimestampTwiceKeepsTheLaterFrame) {
  FakeClock clock;
  FrameStore store({48000, 2}, clock.clock());
  store.set_format(48000, 2, 44100);
  store.insert_frame(0, frame_of(1));
  store.insert_frame(1024, frame_of(2));
  store.insert_frame(0, frame_of(7));
  EXPECT_EQ(store.keys(), (std::vector<std::uint32_t>{0, 1024}));
  store.anchor({0, 1});
  clock.advance(100ms);
  const auto due = store.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].samples, frame_of(7));
}

TEST(FrameStore, AnchorLeadsTheOldestFrameAndTheClockReleasesFramesAcrossTheWrap) {
  log::ScopedCapture capture(log::Level::Debug);
  FakeClock clock;
  FrameStore store({48000, 2}, clock.clock());
  store.set_format(48000, 2, 44100);
  const std::uint32_t first = 0xFFFFF000u;  // the fifth frame follows the wrap
  for (std::uint32_t i = 0; i < 10; ++i) store.insert_frame(first + i * 1024, frame_of(static_cast<float>(i)));
  EXPECT_TRUE(store.take_due().empty()) << "nothing plays before the first anchor";

  store.anchor({123456, 1});
  EXPECT_EQ(store.anchor_rtp(), first - 4410);
  EXPECT_TRUE(store.take_due().empty());
  clock.advance(99ms);
  EXPECT_TRUE(store.take_due().empty());
  clock.advance(1ms);
  auto due = store.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].samples[0], 0.0f);
  // Four more frames later the position has passed the wrap: the frames after it are due in turn.
  clock.advance(std::chrono::nanoseconds(1'000'000'000LL * 4 * 1024 / 44100 + 1));
  due = store.take_due();
  ASSERT_EQ(due.size(), 4u);
  for (std::size_t i = 0; i < due.size(); ++i) EXPECT_EQ(due[i].samples[0], static_cast<float>(i + 1));
  EXPECT_EQ(due[0].format, (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
  EXPECT_EQ(store.keys().front(), 0x00000000u + 0xFFFFF000u + 5 * 1024);

  // A second playing anchor re-anchors on the oldest frame but logs nothing new.
  store.anchor({0, 1});
  EXPECT_EQ(capture.sink().find("Playout started").size(), 1u);
  store.anchor({0, 0});
  store.anchor({0, 0});
  EXPECT_EQ(capture.sink().find("Playout paused").size(), 2u);
  clock.advance(10s);
  EXPECT_TRUE(store.take_due().empty()) << "paused";
  EXPECT_EQ(store.keys().size(), 5u);
  EXPECT_EQ(store.output_format(), (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
}

TEST(FrameStore, AnAnchorOnAnEmptyStoreKeepsItsTime) {
  FakeClock clock;
  FrameStore store({}, clock.clock());
  store.anchor({5000, 1});
  EXPECT_EQ(store.anchor_rtp(), 5000u);
  store.insert_frame(5000 + 4410, frame_of(1));
  clock.advance(99ms);
  EXPECT_TRUE(store.take_due().empty());
  clock.advance(1ms);
  EXPECT_EQ(store.take_due().size(), 1u);
}

TEST(FrameStore, FlushesBySequenceValuesOrByTimestampsAcrossTheWrap) {
  struct Case {
    const char* name;
    PlayoutCommand::Flush flush;
    std::vector<std::uint32_t> left;
  };
  const std::vector<std::uint32_t> keys{100, 150, 200, 201};
  const std::vector<std::uint32_t> wrapped{0xFFFFFE00u, 0xFFFFFF00u, 0x00000000u, 0x00000100u, 0x00000200u};
  const Case cases[] = {
      {"seq 100 to 200", {100, 200, {}, {}}, {201}},
      {"seq 200 to 100", {200, 100, {}, {}}, {100, 150, 200, 201}},
      {"ts 150 to 200", {0, 0, 150, 200}, {100, 201}},
      {"ts until 150", {0, 0, {}, 150}, {200, 201}},
      {"ts 200 to 150", {0, 0, 200, 150}, {100, 150, 200, 201}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Debug);
    FrameStore store({});
    for (auto k : keys) store.insert_frame(k, frame_of(1));
    store.flush(c.flush);
    EXPECT_EQ(store.keys(), c.left);
    const auto flushed = capture.sink().find("Flushed");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].fields[0].value, std::to_string(keys.size() - c.left.size()));
  }
  const Case wrap_cases[] = {
      {"ts across the wrap", {0, 0, 0xFFFFFF00u, 0x00000100u}, {0xFFFFFE00u, 0x00000200u}},
      {"ts until after the wrap", {0, 0, {}, 0x00000000u}, {0x00000100u, 0x00000200u}},
      // Plain unsigned comparison of the sequence values cannot span the wrap.
      {"seq across the wrap", {0xFFFFFF00u, 0x00000100u, {}, {}}, wrapped},
  };
  for (const auto& c : wrap_cases) {
    SCOPED_TRACE(c.name);
    FrameStore store({});
    for (auto k : wrapped) store.insert_frame(k, frame_of(1));
    store.flush(c.flush);
    EXPECT_EQ(store.keys(), c.left);
  }
}

TEST(FrameStore, AStoreThatNeverAnchorsStaysWithinItsBound) {
  log::ScopedCapture capture(log::Level::Debug);
  FakeClock clock;
  FrameStore store({8000, 2}, clock.clock());
  store.set_format(8000, 2, 8000);
  // 1,024 frames a packet: the bound holds 468 of them.
  const std::size_t limit = std::size_t{FrameStore::kMaxSeconds} * 8000 * 2;
  const std::uint32_t start = 0xFFF00000u;
  for (std::uint32_t i = 0; i < 2000; ++i) store.insert_frame(start + i * 1024, std::vector<float>(2048, 0.5f));
  const auto keys = store.keys();
  EXPECT_EQ(keys.size(), limit / 2048);
  EXPECT_EQ(keys.back(), start + 1999u * 1024);
  EXPECT_EQ(keys.front(), static_cast<std::uint32_t>(start + (2000u - keys.size()) * 1024)) << "the oldest frames went";
  const auto drops = capture.sink().find("Frame store full, oldest frames dropped");
  ASSERT_EQ(drops.size(), 1u) << "one line in the interval, however many frames went";
  EXPECT_EQ(drops[0].level, log::Level::Warn);
  EXPECT_EQ(drops[0].fields[0].name, "dropped");
  EXPECT_EQ(drops[0].fields[0].value, "1");
  EXPECT_EQ(drops[0].fields[1].name, "dropped_total");
  EXPECT_EQ(drops[0].fields[1].value, "1");
  // The next line, an interval later, counts what went since.
  clock.advance(log::WarnLimiter::kInterval);
  store.insert_frame(start + 2000u * 1024, std::vector<float>(2048, 0.5f));
  const auto later = capture.sink().find("Frame store full, oldest frames dropped");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].fields[0].value, std::to_string(2001 - keys.size() - 1));
  EXPECT_EQ(later[1].fields[1].value, std::to_string(2001 - keys.size()));
}

TEST(FrameStore, AClosedStoreTakesAndPlaysNothing) {
  FakeClock clock;
  FrameStore store({}, clock.clock());
  store.insert_frame(1, frame_of(1));
  store.anchor({0, 1});
  store.close_store();
  EXPECT_TRUE(store.closed());
  store.insert_frame(2, frame_of(1));
  store.anchor({0, 1});
  clock.advance(1s);
  EXPECT_TRUE(store.keys().empty());
  EXPECT_TRUE(store.take_due().empty());
}

TEST(FrameStore, TinyFramesInRoomyVectorsAreKeptAtTheirSizeWithinTheByteBound) {
  log::ScopedCapture capture(log::Level::Debug);
  constexpr std::size_t kBound = 1 << 20;
  FrameStore store({48000, 2}, {}, kBound);
  store.set_format(48000, 2, 48000);
  // One stereo frame in a vector with room for a 4,096-frame packet, as a decoder may hand it on.
  constexpr std::uint32_t kFrames = 20000;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    std::vector<float> samples;
    samples.reserve(8192);
    samples.assign({0.25f, -0.25f});
    store.insert_frame(i, std::move(samples));
  }
  EXPECT_LE(store.held_bytes(), kBound);
  const auto keys = store.keys();
  // Held at their size, a megabyte keeps thousands of them (at the vectors' room it would keep 32).
  EXPECT_GT(keys.size(), kBound / 256);
  EXPECT_LT(keys.size(), kFrames);
  EXPECT_EQ(keys.back(), kFrames - 1) << "the newest frame stays";
  EXPECT_EQ(keys.front(), kFrames - keys.size()) << "the oldest frames went";
  const auto warned = capture.sink().find("Frame store over its memory bound, oldest frames dropped");
  ASSERT_EQ(warned.size(), 1u) << "one line in the interval, however many frames went";
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].fields[0].name, "dropped");
  EXPECT_EQ(warned[0].fields[0].value, "1");
  EXPECT_TRUE(capture.sink().find("Frame store full, oldest frames dropped").empty());

  store.close_store();
  EXPECT_EQ(store.held_bytes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The delivery's passes

// Whether the store's signal was given since it was last taken, without waiting.
bool take_signal(FrameStore& store) { return store.delivery_signal().try_take(); }

// A store played as the delivery plays it: a pass at each time the store plans, and one at
// once whenever its signal was given; between them the clock jumps. Besides, the script wakes
// the delivery at times of its own, flushes a stretch and sends one frame late, before the
// oldest one held. How late each frame was taken is read on the play clock: the play position
// reaches a key k at the first nanosecond at or after anchor + (k - anchor_rtp) / rate.
TEST(FrameStore, NoFrameIsTakenMoreThanAPeriodAfterItIsDue) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    // Frame lengths in source samples, in turn.
    std::vector<std::uint32_t> lengths;
    // Passes the delivery makes besides those planned, as a signal would wake it.
    std::vector<std::chrono::microseconds> wakes;
    // When, after the anchor, the frames due from 700 to 800 ms are flushed by their timestamps.
    std::optional<std::chrono::microseconds> flush_at;
    // When, right after a pass, a frame is sent that goes before the oldest one held, due a
    // sample later.
    std::optional<std::chrono::microseconds> late_at;
  };
  const Case cases[] = {
      {"352-frame packets at 44.1 kHz", 44100, {352}, {}, {}, {}},
      {"1,024-frame packets at 48 kHz woken at odd times", 48000, {1024}, {137'300us, 411'900us, 977'700us}, {}, {}},
      {"4,096-frame packets at 44.1 kHz with a flush and a late frame",
       44100,
       {4096},
       {250'000us},
       650'000us,
       1'030'000us},
      {"packets of every length with resampler tails",
       44100,
       {1024, 1, 352, 2048, 3},
       {101'000us, 333'333us, 1'234'567us},
       600'000us,
       1'100'000us},
      {"1,024-frame packets with a flush and a late frame", 44100, {1024}, {500'100us}, 650'000us, 910'000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FrameStore store({c.rate, 2}, clock.clock());
    store.set_format(c.rate, 2, c.rate);
    // Two seconds of frames, across the 2^32 wrap; each frame's samples are its number.
    const std::uint32_t first = 0xFFFF0000u;
    std::vector<std::uint32_t> keys;
    for (std::uint32_t key = first, i = 0; key - first < 2 * c.rate; key += c.lengths[i++ % c.lengths.size()]) {
      store.insert_frame(key, frame_of(static_cast<float>(keys.size()), 2));
      keys.push_back(key);
    }
    store.anchor({first, 1});
    const auto anchored = clock.now();
    const std::uint32_t anchor_rtp = store.anchor_rtp();
    ASSERT_EQ(anchor_rtp, first - c.rate / FrameStore::kAnchorLeadDivisor);
    const auto due_time = [&](std::uint32_t key) {
      const std::int64_t ahead = static_cast<std::int32_t>(key - anchor_rtp);
      return anchored + std::chrono::nanoseconds((ahead * 1'000'000'000 + c.rate - 1) / c.rate);
    };
    const auto position = [&](std::chrono::steady_clock::time_point at) {
      const std::int64_t ns = (at - anchored).count();
      return static_cast<std::uint32_t>(anchor_rtp + static_cast<std::uint32_t>(ns * c.rate / 1'000'000'000));
    };

    // The script, in play time after the anchor.
    struct Step {
      std::chrono::steady_clock::time_point at;
      enum class Kind { Wake, Flush, Late } kind;
    };
    std::vector<Step> script;
    for (const auto w : c.wakes) script.push_back({anchored + w, Step::Kind::Wake});
    if (c.flush_at) script.push_back({anchored + *c.flush_at, Step::Kind::Flush});
    if (c.late_at) script.push_back({anchored + *c.late_at, Step::Kind::Late});
    std::sort(script.begin(), script.end(), [](const Step& a, const Step& b) { return a.at < b.at; });

    std::map<float, std::chrono::nanoseconds> lateness;
    std::set<std::uint32_t> flushed;
    std::optional<std::chrono::steady_clock::time_point> planned;
    std::vector<FrameStore::Frame> due;
    const auto pass = [&] {
      planned = store.take_due(due).next;
      for (const auto& frame : due) {
        const float tag = frame.samples.at(0);
        EXPECT_FALSE(lateness.contains(tag)) << "frame " << tag << " taken twice";
        lateness[tag] = clock.now() - due_time(keys.at(static_cast<std::size_t>(tag)));
      }
      due.clear();
    };
    std::size_t next_step = 0;
    for (int round = 0; round < 10000 && (planned || next_step < script.size() || round == 0); ++round) {
      if (take_signal(store)) {
        pass();
        continue;
      }
      const bool scripted = next_step < script.size() && (!planned || script[next_step].at <= *planned);
      if (!scripted) {
        clock.advance_to(*planned);
        pass();
        continue;
      }
      const auto step = script[next_step++];
      clock.advance_to(step.at);
      if (step.kind == Step::Kind::Wake || step.kind == Step::Kind::Late) pass();
      if (step.kind == Step::Kind::Flush) {
        const std::uint32_t from = anchor_rtp + c.rate * 7 / 10;
        const std::uint32_t until = anchor_rtp + c.rate * 8 / 10;
        for (const auto key : store.keys())
          if (static_cast<std::int32_t>(key - from) >= 0 && static_cast<std::int32_t>(until - key) >= 0)
            flushed.insert(key);
        ASSERT_FALSE(flushed.empty());
        store.flush({0, 0, from, until});
      }
      if (step.kind == Step::Kind::Late) {
        const auto held = store.keys();
        ASSERT_FALSE(held.empty());
        const std::uint32_t now_at = position(step.at);
        ASSERT_GE(static_cast<std::int32_t>(held.front() - now_at), 2) << "room before the oldest frame";
        // Due at once, and long before the oldest one: without a wake-up it would wait for that.
        keys.push_back(now_at + 1);
        store.insert_frame(keys.back(), frame_of(static_cast<float>(keys.size() - 1), 2));
      }
    }

    EXPECT_TRUE(store.keys().empty());
    EXPECT_EQ(lateness.size() + flushed.size(), keys.size()) << "every frame taken or flushed";
    std::chrono::nanoseconds worst{0};
    for (const auto& [tag, late] : lateness) {
      EXPECT_GE(late.count(), 0) << "frame " << tag << " taken before it was due";
      worst = std::max(worst, late);
    }
    EXPECT_LE(worst, FrameStore::kDeliveryPeriod);
  }
}

}  // namespace
}  // namespace ferrowind::stream

/*
 * Checks the rules of the session slot without a receiver: how the end reason is set and
 * signalled, and how sessions are stored, stopped and looked up by id. A `SessionEndReason` is a
 * shared handle, so a test keeps one copy and gives another to the session, and can still read the
 * outcome after the session has been removed. `AirPlayState` is shared in the same way, and
 * letting go of its last copy ends whatever session it still holds. The state is used from one
 * thread here, which is why the tests read the slot without taking its mutex.
 */
#include "airplay/native_session.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "drive.hpp"

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;

SteadyClock::time_point now() { return SteadyClock::now(); }

// Builds a session that is enough for the slot's rules: the receiving end of the queue is kept,
// and the rest goes when this returns, as no test here takes media from it. Pass your own `stop`
// to see how the session ended; by default nobody else holds the handle.
BridgeSession make_session(std::string id, SessionEndReason stop = new_session_end_reason()) {
  auto ends = MediaPacketQueue::open();
  return BridgeSession{std::move(id), std::move(stop), new_shared_media_receiver(std::move(ends.rx)),
                       std::make_shared<LastReadTime>(now())};
}

// One wait for the notification, as the watchdog waits: true when a wake-up was taken.
bool notified_by(const SessionEndReason& stop, SteadyClock::time_point deadline) {
  // A successful wait uses the wake-up, so asking twice tells one stored wake-up from two. With
  // `now()` as the deadline it only looks for one that is already there.
  return orbelune::testing::drive(stop.notification().wait_until(deadline));
}

TEST(SessionEndReason, FirstReasonWinsAndEverySetWakes) {
  struct Case {
    std::vector<EndReason> sets;
    std::string_view expected;
  };
  const Case cases[] = {
      {{}, "unknown"},
      {{EndReason::Watchdog, EndReason::ClientStop}, "watchdog"},
      {{EndReason::ClientStop, EndReason::Watchdog}, "client_stop"},
      {{EndReason::Hevc}, "hevc"},
      {{EndReason::PacketTooLarge, EndReason::VideoEnd}, "packet_too_large"},
      {{EndReason::ConfigurationOverflow}, "configuration_overflow"},
      {{EndReason::VideoQueueStalled, EndReason::Hevc, EndReason::ClientStop}, "video_queue_stalled"},
      {{EndReason::VideoEnd}, "video_end"},
  };
  for (const auto& c : cases) {
    SessionEndReason stop = new_session_end_reason();
    // Reasons are set through the copy and waited for through the original, which shows that both
    // refer to one shared state. For `VideoQueueStalled`, `Hevc`, `ClientStop` each of the three
    // sets gives its own wake-up, while the text stays `video_queue_stalled`.
    SessionEndReason copy = stop;
    for (EndReason r : c.sets) {
      set_end_reason(copy, r);
      // Each set leaves exactly one wake-up, also when the reason was already stored.
      EXPECT_TRUE(notified_by(stop, now()));
      EXPECT_FALSE(notified_by(stop, now()));
    }
    EXPECT_EQ(read_end_reason(stop), c.expected);
    EXPECT_EQ(read_end_reason(copy), c.expected);
  }
}

TEST(SessionEndReason, WakeUpGivenBeforeTheWaitIsKeptAndSeveralCountAsOne) {
  SessionEndReason stop = new_session_end_reason();
  EXPECT_FALSE(notified_by(stop, now())) << "a fresh signal holds no wake-up";
  stop.set(EndReason::ClientStop);
  stop.set(EndReason::Watchdog);
  // The long deadline is not used up, because the wake-up is already stored. The next wait gets
  // none, so the two sets left one wake-up and not two.
  EXPECT_TRUE(notified_by(stop, now() + 30s));
  EXPECT_FALSE(notified_by(stop, now() + 1ms));
}

TEST(SessionEndReason, ASetOnAnotherThreadWakesTheWaitingCoroutine) {
  SessionEndReason stop = new_session_end_reason();
  std::optional<bool> on_its_thread;
  std::thread waiter([&] { on_its_thread = notified_by(stop, now() + 60s); });
  // The set may come before or after the other thread has begun to wait. Both orders must give
  // true, since an early wake-up is kept.
  std::thread([&] { stop.set(EndReason::Watchdog); }).join();
  waiter.join();
  EXPECT_EQ(on_its_thread, true);

  asio::io_context io;
  std::optional<bool> coro_result;
  asio::co_spawn(io, stop.notification().wait_until(now() + 60s), [&](std::exception_ptr, bool r) { coro_result = r; });
  // Runs the coroutine as far as its wait and returns. Only then is the reason set, so this part
  // tests waking a coroutine that is really suspended.
  io.poll();
  EXPECT_FALSE(coro_result.has_value()) << "nothing was given since the last wait";
  std::thread([&] { stop.set(EndReason::ClientStop); }).join();
  io.run();
  EXPECT_EQ(coro_result, true);

  // `run` leaves the context stopped once its work is done; without a restart the next `run` would
  // return at once and the coroutine would never begin.
  io.restart();
  coro_result.reset();
  asio::co_spawn(io, stop.notification().wait_until(now() + 1ms), [&](std::exception_ptr, bool r) { coro_result = r; });
  io.run();
  EXPECT_EQ(coro_result, false);
  // The later `ClientStop` woke the waiter but did not replace the first reason.
  EXPECT_EQ(read_end_reason(stop), "watchdog");
}

TEST(AirPlayState, StopSessionByIdRemovesOnlyTheExactId) {
  const std::string id = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
  struct Case {
    std::string given;
    bool removed;
  };
  const Case cases[] = {
      {id, true},  {"0F8E2C1A-7B3D-4E5F-9A6B-1C2D3E4F5A6B", false}, {id.substr(0, 35), false}, {id + "0", false},
      {"", false},
  };
  // Each case gets its own state and reason, because a removal would leave nothing for the next
  // one to find. Where the id does not match, both the slot and the reason must be unchanged.
  for (const auto& c : cases) {
    AirPlayState state;
    SessionEndReason stop = new_session_end_reason();
    ASSERT_EQ(store_new_session(state, make_session(id, stop)), StoreSessionResult::Stored);
    stop_session_by_id(state, c.given);
    EXPECT_EQ(!state.session->session.has_value(), c.removed) << c.given;
    EXPECT_EQ(read_end_reason(stop), c.removed ? "client_stop" : "unknown") << c.given;
  }
}

TEST(AirPlayState, RemovalKeepsAnEarlierReason) {
  AirPlayState state;
  SessionEndReason stop = new_session_end_reason();
  // A one-letter id is accepted here: storing a session does not check the form of its id, so that
  // has to happen before this call.
  ASSERT_EQ(store_new_session(state, make_session("a", stop)), StoreSessionResult::Stored);
  stop.set(EndReason::Hevc);
  // The stop brings its own reason, `client_stop`, which loses to the one already set.
  stop_session_by_id(state, "a");
  EXPECT_EQ(read_end_reason(stop), "hevc");
}

TEST(AirPlayState, OneSessionAtATime) {
  AirPlayState state;
  ASSERT_EQ(store_new_session(state, make_session("a")), StoreSessionResult::Stored);
  // One handle serves both refused sessions. It must stay at `unknown`, so dropping a refused
  // session may not end it the way dropping a stored one does.
  SessionEndReason second = new_session_end_reason();
  EXPECT_EQ(store_new_session(state, make_session("a", second)), StoreSessionResult::Busy);
  EXPECT_EQ(store_new_session(state, make_session("b", second)), StoreSessionResult::Busy);
  EXPECT_EQ(state.session->session->session_id, "a");
  EXPECT_EQ(read_end_reason(second), "unknown") << "a refused session was never running";
}

TEST(AirPlayState, LastEndReasonIsReportedToItsOwnSessionOnly) {
  AirPlayState state;
  EXPECT_EQ(ended_error_text(state, "a"), "airplay_ended:unknown");

  // The reason is kept together with the id it belongs to, and any other id, even one that differs
  // only in case, still reads `unknown`.
  store_last_end_reason(state, "a", "watchdog");
  EXPECT_EQ(ended_error_text(state, "a"), "airplay_ended:watchdog");
  EXPECT_EQ(ended_error_text(state, "A"), "airplay_ended:unknown");
  EXPECT_EQ(ended_error_text(state, "b"), "airplay_ended:unknown");

  // A new session clears it; an older session's thread that finishes late stores its own,
  // which the new session's reads never see.
  ASSERT_EQ(store_new_session(state, make_session("b")), StoreSessionResult::Stored);
  EXPECT_EQ(ended_error_text(state, "a"), "airplay_ended:unknown");
  store_last_end_reason(state, "a", "client_stop");
  EXPECT_EQ(ended_error_text(state, "b"), "airplay_ended:unknown");
  EXPECT_EQ(ended_error_text(state, "a"), "airplay_ended:client_stop");
}

TEST(AirPlayState, SessionForReadCopiesHandlesOrAnswersTheEnd) {
  AirPlayState state;
  auto missing = session_for_read(state, "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "airplay_ended:unknown");

  ASSERT_EQ(store_new_session(state, make_session("a")), StoreSessionResult::Stored);
  auto found = session_for_read(state, "a");
  ASSERT_TRUE(found.has_value());
  // Equal pointers show that the reader gets the same receiver as the stored session, which it can
  // go on using without holding the slot.
  EXPECT_EQ(found->media_rx, state.session->session->media_rx);
  EXPECT_FALSE(session_for_read(state, "b").has_value());

  stop_session_by_id(state, "a");
  store_last_end_reason(state, "a", "client_stop");
  auto ended = session_for_read(state, "a");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "airplay_ended:client_stop");
}

TEST(AirPlayState, ReleasingTheLastSlotHandleEndsTheStoredSession) {
  SessionEndReason stop = new_session_end_reason();
  // The optional allows the first handle to be destroyed at a chosen point in the test, before the
  // copy.
  std::optional<AirPlayState> state(std::in_place);
  ASSERT_EQ(store_new_session(*state, make_session("a", stop)), StoreSessionResult::Stored);
  AirPlayState thread_copy = *state;
  state.reset();
  EXPECT_EQ(read_end_reason(stop), "unknown") << "a receiver thread still holds the slot";
  // Assigning a fresh state drops the last reference to the old slot. The session stored there
  // ends with `client_stop`, although nobody stopped it by id.
  thread_copy = AirPlayState();
  EXPECT_EQ(read_end_reason(stop), "client_stop");
}

}  // namespace
}  // namespace orbelune::airplay

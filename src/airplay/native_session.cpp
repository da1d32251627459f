/*
 * Keeps the current session in a slot, records why sessions end, and answers reads by session id.
 * Ending a session sets a reason on its SessionEndReason, where the first one stands, and notifies
 * whoever waits there. The text of the last ended session is stored apart from the slot, so a read
 * whose id is no longer in the slot can still be told why. Where both locks are needed, the slot's
 * is taken before the last reason's.
 */
#include "airplay/native_session.hpp"

#include <utility>

namespace orbelune::airplay {

std::string_view end_reason_text(EndReason reason) {
  switch (reason) {
    case EndReason::ClientStop: return "client_stop";
    case EndReason::Watchdog: return "watchdog";
    case EndReason::Hevc: return "hevc";
    case EndReason::PacketTooLarge: return "packet_too_large";
    case EndReason::ConfigurationOverflow: return "configuration_overflow";
    case EndReason::VideoQueueStalled: return "video_queue_stalled";
    case EndReason::VideoEnd: return "video_end";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // about a reason left out above.
  return kUnknownEndReason;
}

struct SessionEndReason::State {
  std::mutex mutex;
  std::optional<EndReason> reason;
  ferrowind::exec::TaskSignal notification;
};

SessionEndReason::SessionEndReason() : state_(std::make_shared<State>()) {}

// True only for the call that set the reason: after Hevc, a later ClientStop returns false and the
// reason stays "hevc".
bool SessionEndReason::set(EndReason reason) const {
  bool first = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reason) {
      state_->reason = reason;
      first = true;
    }
  }
  // Given after the mutex is released, so a woken waiter can read the reason at once, and given
  // for a repeated set too.
  state_->notification.notify();
  return first;
}

std::optional<EndReason> SessionEndReason::reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

std::string_view SessionEndReason::text() const {
  auto r = reason();
  return r ? end_reason_text(*r) : kUnknownEndReason;
}

ferrowind::exec::TaskSignal& SessionEndReason::notification() const { return state_->notification; }

SessionEndReason new_session_end_reason() { return SessionEndReason(); }

bool set_end_reason(const SessionEndReason& stop, EndReason reason) { return stop.set(reason); }

std::string_view read_end_reason(const SessionEndReason& stop) { return stop.text(); }

void LastReadTime::set(SteadyClock::time_point time) {
  std::lock_guard lock(mutex_);
  time_ = time;
}

SteadyClock::time_point LastReadTime::get() const {
  std::lock_guard lock(mutex_);
  return time_;
}

// The reason is set before the handles go, and does not replace one set earlier.
void end_bridge_session(BridgeSession session) {
  session.stop.set(EndReason::ClientStop);
  // The handles go with `session` here.
}

SessionSlot::~SessionSlot() {
  if (session) end_bridge_session(*std::exchange(session, std::nullopt));
}

AirPlayState::AirPlayState()
    : session(std::make_shared<SessionSlot>()), last_end_reason(std::make_shared<LastEndReason>()) {}

void stop_session_by_id(const AirPlayState& state, std::string_view session_id) {
  std::lock_guard lock(state.session->mutex);
  auto& slot = state.session->session;
  // The id must match, so a late stop for an earlier session leaves its successor running. The
  // slot is emptied in the same step.
  if (slot && slot->session_id == session_id) end_bridge_session(*std::exchange(slot, std::nullopt));
}

void stop_current_session(const AirPlayState& state) {
  std::lock_guard lock(state.session->mutex);
  auto& slot = state.session->session;
  if (slot) end_bridge_session(*std::exchange(slot, std::nullopt));
}

void store_last_end_reason(const AirPlayState& state, std::string_view session_id, std::string_view reason) {
  std::lock_guard lock(state.last_end_reason->mutex);
  state.last_end_reason->entry = LastEndReason::Entry{std::string(session_id), reason};
}

namespace {

// The caller may hold the slot's lock (it comes first in the lock order).
std::string ended_text_locked(const LastEndReason& last, std::string_view session_id) {
  std::string_view reason = kUnknownEndReason;
  if (last.entry && last.entry->session_id == session_id) reason = last.entry->reason;
  std::string text = "airplay_ended:";
  text += reason;
  return text;
}

}  // namespace

std::string ended_error_text(const AirPlayState& state, std::string_view session_id) {
  std::lock_guard lock(state.last_end_reason->mutex);
  return ended_text_locked(*state.last_end_reason, session_id);
}

StoreSessionResult store_new_session(const AirPlayState& state, BridgeSession session) {
  std::lock_guard lock(state.session->mutex);
  if (state.session->session) return StoreSessionResult::Busy;
  state.session->session = std::move(session);
  std::lock_guard last_lock(state.last_end_reason->mutex);
  // Cleared under both locks, so session_for_read never pairs the new session with an older
  // reason.
  state.last_end_reason->entry.reset();
  return StoreSessionResult::Stored;
}

std::expected<SessionReadHandles, std::string> session_for_read(const AirPlayState& state,
                                                                std::string_view session_id) {
  std::lock_guard lock(state.session->mutex);
  const auto& slot = state.session->session;
  if (!slot || slot->session_id != session_id) {
    std::lock_guard last_lock(state.last_end_reason->mutex);
    return std::unexpected(ended_text_locked(*state.last_end_reason, session_id));
  }
  // Copies of the handles, so the read goes on without the slot's lock.
  return SessionReadHandles{slot->media_rx, slot->last_read_time};
}

}  // namespace orbelune::airplay

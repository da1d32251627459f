#pragma once

// The one native AirPlay session the program runs at a time, the slot that holds it, and the
// session's end.
//
// Lock order: the slot's mutex first; while holding it, the last end reason's mutex or a
// session's reason mutex may be taken, never the other way round. No lock is held across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "airplay/media_packet_queue.hpp"
#include "exec/task.hpp"

namespace orbelune::airplay {

enum class EndReason : std::uint8_t {
  ClientStop,
  Watchdog,
  Hevc,
  PacketTooLarge,
  ConfigurationOverflow,
  VideoQueueStalled,
  VideoEnd,
};

std::string_view end_reason_text(EndReason reason);
// What is read where no reason is stored.
inline constexpr std::string_view kUnknownEndReason = "unknown";

// A session's end, with the first reason given for it. Copies share both. Every set gives the
// notification, the wake-up of the one party that waits for the session's end (the receiver's
// watchdog); one given while nobody waits is kept for the next wait (several count as one).
class SessionEndReason {
 public:
  // A fresh session: no reason, no stored wake-up.
  SessionEndReason();

  // Stores the reason unless one is stored already, then gives the notification in every case.
  // True when this call stored it: the one that ends the session.
  bool set(EndReason reason) const;
  std::optional<EndReason> reason() const;
  // The stored reason's text, or "unknown".
  std::string_view text() const;
  ferrowind::exec::TaskSignal& notification() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

SessionEndReason new_session_end_reason();
bool set_end_reason(const SessionEndReason& stop, EndReason reason);
std::string_view read_end_reason(const SessionEndReason& stop);

// The instant of the session's start and then of its latest read; the watchdog reads it.
class LastReadTime {
 public:
  explicit LastReadTime(SteadyClock::time_point start) : time_(start) {}
  void set(SteadyClock::time_point time);
  SteadyClock::time_point get() const;

 private:
  mutable std::mutex mutex_;
  SteadyClock::time_point time_;
};

struct BridgeSession {
  std::string session_id;
  SessionEndReason stop;
  std::shared_ptr<SharedMediaReceiver> media_rx;
  std::shared_ptr<LastReadTime> last_read_time;
};

// Ends a record just taken out of the slot: "client_stop" unless another reason came first,
// then the handles go (the queue closes for senders once no read holds its receiving end).
void end_bridge_session(BridgeSession session);

// The slot of the current session. Releasing its last handle with a session still stored ends
// that session as end_bridge_session does.
class SessionSlot {
 public:
  SessionSlot() = default;
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  std::mutex mutex;
  std::optional<BridgeSession> session;
};

// The reason of the session that finished last, with that session's id, so that it is reported
// to reads of that session only and a newer session never shows an older one's reason.
class LastEndReason {
 public:
  std::mutex mutex;
  struct Entry {
    std::string session_id;
    std::string_view reason;
  };
  std::optional<Entry> entry;
};

// The application's managed state. Copies share the slot and the last end reason: a receiver
// thread keeps its own copy and so reaches the state after its record was replaced.
struct AirPlayState {
  AirPlayState();
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<LastEndReason> last_end_reason;
};

// Takes the session out of the slot and ends it, when the slot holds one with exactly this id.
void stop_session_by_id(const AirPlayState& state, std::string_view session_id);
// Takes whatever session the slot holds out of it and ends it.
void stop_current_session(const AirPlayState& state);
// `reason` is a fixed text: an end reason's text or "unknown".
void store_last_end_reason(const AirPlayState& state, std::string_view session_id, std::string_view reason);
// "airplay_ended:" and the last stored reason when it belongs to this session, else "unknown".
std::string ended_error_text(const AirPlayState& state, std::string_view session_id);

enum class StoreSessionResult : std::uint8_t { Stored, Busy };
// Stores a new session when the slot is empty (whatever the stored session's id otherwise) and
// clears the last end reason while still holding the slot.
StoreSessionResult store_new_session(const AirPlayState& state, BridgeSession session);

// What a read works with, copied out under the slot's lock.
struct SessionReadHandles {
  std::shared_ptr<SharedMediaReceiver> media_rx;
  std::shared_ptr<LastReadTime> last_read_time;
};
// The read handles of the session with exactly this id, or its ended_error_text, taken while
// the slot is held.
std::expected<SessionReadHandles, std::string> session_for_read(const AirPlayState& state, std::string_view session_id);

}  // namespace orbelune::airplay

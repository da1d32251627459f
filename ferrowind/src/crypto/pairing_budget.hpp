#pragma once

// What pairing may spend of the receiver's CPU. The SRP, X25519 and Ed25519 steps of
// pair-setup and pair-verify cost up to milliseconds each, and anyone who reaches the control
// port may ask for them as fast as the replies come back. So each connection, and the receiver
// as a whole, is granted a number of such steps a second.
//
// A flood from some peers must not take the receiver's budget from a sender that has just come.
// A sender pairs with at most five steps, pair-setup M1, M3, M5 and pair-verify M1, M3, within a
// fraction of a second: an address's first five steps may take the whole of the receiver's
// budget, its later ones only the first part of it. They are counted by address, so that a peer
// opening connection after connection does not get them again. A step past the budget waits in
// line for its turn; the turns go round the waiting addresses, the one served longest ago first,
// and within an address round its waiting connections, so that a sender's step waits behind at
// most one step of each other address that waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "util/log.hpp"

namespace ferrowind::crypto {

struct PairingBudgetLimits {
  // Steps granted in any one window: on one connection, and over all connections.
  std::size_t per_connection = 5;
  std::size_t receiver = 16;
  // An address's first steps, as many as a sender pairs with.
  std::size_t first_steps = 5;
  // While this many steps were granted in the window, an address past its first steps gets no
  // more; first steps still do, up to `receiver`.
  std::size_t receiver_for_later_steps = 8;
  std::chrono::milliseconds window{1000};
  // How long a busy answer is held back when a step is refused without waiting: a connection
  // that asks again at once is slowed to a few requests a second, each of them cheap.
  std::chrono::milliseconds busy_answer_delay{250};
  // How long a step may wait for its turn before it is answered busy.
  std::chrono::milliseconds turn_wait{3000};
  // The addresses remembered, and for how long after their last step: an address forgotten
  // gets its first steps again.
  std::size_t addresses = 256;
  std::chrono::milliseconds address_memory{60000};
};

class PairingBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // The times of the latest events, at most as many as a limit counts.
  class Window {
   public:
    std::size_t count(TimePoint now, std::chrono::milliseconds window) const;
    void add(TimePoint now, std::size_t keep);
    // When fewer than `limit` of the events kept will lie within the window.
    TimePoint below_at(TimePoint now, std::chrono::milliseconds window, std::size_t limit) const;

   private:
    std::deque<TimePoint> times_;
  };

  // One connection's share, kept in its session; the budget alone reads and writes it, under
  // its lock, since another connection's strand may grant its turn.
  struct Account {
    std::string address;
    Window granted;
  };

  // A step's place in the line; destroying it gives the place up.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // Whether the step's turn has come (counted as spent then).
    bool granted();
    // When the turn may come at the earliest, while it has not.
    TimePoint next_check();

   private:
    friend class PairingBudget;
    Ticket(PairingBudget* budget, std::uint64_t id) : budget_(budget), id_(id) {}
    PairingBudget* budget_;
    std::uint64_t id_;
  };

  explicit PairingBudget(PairingBudgetLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

  // True, and the step counted, when its turn comes at once: nobody waits before it and the
  // connection, its address and the receiver have room for it. A refusal is logged at most
  // once an interval, with the count it stands for.
  bool spend(Account& account);
  // Puts the step in line; it is granted at once when it can be. The account outlives the
  // ticket.
  Ticket ask(Account& account);
  // A step that waited `turn_wait` without a turn, and is answered busy.
  void note_timed_out();
  const PairingBudgetLimits& limits() const { return limits_; }
  TimePoint now() const { return clock_(); }

 private:
  struct AddressRecord {
    std::size_t granted_ever = 0;
    TimePoint last_grant{};
    // The serial of its last turn: the lowest goes first.
    std::uint64_t served = 0;
  };
  struct Waiter {
    std::uint64_t id;
    Account* account;
    bool granted = false;
  };
  AddressRecord& record_of(const std::string& address, TimePoint now);
  bool eligible(const Account& account, TimePoint now);
  void grant(Account& account, TimePoint now);
  // Hands out the turns there is room for, in order.
  void pump(TimePoint now);
  void leave(std::uint64_t id);
  void warn_refused(std::string_view over);

  PairingBudgetLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  Window granted_;
  std::map<std::string, AddressRecord> addresses_;
  std::list<Waiter> waiting_;
  std::uint64_t next_id_ = 0;
  std::uint64_t next_serial_ = 1;
  log::WarnLimiter refusal_warn_;
};

}  // namespace ferrowind::crypto

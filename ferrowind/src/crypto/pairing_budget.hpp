#pragma once

// What pairing may spend of the receiver's CPU. The SRP, X25519 and Ed25519 steps of
// pair-setup and pair-verify cost up to milliseconds each, and anyone who reaches the control
// port may ask for them as fast as the replies come back. So each connection, and the receiver
// as a whole, is granted a number of such steps a second; a step past either is answered busy.
//
// A flood from some connections must not take the receiver's budget from a sender that has
// just come. A sender pairs with at most five steps, pair-setup M1, M3, M5 and pair-verify M1,
// M3, and one that knows the PIN takes them all on one connection within a fraction of a
// second: a connection's first five steps may take the whole of the receiver's budget, its
// later ones only the first part of it, so that connections which go on asking, however fast
// or slowly, leave the rest to the next sender.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/log.hpp"

namespace ferrowind::crypto {

struct PairingBudgetLimits {
  // Steps granted in any one window: on one connection, and over all connections.
  std::size_t per_connection = 5;
  std::size_t receiver = 16;
  // A connection's first steps, as many as a sender pairs with.
  std::size_t first_steps = 5;
  // While this many steps were granted in the window, a connection past its first steps gets
  // no more; first steps still do, up to `receiver`.
  std::size_t receiver_for_later_steps = 8;
  std::chrono::milliseconds window{1000};
  // How long a busy answer is held back: a connection that asks again at once is slowed to a
  // few requests a second, each of them cheap.
  std::chrono::milliseconds busy_answer_delay{250};
};

class PairingBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The times of the latest events, at most as many as a limit counts.
  class Window {
   public:
    std::size_t count(std::chrono::steady_clock::time_point now, std::chrono::milliseconds window) const;
    void add(std::chrono::steady_clock::time_point now, std::size_t keep);

   private:
    std::deque<std::chrono::steady_clock::time_point> times_;
  };

  // One connection's share, kept in its session and used by its task alone.
  struct Account {
    Window granted;
    std::size_t granted_ever = 0;
  };

  explicit PairingBudget(PairingBudgetLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

  // True, and the step counted, when the connection and the receiver have room for it. A
  // refusal is logged at most once an interval, with the count it stands for.
  bool spend(Account& account);
  const PairingBudgetLimits& limits() const { return limits_; }

 private:
  PairingBudgetLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  Window granted_;
  log::WarnLimiter refusal_warn_;
};

}  // namespace ferrowind::crypto

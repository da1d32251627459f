#include "crypto/pairing_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ferrowind::crypto {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  PairingBudget::Clock fn() {
    return [this] { return now; };
  }
};

// How many of `steps` asks, one every `spacing`, the budget grants.
std::size_t granted(PairingBudget& budget, PairingBudget::Account& account, FakeClock& clock, int steps,
                    std::chrono::milliseconds spacing) {
  std::size_t n = 0;
  for (int i = 0; i < steps; ++i) {
    if (budget.spend(account)) ++n;
    clock.now += spacing;
  }
  return n;
}

TEST(PairingBudget, AConnectionIsGrantedItsStepsASecondAndNoMore) {
  FakeClock clock;
  PairingBudget budget({}, clock.fn());
  PairingBudget::Account account;
  // A sender that knows the PIN pairs with five steps at once on one connection.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.spend(account)) << i;
  EXPECT_FALSE(budget.spend(account));
  clock.now += 999ms;
  EXPECT_FALSE(budget.spend(account)) << "the window is a whole second";
  clock.now += 1ms;
  EXPECT_TRUE(budget.spend(account));
  // Asking ten times a second for ten seconds gets five a second.
  clock.now += 1s;
  EXPECT_EQ(granted(budget, account, clock, 100, 100ms), 50u);
}

// Connections that keep asking share only the first part of the receiver's budget; a
// connection that has just come is granted the steps it pairs with, and nobody gets more than
// the receiver's whole budget in a second.
TEST(PairingBudget, AFloodLeavesRoomForASenderThatHasJustCome) {
  FakeClock clock;
  PairingBudget budget({}, clock.fn());
  std::vector<PairingBudget::Account> flood(6);
  // Every flooding connection asks every 50 ms.
  const auto flood_for = [&](std::chrono::milliseconds duration) {
    std::size_t n = 0;
    for (auto end = clock.now + duration; clock.now < end; clock.now += 50ms)
      for (auto& account : flood) n += budget.spend(account) ? 1 : 0;
    return n;
  };
  // Once the flood's connections have taken their first steps.
  flood_for(3s);
  EXPECT_EQ(flood_for(1s), 8u) << "the part of the budget open to connections past their first steps";

  // In the middle of the flood, senders pairing on connections of their own: five steps on one,
  // or three on one and two on the next.
  for (int sender = 0; sender < 2; ++sender) {
    PairingBudget::Account setup;
    PairingBudget::Account verify;
    for (int i = 0; i < 5; ++i) {
      for (auto& account : flood) budget.spend(account);
      EXPECT_TRUE(budget.spend(sender == 0 || i < 3 ? setup : verify)) << "sender " << sender << " step " << i;
      clock.now += 20ms;
    }
    flood_for(1s);
  }

  // New connections without number take no more than the whole budget.
  std::size_t new_granted = 0;
  std::vector<PairingBudget::Account> newcomers(40);
  for (auto& account : newcomers) new_granted += budget.spend(account) ? 1 : 0;
  EXPECT_LE(new_granted, 16u);
  EXPECT_GE(new_granted, 8u);
}

// Past its first steps a connection shares only part of the receiver's budget, however slowly
// it goes on asking.
TEST(PairingBudget, LaterStepsShareOnlyPartOfTheReceiversBudget) {
  FakeClock clock;
  PairingBudget budget({.per_connection = 100, .receiver = 4, .first_steps = 3, .receiver_for_later_steps = 2},
                       clock.fn());
  PairingBudget::Account account;
  EXPECT_EQ(granted(budget, account, clock, 40, 25ms), 3u) << "the first three steps";
  EXPECT_EQ(granted(budget, account, clock, 40, 25ms), 2u) << "the receiver had room for 4";
  clock.now += 5s;
  EXPECT_EQ(granted(budget, account, clock, 2, 400ms), 2u);
  EXPECT_EQ(granted(budget, account, clock, 1, 0ms), 0u);
  PairingBudget::Account newcomer;
  EXPECT_EQ(granted(budget, newcomer, clock, 3, 0ms), 2u) << "up to the whole budget";
}

TEST(PairingBudget, RefusalsAreLoggedOnceAnIntervalWithTheirCount) {
  FakeClock clock;
  PairingBudget budget({}, clock.fn());
  log::ScopedCapture capture(log::Level::Warn);
  PairingBudget::Account account;
  for (int i = 0; i < 5; ++i) budget.spend(account);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget.spend(account));
  clock.now += log::WarnLimiter::kInterval;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.spend(account));
  EXPECT_FALSE(budget.spend(account));
  const auto lines = capture.sink().find("Pairing step refused: CPU budget for pairing spent, answered busy");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "ferrowind::crypto::pairing_budget");
  EXPECT_EQ(lines[0].fields[0].value, "1");
  EXPECT_EQ(lines[1].fields[0].value, "50");
  EXPECT_EQ(lines[1].fields[1].value, "connection");
}

}  // namespace
}  // namespace ferrowind::crypto

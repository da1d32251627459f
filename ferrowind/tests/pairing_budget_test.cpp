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
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.spend(account)) << i;
  EXPECT_FALSE(budget.spend(account));
  clock.now += 999ms;
  EXPECT_FALSE(budget.spend(account)) << "the window is a whole second";
  clock.now += 1ms;
  EXPECT_TRUE(budget.spend(account));
  // Asking ten times a second for ten seconds gets four a second.
  clock.now += 1s;
  EXPECT_EQ(granted(budget, account, clock, 100, 100ms), 40u);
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
  flood_for(1s);
  EXPECT_EQ(flood_for(1s), 8u) << "the part of the budget open to connections that keep asking";

  // In the middle of the flood, senders pairing on connections of their own: three steps at
  // once, then two on a second connection.
  for (int sender = 0; sender < 2; ++sender) {
    PairingBudget::Account setup;
    PairingBudget::Account verify;
    for (int i = 0; i < 3; ++i) {
      for (auto& account : flood) budget.spend(account);
      EXPECT_TRUE(budget.spend(setup)) << "sender " << sender << " step " << i;
      clock.now += 20ms;
    }
    for (int i = 0; i < 2; ++i) {
      for (auto& account : flood) budget.spend(account);
      EXPECT_TRUE(budget.spend(verify)) << "sender " << sender << " verify step " << i;
      clock.now += 20ms;
    }
    flood_for(1s);
  }

  // Quiet connections without number take no more than the whole budget.
  std::size_t quiet_granted = 0;
  std::vector<PairingBudget::Account> quiet(40);
  for (auto& account : quiet) quiet_granted += budget.spend(account) ? 1 : 0;
  EXPECT_LE(quiet_granted, 16u);
  EXPECT_GE(quiet_granted, 8u);
}

// A connection refused for the receiver's sake still counts as asking: waiting for the budget
// to fill while asking does not make it quiet again.
TEST(PairingBudget, RefusedAsksStillCount) {
  FakeClock clock;
  PairingBudget budget({.per_connection = 100, .receiver = 4, .receiver_for_insistent = 2}, clock.fn());
  PairingBudget::Account insistent;
  // Its first three asks are those of a sender that pairs.
  EXPECT_EQ(granted(budget, insistent, clock, 40, 25ms), 3u);
  EXPECT_EQ(granted(budget, insistent, clock, 40, 25ms), 2u) << "the receiver had room for 4";
}

TEST(PairingBudget, RefusalsAreLoggedOnceAnIntervalWithTheirCount) {
  FakeClock clock;
  PairingBudget budget({}, clock.fn());
  log::ScopedCapture capture(log::Level::Warn);
  PairingBudget::Account account;
  for (int i = 0; i < 4; ++i) budget.spend(account);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget.spend(account));
  clock.now += log::WarnLimiter::kInterval;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.spend(account));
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

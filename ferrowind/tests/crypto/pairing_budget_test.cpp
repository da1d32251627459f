#include "crypto/pairing_budget.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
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
  for (auto& account : flood) account.address = "10.0.0.66";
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
    PairingBudget::Account setup{"10.0.0." + std::to_string(sender + 1), {}};
    PairingBudget::Account verify{setup.address, {}};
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
  for (std::size_t i = 0; i < newcomers.size(); ++i) newcomers[i].address = "10.0.1." + std::to_string(i);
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
  PairingBudget::Account newcomer{"10.0.0.2", {}};
  EXPECT_EQ(granted(budget, newcomer, clock, 3, 0ms), 2u) << "up to the whole budget";
}

// The first steps are the address's: connection after connection from one address does not
// get them again, until the address has been quiet for the memory's time.
TEST(PairingBudget, FirstStepsAreCountedByAddress) {
  FakeClock clock;
  PairingBudget budget(
      {.per_connection = 100, .receiver = 4, .first_steps = 3, .receiver_for_later_steps = 2, .address_memory = 10s},
      clock.fn());
  std::size_t n = 0;
  for (int i = 0; i < 80; ++i) {
    PairingBudget::Account fresh{"10.0.0.9", {}};
    n += granted(budget, fresh, clock, 1, 25ms);
  }
  EXPECT_EQ(n, 3u + 2u) << "three first steps, then later steps up to the part of the budget open to them";
  clock.now += 10s;
  PairingBudget::Account after_quiet{"10.0.0.9", {}};
  EXPECT_EQ(granted(budget, after_quiet, clock, 4, 0ms), 3u) << "forgotten: its first steps again";
}

// A step past the budget waits in line. Connections that ask again as soon as they are served
// keep the line full; a sender's steps each wait behind at most one step of every other
// address waiting. With one step a window the order of the turns is plain to see.
TEST(PairingBudget, TurnsGoRoundTheAddressesThatWait) {
  struct Case {
    const char* name;
    std::vector<std::string> flood;
  };
  const Case cases[] = {
      {"four connections of one address", std::vector<std::string>(4, "10.0.0.66")},
      {"eight connections of one address", std::vector<std::string>(8, "10.0.0.66")},
      {"four addresses", {"10.0.0.61", "10.0.0.62", "10.0.0.63", "10.0.0.64"}},
      {"two addresses, three connections each",
       {"10.0.0.61", "10.0.0.61", "10.0.0.61", "10.0.0.62", "10.0.0.62", "10.0.0.62"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PairingBudget budget(
        {.per_connection = 100, .receiver = 1, .first_steps = 0, .receiver_for_later_steps = 1, .window = 100ms},
        clock.fn());
    std::vector<PairingBudget::Account> flood;
    for (const auto& address : c.flood) flood.push_back({address, {}});
    std::vector<std::optional<PairingBudget::Ticket>> tickets;
    for (auto& account : flood) tickets.emplace_back(budget.ask(account));
    std::map<std::string, std::size_t> flood_turns;
    // The flood on its own goes round its connections.
    for (int window = 0; window < 24; ++window, clock.now += 100ms) {
      for (std::size_t i = 0; i < flood.size(); ++i) {
        if (!tickets[i]->granted()) continue;
        ++flood_turns[std::to_string(i)];
        tickets[i].emplace(budget.ask(flood[i]));
      }
    }
    for (const auto& [connection, turns] : flood_turns) EXPECT_GE(turns, 24 / flood.size()) << connection;

    PairingBudget::Account sender{"10.0.0.2", {}};
    std::map<std::string, std::size_t> ahead;
    for (int step = 0; step < 5; ++step) {
      auto ticket = budget.ask(sender);
      ahead.clear();
      bool served = false;
      for (int window = 0; window < 20 && !served; ++window, clock.now += 100ms) {
        std::size_t turns = 0;
        if (ticket.granted()) {
          served = true;
          ++turns;
        }
        for (std::size_t i = 0; i < flood.size(); ++i) {
          if (!tickets[i]->granted()) continue;
          ++turns;
          ++ahead[flood[i].address];
          tickets[i].emplace(budget.ask(flood[i]));
        }
        EXPECT_LE(turns, 1u) << "one step a window";
      }
      EXPECT_TRUE(served) << "step " << step;
      for (const auto& [address, count] : ahead) EXPECT_LE(count, 1u) << address << " before step " << step;
    }
  }
}

// However many ask, and however they come, the receiver grants no more than its budget.
TEST(PairingBudget, WaitingStepsStayWithinTheReceiversBudget) {
  FakeClock clock;
  PairingBudget budget({}, clock.fn());
  std::vector<PairingBudget::Account> flood;
  for (int i = 0; i < 32; ++i) flood.push_back({"10.0.0." + std::to_string(i % 3), {}});
  std::vector<std::optional<PairingBudget::Ticket>> tickets(flood.size());
  std::deque<std::chrono::steady_clock::time_point> grants;
  std::size_t total = 0;
  for (int tick = 0; tick < 1000; ++tick, clock.now += 5ms) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (tickets[i] && tickets[i]->granted()) {
        tickets[i].reset();
        grants.push_back(clock.now);
        ++total;
      }
      if (!tickets[i]) tickets[i].emplace(budget.ask(flood[i]));
    }
    // Grants are seen up to a tick after they were made.
    while (!grants.empty() && clock.now - grants.front() >= 995ms) grants.pop_front();
    EXPECT_LE(grants.size(), 16u);
  }
  // Five seconds: the five first steps of each of the three addresses, then each second the
  // part of the budget open to later steps.
  EXPECT_GE(total, 3 * 5u + 4 * 8u) << "the budget is spent, not left idle";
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

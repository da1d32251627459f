#include "crypto/pairing_budget.hpp"

#include <algorithm>
#include <string_view>

namespace ferrowind::crypto {

namespace {
constexpr std::string_view kLogTarget = "ferrowind::crypto::pairing_budget";
}

std::size_t PairingBudget::Window::count(std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds window) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(times_, [&](std::chrono::steady_clock::time_point t) { return now - t < window; }));
}

void PairingBudget::Window::add(std::chrono::steady_clock::time_point now, std::size_t keep) {
  times_.push_back(now);
  while (times_.size() > keep) times_.pop_front();
}

PairingBudget::PairingBudget(PairingBudgetLimits limits, Clock clock)
    : limits_(limits), clock_(clock), refusal_warn_(clock) {}

bool PairingBudget::spend(Account& account) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  std::string_view over;
  if (account.granted.count(now, limits_.window) >= limits_.per_connection) {
    over = "connection";
  } else {
    const bool first = account.granted_ever < limits_.first_steps;
    const std::size_t open_to = first ? limits_.receiver : limits_.receiver_for_later_steps;
    if (granted_.count(now, limits_.window) >= open_to) over = "receiver";
  }
  if (over.empty()) {
    account.granted.add(now, limits_.per_connection);
    ++account.granted_ever;
    granted_.add(now, limits_.receiver);
    return true;
  }
  if (std::size_t count = 0; refusal_warn_.note(count))
    log::warn(kLogTarget, "Pairing step refused: CPU budget for pairing spent, answered busy", log::kv("refused", count),
              log::kv("budget", over));
  return false;
}

}  // namespace ferrowind::crypto

/*
 * Shares out pairing steps over sliding time windows, one for each connection and one for the
 * receiver, with a record by address that decides how much of the receiver's window is open to it.
 * spend takes a step at once or refuses it, while ask puts it in line and returns a Ticket to be
 * polled. No thread runs here: pump hands out turns when spend, ask or Ticket::granted is called.
 * One mutex covers the windows, the address records, the line and the connections' accounts.
 */
#include "crypto/pairing_budget.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace ferrowind::crypto {

namespace {
constexpr std::string_view kLogTarget = "ferrowind::crypto::pairing_budget";
constexpr std::chrono::milliseconds kMinimumCheck{1};
}  // namespace

std::size_t PairingBudget::Window::count(TimePoint now, std::chrono::milliseconds window) const {
  // An event exactly one window old is out: with 1000 ms, one of 999 ms counts and one of 1000 ms
  // does not. below_at relies on this edge.
  return static_cast<std::size_t>(std::ranges::count_if(times_, [&](TimePoint t) { return now - t < window; }));
}

void PairingBudget::Window::add(TimePoint now, std::size_t keep) {
  times_.push_back(now);
  while (times_.size() > keep) times_.pop_front();
}

// With a limit of 2, a window of 1000 ms and events at 100, 300 and 700 ms, asked at 800 ms, index
// 3 - 2 = 1 decides: at 1300 ms only the event at 700 is left. A limit of 0 answers now, as the
// index would otherwise lie past the end.
PairingBudget::TimePoint PairingBudget::Window::below_at(TimePoint now, std::chrono::milliseconds window,
                                                         std::size_t limit) const {
  if (limit == 0 || count(now, window) < limit || times_.size() < limit) return now;
  // Once the oldest of the newest `limit` leaves the window, fewer than `limit` are in it.
  return times_[times_.size() - limit] + window;
}

PairingBudget::PairingBudget(PairingBudgetLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)), refusal_warn_(clock_) {}

// The reference stays good while other addresses are added, but not once its own entry is erased,
// so room is made before the new entry.
PairingBudget::AddressRecord& PairingBudget::record_of(const std::string& address, TimePoint now) {
  if (const auto found = addresses_.find(address); found != addresses_.end()) return found->second;
  if (addresses_.size() >= limits_.addresses) {
    std::erase_if(addresses_, [&](const auto& entry) {
      return entry.second.granted_ever > 0 && now - entry.second.last_grant >= limits_.address_memory;
    });
  }
  if (addresses_.size() >= limits_.addresses) {
    // Still full: the address longest without a step is forgotten.
    const auto oldest = std::ranges::min_element(addresses_, {}, [](const auto& e) { return e.second.last_grant; });
    addresses_.erase(oldest);
  }
  return addresses_[address];
}

bool PairingBudget::eligible(const Account& account, TimePoint now) {
  if (account.granted.count(now, limits_.window) >= limits_.per_connection) return false;
  AddressRecord& record = record_of(account.address, now);
  // record_of returns a known record whatever its age, so an expired one starts over here.
  if (record.granted_ever > 0 && now - record.last_grant >= limits_.address_memory) record.granted_ever = 0;
  const bool first = record.granted_ever < limits_.first_steps;
  // By default, with 8 steps in the window, an address with 5 steps behind it is refused, while
  // one with 4 is let in until the window holds 16.
  const std::size_t open_to = first ? limits_.receiver : limits_.receiver_for_later_steps;
  return granted_.count(now, limits_.window) < open_to;
}

// Checks nothing itself; both callers ask eligible first, under the same lock and with the same
// time.
void PairingBudget::grant(Account& account, TimePoint now) {
  account.granted.add(now, limits_.per_connection);
  granted_.add(now, limits_.receiver);
  AddressRecord& record = record_of(account.address, now);
  ++record.granted_ever;
  record.last_grant = now;
  // Serials start at 1, so an address not yet served, at 0, goes before those that were.
  record.served = next_serial_++;
}

// One step is granted a round and the choice made anew, since each grant changes the windows and
// the address's place in the order.
void PairingBudget::pump(TimePoint now) {
  for (;;) {
    if (granted_.count(now, limits_.window) >= limits_.receiver) return;
    // The address served longest ago goes first, and within it the connection that has waited
    // longest.
    Waiter* next = nullptr;
    std::uint64_t next_served = 0;
    for (Waiter& waiter : waiting_) {
      if (waiter.granted || !eligible(*waiter.account, now)) continue;
      const std::uint64_t served = record_of(waiter.account->address, now).served;
      if (!next || served < next_served) {
        next = &waiter;
        next_served = served;
      }
    }
    if (!next) return;
    grant(*next->account, now);
    next->granted = true;
  }
}

bool PairingBudget::spend(Account& account) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  pump(now);
  const bool waited_for = std::ranges::any_of(waiting_, [](const Waiter& w) { return !w.granted; });
  // A newcomer is refused while somebody still waits, even if there is room for it.
  if (!waited_for && eligible(account, now)) {
    grant(account, now);
    return true;
  }
  warn_refused(account.granted.count(now, limits_.window) >= limits_.per_connection ? "connection" : "receiver");
  return false;
}

PairingBudget::Ticket PairingBudget::ask(Account& account) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  waiting_.push_back(Waiter{id, &account});
  pump(clock_());
  return Ticket(this, id);
}

// A granted step stays spent when its ticket goes.
void PairingBudget::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [id](const Waiter& w) { return w.id == id; });
}

void PairingBudget::note_timed_out() {
  std::lock_guard lock(mutex_);
  warn_refused("turn_wait");
}

void PairingBudget::warn_refused(std::string_view over) {
  if (std::size_t count = 0; refusal_warn_.note(count))
    log::warn(kLogTarget, "Pairing step refused: CPU budget for pairing spent, answered busy",
              log::kv("refused", count), log::kv("budget", over));
}

PairingBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(other.id_) {}

PairingBudget::Ticket::~Ticket() {
  if (budget_) budget_->leave(id_);
}

bool PairingBudget::Ticket::granted() {
  if (!budget_) return false;
  std::lock_guard lock(budget_->mutex_);
  budget_->pump(budget_->clock_());
  const auto self = std::ranges::find_if(budget_->waiting_, [this](const Waiter& w) { return w.id == id_; });
  return self != budget_->waiting_.end() && self->granted;
}

PairingBudget::TimePoint PairingBudget::Ticket::next_check() {
  if (!budget_) return {};
  PairingBudget& budget = *budget_;
  std::lock_guard lock(budget.mutex_);
  const auto now = budget.clock_();
  const auto self = std::ranges::find_if(budget.waiting_, [this](const Waiter& w) { return w.id == id_; });
  if (self == budget.waiting_.end()) return now;
  const auto& limits = budget.limits_;
  const AddressRecord& record = budget.record_of(self->account->address, now);
  const std::size_t open_to = record.granted_ever < limits.first_steps ? limits.receiver
                                                                       : limits.receiver_for_later_steps;
  // The receiver's window and the connection's own; another's turn may come first, and this
  // one is then looked at again.
  const auto at = std::max(budget.granted_.below_at(now, limits.window, open_to),
                           self->account->granted.below_at(now, limits.window, limits.per_connection));
  // When the windows have room but another address goes first, `at` is now; the extra millisecond
  // keeps a caller that sleeps until then from spinning.
  return std::max(at, now + kMinimumCheck);
}

}  // namespace ferrowind::crypto

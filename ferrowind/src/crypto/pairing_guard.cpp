/*
 * Turns wrong pair-setup proofs into refusals of growing length, and caps the controllers added to
 * the pairing store. record_failed_proof sets a deadline that setup_allowed compares with the
 * clock, so a refusal ends by itself. admit_controller keeps a separate list, in order of
 * admission, under the same mutex.
 */
#include "crypto/pairing_guard.hpp"

#include <algorithm>
#include <optional>

#include "crypto/pairing_store.hpp"
#include "util/log.hpp"

namespace ferrowind::crypto {

namespace {
constexpr std::string_view kLogTarget = "ferrowind::crypto::pairing_guard";
}

PairingGuard::PairingGuard(PairingLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

bool PairingGuard::setup_allowed() {
  std::lock_guard lock(mutex_);
  return clock_() >= blocked_until_;
}

void PairingGuard::record_failed_proof() {
  std::lock_guard lock(mutex_);
  if (++failed_ < limits_.max_failed_proofs) return;
  failed_ = 0;
  auto backoff = limits_.backoff;
  // With the defaults the refusals last 60, 120, 240, 480, 960 and 1920 seconds; the seventh would
  // be 3840 and is cut to 3600.
  for (unsigned i = 0; i < refusals_ && backoff < limits_.max_backoff; ++i) backoff *= 2;
  backoff = std::min(backoff, limits_.max_backoff);
  // Counting stops at the longest refusal, which also bounds the doubling loop.
  if (backoff < limits_.max_backoff) ++refusals_;
  blocked_until_ = clock_() + backoff;
  log::warn(kLogTarget, "Too many wrong pair-setup proofs, refusing pair-setup for a while",
            log::kv("backoff_ms", static_cast<long long>(backoff.count())));
}

void PairingGuard::record_verified_proof() {
  std::lock_guard lock(mutex_);
  failed_ = 0;
  refusals_ = 0;
}

bool PairingGuard::admit_controller(std::string_view identifier, PairingStore& store, bool drop_oldest) {
  if (identifier.size() > limits_.max_identifier_bytes) return false;
  // The store guards itself; asking it outside the guard's lock keeps the two locks apart.
  const bool stored = store.get(identifier).has_value();
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(admitted_, identifier);
    if (it != admitted_.end()) {
      // Pairing again makes it the most recent.
      std::rotate(it, it + 1, admitted_.end());
      return true;
    }
    // Stored, but not admitted through this guard: it takes no slot in the list and so is not one
    // that drop_oldest can remove.
    if (stored) return true;
    if (admitted_.size() >= limits_.max_controllers) {
      if (!drop_oldest || admitted_.empty()) return false;
      dropped = std::move(admitted_.front());
      admitted_.erase(admitted_.begin());
    }
    admitted_.emplace_back(identifier);
  }
  if (dropped) {
    store.remove(*dropped);
    log::info(kLogTarget, "Controller limit reached, oldest controller removed",
              log::kv("client_id", log::peer(*dropped)));
  }
  return true;
}

}  // namespace ferrowind::crypto

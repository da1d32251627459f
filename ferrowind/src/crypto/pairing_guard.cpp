#include "crypto/pairing_guard.hpp"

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
  blocked_until_ = clock_() + limits_.backoff;
  log::warn(kLogTarget, "Too many wrong pair-setup proofs, refusing pair-setup for a while",
            log::kv("backoff_ms", static_cast<long long>(limits_.backoff.count())));
}

void PairingGuard::record_verified_proof() {
  std::lock_guard lock(mutex_);
  failed_ = 0;
}

bool PairingGuard::admit_controller(std::string_view identifier, PairingStore& store) {
  if (identifier.size() > limits_.max_identifier_bytes) return false;
  // The store guards itself; asking it first keeps the two locks apart.
  const bool stored = store.get(identifier).has_value();
  std::lock_guard lock(mutex_);
  if (stored || admitted_.contains(identifier)) return true;
  if (admitted_.size() >= limits_.max_controllers) return false;
  admitted_.emplace(identifier);
  return true;
}

}  // namespace ferrowind::crypto

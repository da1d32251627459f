#pragma once

// Server-wide limits on pairing: a PIN or setup code of four digits would otherwise fall to
// online guessing in seconds, and every pair-setup with a new identifier would grow the
// pairing store. One guard is shared by all connections of a server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace ferrowind::crypto {

class PairingStore;

struct PairingLimits {
  // Wrong SRP proofs, over all connections, before pair-setup is refused for a while.
  unsigned max_failed_proofs = 5;
  std::chrono::milliseconds backoff = std::chrono::seconds(60);
  // Distinct controllers this server adds to the pairing store, and the length of their
  // identifiers (HomeKit identifiers are 36-character UUIDs).
  std::size_t max_controllers = 16;
  std::size_t max_identifier_bytes = 64;
};

class PairingGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PairingGuard(PairingLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

  // False while the back-off after too many wrong proofs runs.
  bool setup_allowed();
  // A wrong proof counts towards the limit; reaching it starts the back-off.
  void record_failed_proof();
  // A matching proof forgives the earlier failures.
  void record_verified_proof();

  // Whether M5 may store this controller: identifiers over the length cap are refused; an
  // identifier already stored or admitted may always replace its key; a new one only while
  // fewer than the cap have been admitted. Admits it when true.
  bool admit_controller(std::string_view identifier, PairingStore& store);

 private:
  PairingLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  unsigned failed_ = 0;
  std::chrono::steady_clock::time_point blocked_until_{};
  std::set<std::string, std::less<>> admitted_;
};

}  // namespace ferrowind::crypto

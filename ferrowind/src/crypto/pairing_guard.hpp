#pragma once

// Server-wide limits on pairing: a PIN of four digits would otherwise fall to online
// guessing in about a day, and every pair-setup with a new identifier would grow the
// pairing store. One guard is shared by all connections of a server. Only pair-setup
// against a configured PIN is counted and refused: without one the password is the public
// setup code, so a lock would shut out every sender and protect nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::crypto {

class PairingStore;

struct PairingLimits {
  // Wrong SRP proofs, over all connections, before pair-setup is refused for a while.
  unsigned max_failed_proofs = 5;
  // The first refusal; each further round of wrong proofs doubles it, up to the longest.
  std::chrono::milliseconds backoff = std::chrono::seconds(60);
  std::chrono::milliseconds max_backoff = std::chrono::hours(1);
  // Distinct controllers this server adds to the pairing store, and the length of their
  // identifiers (HomeKit identifiers are 36-character UUIDs).
  std::size_t max_controllers = 16;
  std::size_t max_identifier_bytes = 64;
};

class PairingGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PairingGuard(PairingLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

  // False while a refusal after too many wrong proofs runs.
  bool setup_allowed();
  // A wrong proof counts towards the limit; reaching it starts a refusal twice as long as
  // the one before.
  void record_failed_proof();
  // A matching proof forgives the earlier failures and brings the refusal back to its first
  // length.
  void record_verified_proof();

  // Whether M5 may store this controller: identifiers over the length cap are refused; an
  // identifier already stored or admitted may always replace its key; a new one while
  // fewer than the cap have been admitted. When the cap is reached, drop_oldest removes the
  // controller admitted longest ago from the store to make room, otherwise the new one is
  // refused. Admits it when true.
  bool admit_controller(std::string_view identifier, PairingStore& store, bool drop_oldest);

 private:
  PairingLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  unsigned failed_ = 0;
  unsigned refusals_ = 0;  // since the last matching proof
  std::chrono::steady_clock::time_point blocked_until_{};
  std::vector<std::string> admitted_;  // oldest first
};

}  // namespace ferrowind::crypto

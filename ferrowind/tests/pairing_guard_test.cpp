#include "crypto/pairing_guard.hpp"

#include <gtest/gtest.h>

#include "crypto/pairing_store.hpp"

namespace ferrowind::crypto {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  PairingGuard::Clock fn() {
    return [this] { return now; };
  }
};

TEST(PairingGuard, BacksOffAfterTooManyWrongProofs) {
  FakeClock clock;
  PairingGuard guard({.max_failed_proofs = 3, .backoff = 10s}, clock.fn());
  for (int i = 0; i < 2; ++i) guard.record_failed_proof();
  EXPECT_TRUE(guard.setup_allowed());
  guard.record_failed_proof();
  EXPECT_FALSE(guard.setup_allowed());
  clock.now += 9s;
  EXPECT_FALSE(guard.setup_allowed());
  clock.now += 1s;
  EXPECT_TRUE(guard.setup_allowed());
  // The count starts afresh after a back-off, and a matching proof forgives earlier misses.
  guard.record_failed_proof();
  guard.record_failed_proof();
  guard.record_verified_proof();
  guard.record_failed_proof();
  guard.record_failed_proof();
  EXPECT_TRUE(guard.setup_allowed());
}

TEST(PairingGuard, CapsControllers) {
  MemoryPairingStore store;
  store.insert("known", ControllerKey{});
  PairingGuard guard({.max_controllers = 2, .max_identifier_bytes = 8});
  EXPECT_TRUE(guard.admit_controller("a", store));
  EXPECT_TRUE(guard.admit_controller("b", store));
  EXPECT_FALSE(guard.admit_controller("c", store));
  // Re-pairing a controller replaces its key and is always allowed.
  EXPECT_TRUE(guard.admit_controller("a", store));
  EXPECT_TRUE(guard.admit_controller("known", store));
  EXPECT_FALSE(guard.admit_controller("123456789", store));
  EXPECT_FALSE(guard.admit_controller("12345678", store));  // short enough, but new and over the cap
}

}  // namespace
}  // namespace ferrowind::crypto

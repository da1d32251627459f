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

// Each full round of wrong proofs refuses twice as long as the one before, up to the
// longest; a matching proof brings it back to the first length.
TEST(PairingGuard, RefusalsDoubleUpToTheLongest) {
  FakeClock clock;
  PairingGuard guard({.max_failed_proofs = 2, .backoff = 10s, .max_backoff = 50s}, clock.fn());
  const auto refusal = [&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(guard.setup_allowed());
      guard.record_failed_proof();
    }
    std::chrono::seconds refused{0};
    for (int i = 0; i < 1000 && !guard.setup_allowed(); ++i) {
      clock.now += 1s;
      refused += 1s;
    }
    return refused.count();
  };
  const long long expected[] = {10, 20, 40, 50, 50};
  for (long long e : expected) EXPECT_EQ(refusal(), e);
  guard.record_verified_proof();
  EXPECT_EQ(refusal(), 10);
  EXPECT_EQ(refusal(), 20);
}

TEST(PairingGuard, CapsControllers) {
  for (bool drop_oldest : {false, true}) {
    SCOPED_TRACE(drop_oldest ? "oldest makes room" : "cap refuses");
    MemoryPairingStore store;
    store.insert("known", ControllerKey{});
    PairingGuard guard({.max_controllers = 2, .max_identifier_bytes = 8});
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(guard.admit_controller(id, store, drop_oldest));
      store.insert(id, ControllerKey{});
    }
    // Re-pairing a controller replaces its key and is always allowed; it is then the newest.
    EXPECT_TRUE(guard.admit_controller("a", store, drop_oldest));
    EXPECT_TRUE(guard.admit_controller("known", store, drop_oldest));
    EXPECT_FALSE(guard.admit_controller("123456789", store, drop_oldest));
    // Short enough, but new and over the cap.
    EXPECT_EQ(guard.admit_controller("12345678", store, drop_oldest), drop_oldest);
    EXPECT_EQ(store.get("b").has_value(), !drop_oldest);
    EXPECT_TRUE(store.get("a").has_value());
    EXPECT_TRUE(store.get("known").has_value());  // never admitted here, so never dropped
    if (drop_oldest) {
      store.insert("12345678", ControllerKey{});
      EXPECT_TRUE(guard.admit_controller("c", store, true));
      EXPECT_FALSE(store.get("a").has_value());
      EXPECT_TRUE(store.get("12345678").has_value());
    }
  }
}

}  // namespace
}  // namespace ferrowind::crypto

/*
 * Exercises the in-memory pairing store through its public calls: inserts, lookups, removals, the
 * identity key and use from several threads at once. Each test builds its own store, so no pairing
 * carries over from one to the next.
 */
#include "crypto/pairing_store.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ferrowind::crypto {
namespace {

ControllerKey key(std::uint8_t fill) {
  ControllerKey k;
  k.fill(fill);
  return k;
}

TEST(MemoryPairingStore, InsertReplaceRemove) {
  MemoryPairingStore store;
  EXPECT_FALSE(store.has_pairings());
  store.insert("controller-A", key(1));
  store.insert("controller-A", key(2));
  EXPECT_EQ(store.get("controller-A"), key(2));
  EXPECT_EQ(store.size(), 1u);
  // Identifiers are compared byte for byte.
  EXPECT_FALSE(store.get("CONTROLLER-A"));
  // Removing an absent identifier must leave the stored pairing alone, which the next check
  // confirms.
  store.remove("not-stored");
  EXPECT_TRUE(store.has_pairings());
  store.remove("controller-A");
  EXPECT_FALSE(store.has_pairings());
  EXPECT_FALSE(store.get("controller-A"));
}

TEST(MemoryPairingStore, KeepsNoIdentity) {
  MemoryPairingStore store;
  EXPECT_FALSE(store.load_identity_key());
  store.save_identity_key(key(7));
  EXPECT_FALSE(store.load_identity_key());
}

TEST(MemoryPairingStore, ConcurrentCallers) {
  MemoryPairingStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        auto id = "c" + std::to_string(t) + "-" + std::to_string(i);
        store.insert(id, key(static_cast<std::uint8_t>(i)));
        EXPECT_EQ(store.get(id), key(static_cast<std::uint8_t>(i)));
        if (i % 2) store.remove(id);
      }
    });
  for (auto& th : threads) th.join();
  // Joining first makes the count final. Each of the 4 threads stores 200 distinct identifiers and
  // removes the 100 with odd i, so 4 * 100 = 400 remain.
  EXPECT_EQ(store.size(), 400u);
}

}  // namespace
}  // namespace ferrowind::crypto

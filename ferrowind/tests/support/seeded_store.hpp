/*
 * Supplies a pairing store whose identity is set at construction instead of being loaded. Pairings
 * pass straight through to an in-memory store, while the identity seed is held apart from them and
 * handed back at every load.
 */
#pragma once

// A pairing store with a fixed identity seed, so that a server's advertised key is known in
// advance (RFC 8032 test 1 by default).

#include <array>

#include "crypto/pairing_store.hpp"
#include "util/text.hpp"

namespace ferrowind::testing {

inline constexpr std::string_view kRfc8032Test1Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRfc8032Test1Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class SeededStore final : public crypto::PairingStore {
 public:
  explicit SeededStore(std::string_view seed_hex = kRfc8032Test1Seed) {
    // The text must be valid hex, since the result is dereferenced unchecked, and must decode to
    // no more bytes than the seed holds.
    const auto bytes = *util::hex_decode(seed_hex);
    std::copy(bytes.begin(), bytes.end(), seed_.begin());
  }
  std::optional<crypto::ControllerKey> get(std::string_view id) override { return keys_.get(id); }
  void insert(std::string_view id, const crypto::ControllerKey& key) override { keys_.insert(id, key); }
  void remove(std::string_view id) override { keys_.remove(id); }
  bool has_pairings() override { return keys_.has_pairings(); }
  std::optional<crypto::IdentitySeed> load_identity_key() override { return seed_; }
  // Discards the given seed, so a later load still returns the one from the constructor.
  void save_identity_key(const crypto::IdentitySeed&) override {}

 private:
  crypto::IdentitySeed seed_{};
  crypto::MemoryPairingStore keys_;
};

}  // namespace ferrowind::testing

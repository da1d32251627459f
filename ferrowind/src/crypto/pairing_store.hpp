#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferrowind::crypto {

using ControllerKey = std::array<std::uint8_t, 32>;
using IdentitySeed = std::array<std::uint8_t, 32>;

// Controller long-term keys and the receiver's identity seed. Called from any connection
// task at once; an implementation answers within the call and raises nothing.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  virtual std::optional<ControllerKey> get(std::string_view controller_id) = 0;
  virtual void insert(std::string_view controller_id, const ControllerKey& key) = 0;
  virtual void remove(std::string_view controller_id) = 0;
  virtual bool has_pairings() = 0;
  virtual std::optional<IdentitySeed> load_identity_key() = 0;
  virtual void save_identity_key(const IdentitySeed& seed) = 0;
};

// Keeps controller keys for the life of the server and no identity key, so every server
// start is a new receiver identity.
class MemoryPairingStore final : public PairingStore {
 public:
  std::optional<ControllerKey> get(std::string_view controller_id) override;
  void insert(std::string_view controller_id, const ControllerKey& key) override;
  void remove(std::string_view controller_id) override;
  bool has_pairings() override;
  std::optional<IdentitySeed> load_identity_key() override { return std::nullopt; }
  void save_identity_key(const IdentitySeed&) override {}
  std::size_t size();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, ControllerKey, Hash, std::equal_to<>> keys_;
};

}  // namespace ferrowind::crypto

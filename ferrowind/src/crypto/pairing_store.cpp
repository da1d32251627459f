/*
 * Guards one hash map of controller keys with a single mutex, held for the whole of each method,
 * so calls from several threads are served one after another.
 */
#include "crypto/pairing_store.hpp"

namespace ferrowind::crypto {

std::optional<ControllerKey> MemoryPairingStore::get(std::string_view controller_id) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(controller_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void MemoryPairingStore::insert(std::string_view controller_id, const ControllerKey& key) {
  std::lock_guard lock(mutex_);
  // Pairing again under a known id replaces its key; a plain insert would keep the old one.
  keys_.insert_or_assign(std::string(controller_id), key);
}

void MemoryPairingStore::remove(std::string_view controller_id) {
  std::lock_guard lock(mutex_);
  if (auto it = keys_.find(controller_id); it != keys_.end()) keys_.erase(it);
}

bool MemoryPairingStore::has_pairings() {
  std::lock_guard lock(mutex_);
  return !keys_.empty();
}

std::size_t MemoryPairingStore::size() {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace ferrowind::crypto

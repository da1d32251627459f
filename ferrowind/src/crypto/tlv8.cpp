/*
 * Converts between TLV8 bytes and a list of whole values. tlv_parse joins fragments and tlv_encode
 * splits them again, so code that uses find or tlv_add never deals with the 255-byte limit.
 */
#include "crypto/tlv8.hpp"

#include <algorithm>

namespace ferrowind::crypto {

const TlvItem* Tlv8::find(std::uint8_t type) const {
  auto it = std::find_if(items.begin(), items.end(), [type](const TlvItem& i) { return i.type == type; });
  return it == items.end() ? nullptr : &*it;
}

const TlvItem* Tlv8::find(TlvType type) const { return find(static_cast<std::uint8_t>(type)); }

void tlv_add(Tlv8& list, TlvType type, std::span<const std::uint8_t> value) {
  list.items.push_back({static_cast<std::uint8_t>(type), {value.begin(), value.end()}});
}

void tlv_add(Tlv8& list, TlvType type, std::uint8_t byte) {
  list.items.push_back({static_cast<std::uint8_t>(type), {byte}});
}

std::optional<Tlv8> tlv_parse(std::span<const std::uint8_t> bytes) {
  Tlv8 list;
  std::size_t p = 0;
  while (p < bytes.size()) {
    if (p + 1 >= bytes.size()) return std::nullopt;
    const std::size_t len = bytes[p + 1];
    // Two bytes are known to remain here, so the subtraction cannot wrap below zero.
    if (bytes.size() - p - 2 < len) return std::nullopt;
    const std::uint8_t type = bytes[p];
    const auto value = bytes.subspan(p + 2, len);
    // A fragment continues the item before it only while that item has filled whole
    // 255-byte fragments so far.
    if (!list.items.empty() && list.items.back().type == type && !list.items.back().value.empty() &&
        list.items.back().value.size() % 255 == 0) {
      // A 300-byte value arrives as 255 and 45 bytes. The first leaves the item at 255, so the
      // second joins it; at 300 the item is closed, and another fragment of that type starts a new
      // one.
      auto& joined = list.items.back().value;
      joined.insert(joined.end(), value.begin(), value.end());
    } else {
      list.items.push_back({type, {value.begin(), value.end()}});
    }
    p += 2 + len;
  }
  return list;
}

std::vector<std::uint8_t> tlv_encode(const Tlv8& list) {
  std::vector<std::uint8_t> out;
  for (const auto& item : list.items) {
    // The loop below would write nothing for an empty value, yet the item must still appear as its
    // type and a zero length.
    if (item.value.empty()) {
      out.push_back(item.type);
      out.push_back(0);
      continue;
    }
    for (std::size_t at = 0; at < item.value.size(); at += 255) {
      const std::size_t k = std::min<std::size_t>(255, item.value.size() - at);
      out.push_back(item.type);
      out.push_back(static_cast<std::uint8_t>(k));
      out.insert(out.end(), item.value.begin() + static_cast<long>(at), item.value.begin() + static_cast<long>(at + k));
    }
  }
  return out;
}

std::vector<std::uint8_t> build_error_tlv(std::uint8_t state, std::uint8_t error) {
  Tlv8 list;
  tlv_add(list, TlvType::State, state);
  tlv_add(list, TlvType::Error, error);
  return tlv_encode(list);
}

}  // namespace ferrowind::crypto

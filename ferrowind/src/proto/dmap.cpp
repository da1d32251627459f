/*
 * Walks the items of a DMAP body and stores the known ones in a TrackMetadata. An item is a
 * four-byte tag, a big-endian 32-bit length and that many bytes of value; text goes through
 * utf8_text and numbers through fixed, while an unknown tag is logged and passed over.
 */
#include "proto/dmap.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "util/big_endian.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::proto::dmap {

namespace {

constexpr std::string_view kTarget = "ferrowind::proto::dmap";

std::optional<std::string> utf8_text(std::span<const std::uint8_t> value) {
  std::string text(value.begin(), value.end());
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A number item holds exactly its type's bytes.
template <class T>
std::optional<T> fixed(std::span<const std::uint8_t> value) {
  util::BigEndianReader r(value);
  const auto v = static_cast<T>(r.uint(sizeof(T)));
  // For a 16-bit field, 00 07 gives 7; a single byte fails the read, and four bytes leave two
  // over, so both give nothing.
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return v;
}

}  // namespace

TrackMetadata parse_dmap_metadata(std::span<const std::uint8_t> body) {
  TrackMetadata meta;
  // The outer container's tag and length are skipped unread.
  util::BigEndianReader items(body, 8);
  for (;;) {
    const auto tag_bytes = items.bytes(4);
    const std::uint32_t len = items.u32();
    const auto value = items.bytes(len);
    // One check covers the three reads above: it ends the loop at the end of the body as well as
    // inside a truncated item.
    if (!items.ok()) break;
    const auto tag = std::string_view(reinterpret_cast<const char*>(tag_bytes.data()), tag_bytes.size());
    if (tag == "minm") {
      // A malformed value leaves its field empty and the walk goes on; a repeated tag replaces
      // what the earlier one stored.
      meta.title = utf8_text(value);
    } else if (tag == "asar") {
      meta.artist = utf8_text(value);
    } else if (tag == "asal") {
      meta.album = utf8_text(value);
    } else if (tag == "asgn") {
      meta.genre = utf8_text(value);
    } else if (tag == "astm") {
      meta.duration_ms = fixed<std::uint32_t>(value);
    } else if (tag == "astn") {
      meta.track_number = fixed<std::uint16_t>(value);
    } else if (tag == "asdn") {
      meta.disc_number = fixed<std::uint16_t>(value);
    } else {
      log::trace(kTarget, "DMAP: unknown tag", log::kv("tag", util::utf8_lossy(tag)), log::kv("len", len));
    }
  }
  log::debug(kTarget, "Track metadata parsed", log::kv("meta", log::peer(meta)));
  return meta;
}

}  // namespace ferrowind::proto::dmap

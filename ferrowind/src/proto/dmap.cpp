#include "proto/dmap.hpp"

#include <optional>
#include <string>
#include <string_view>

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

std::uint32_t be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

template <class T>
std::optional<T> fixed(std::span<const std::uint8_t> value) {
  if (value.size() != sizeof(T)) return std::nullopt;
  return static_cast<T>(be(value));
}

}  // namespace

TrackMetadata parse_dmap_metadata(std::span<const std::uint8_t> body) {
  TrackMetadata meta;
  // The outer container's tag and length are skipped unread.
  std::size_t pos = 8;
  while (pos <= body.size() && body.size() - pos >= 8) {
    const auto tag = std::string_view(reinterpret_cast<const char*>(body.data() + pos), 4);
    const std::uint32_t len = be(body.subspan(pos + 4, 4));
    if (len > body.size() - pos - 8) break;
    const auto value = body.subspan(pos + 8, len);
    if (tag == "minm") {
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
    pos += 8 + static_cast<std::size_t>(len);
  }
  log::debug(kTarget, "Track metadata parsed", log::kv("meta", log::peer(meta)));
  return meta;
}

}  // namespace ferrowind::proto::dmap

/*
 * Judges addresses and names by their text alone. is_own_page and asset_request_path match
 * kAssetOrigin case-sensitively, while media_origin_granted compares the lower-cased results of
 * origin_of on both sides.
 */
#include "platform/page_origin.hpp"

#include <cctype>

#include "platform/platform.hpp"

namespace orbelune::platform {

namespace {
constexpr std::size_t kEventNameLimit = 256;
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto rest = uri.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  std::string origin(uri.substr(0, scheme_end + 3 + (end == std::string_view::npos ? rest.size() : end)));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool is_own_page(std::string_view uri) {
  return uri.size() > kAssetOrigin.size() && uri.starts_with(kAssetOrigin) && uri[kAssetOrigin.size()] == '/';
}

bool asset_request_path(std::string_view uri, std::string& path) {
  if (!uri.starts_with(kAssetOrigin)) return false;
  auto rest = uri.substr(kAssetOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return false;
  path.assign(rest);
  // A rest of "?a=b" becomes "/?a=b", and an empty one becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return true;
}

bool media_origin_granted(const std::vector<std::string>& origins, std::string_view uri) {
  const std::string origin = origin_of(uri);
  // Without this, an address with no origin would match a granted entry that has none either.
  if (origin.empty()) return false;
  for (const auto& o : origins)
    if (origin_of(o) == origin) return true;
  return false;
}

bool media_permission_name(std::string_view name) { return name == "microphone" || name == "camera"; }

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kEventNameLimit) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace orbelune::platform

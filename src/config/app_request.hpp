#pragma once

// Answers a request on the application's page scheme from the embedded asset table.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"
#include "config/asset_table.hpp"

namespace orbelune::config {

struct AppResponse {
  std::string path;          // the table key that was served, e.g. "/index.html"
  std::string content_type;  // for the "Content-Type" header
  std::vector<std::uint8_t> body;
  // The "Content-Security-Policy" header: set for HTML pages when a policy is configured.
  std::optional<std::string> content_security_policy;
};

struct ServeError {
  std::string text;
};

// Fresh nonces for a served page; none when the system's random source fails.
using NonceSource = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_nonce();

// `request` is the request's address: a full "orbelune://localhost/..." URL or just its path,
// with or without query and fragment. Fails only when even "/index.html" cannot be served.
std::expected<AppResponse, ServeError> serve_app_request(const AssetTable& assets, std::string_view policy,
                                                         std::string_view request,
                                                         const NonceSource& nonce = system_nonce);
std::expected<AppResponse, ServeError> serve_app_request(const AppContext& context, std::string_view request);

// The table key a request maps to before any fallback: "/index.html" for an empty path.
std::string asset_key_of_request(std::string_view request);

// The "Content-Type" of a file by its extension.
std::string_view content_type_of(std::string_view path);

// The policy with a page's nonces and hash sources added, as served.
std::string page_policy(std::string_view policy, const std::vector<std::uint64_t>& script_nonces,
                        const std::vector<std::uint64_t>& style_nonces, std::span<const HashSource> page_hashes,
                        std::span<const HashSource> common_hashes);

}  // namespace orbelune::config

/*
 * Adapts serve_app_request to the platform's handler type, turning its result into headers and a
 * body, and its error into a plain-text answer.
 */
#include "config/asset_handler.hpp"

#include <utility>

#include "config/app_request.hpp"

namespace orbelune::config {

platform::AssetHandler make_asset_handler(AssetTable assets, std::string policy) {
  // The captured table holds spans, so copying it copies no asset bytes; the arrays behind it must
  // outlive the handler.
  return [assets, policy = std::move(policy)](std::string_view path) {
    platform::AssetResponse out;
    auto response = serve_app_request(assets, policy, path);
    if (!response) {
      out.status = 404;
      out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      out.body.assign(response.error().text.begin(), response.error().text.end());
      return out;
    }
    out.headers.emplace_back("Content-Type", std::move(response->content_type));
    if (response->content_security_policy) {
      out.headers.emplace_back("Content-Security-Policy", std::move(*response->content_security_policy));
    }
    out.body = std::move(response->body);
    return out;
  };
}

}  // namespace orbelune::config

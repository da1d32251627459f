#pragma once

// The platform's hook for the asset scheme, answered from the embedded table.

#include <string>

#include "config/asset_table.hpp"
#include "platform/platform.hpp"

namespace orbelune::config {

// Each request goes through serve_app_request; a request that cannot be served at all gets a
// 404 answer with the reason as plain text.
platform::AssetHandler make_asset_handler(AssetTable assets, std::string policy);

}  // namespace orbelune::config

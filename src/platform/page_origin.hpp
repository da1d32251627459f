#pragma once

// How the platform tells its own pages and their requests from anything else.

#include <string>
#include <string_view>
#include <vector>

namespace orbelune::platform {

// The origin (scheme, host and port) of an absolute address, lower-cased; empty when the text
// has no "scheme://" form.
std::string origin_of(std::string_view uri);

// A page served from the application's own assets ("orbelune://localhost/...").
bool is_own_page(std::string_view uri);

// The path and query of an asset request on the application's origin ("/index.html?a=b"), or
// nothing for any other address (another host, another scheme).
bool asset_request_path(std::string_view uri, std::string& path);

// Whether the origin of the address (a page, or an origin's own text) is one of the granted
// origins.
bool media_origin_granted(const std::vector<std::string>& origins, std::string_view uri);

// The Permissions API's names of the microphone and the camera.
bool media_permission_name(std::string_view name);

// Event names: letters, digits, "-", "/", ":" and "_", at most 256 bytes.
bool valid_event_name(std::string_view name);

}  // namespace orbelune::platform

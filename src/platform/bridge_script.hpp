#pragma once

// The script put into every top-frame page of the application's origin at document start: it
// gives the page window.__ORBELUNE__ (invoke, event.emit, event.listen), moves the window by
// its drag regions and, with the shell plugin, opens "_blank" links in the system's default
// handler.

#include <string>
#include <string_view>

namespace orbelune::platform {

// The name of the page function through which native code delivers events.
inline constexpr std::string_view kEventDispatcher = "__ORBELUNE_DISPATCH__";
// The attribute that marks the elements by which a page's window is dragged.
inline constexpr std::string_view kDragRegionAttribute = "data-orbelune-drag-region";
// The request header that carries the per-run key.
inline constexpr std::string_view kKeyHeader = "X-Orbelune-Key";

std::string bridge_script(std::string_view key, bool shell_links, bool devtools = false);

}  // namespace orbelune::platform

#pragma once

// The annotation overlay: a frameless, transparent, always-on-top window over one whole monitor
// in which the web client draws on top of what the monitor shows. The native side lists the
// monitors, builds the overlay with the owner in its page address, shows it when its page is
// ready and removes it; the window's label and its page's query are the only state.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotation/annotation_commands.hpp"
#include "platform/platform.hpp"

namespace orbelune::annotation {

inline constexpr std::string_view kMonitorUnavailable = "Monitor unavailable";
// Without a compositing manager a transparent window is drawn opaque: the overlay would hide
// the whole monitor.
inline constexpr std::string_view kNoCompositing =
    "The annotation overlay needs a compositing desktop: without one it would cover the monitor";

// "index.html?annotation=" followed by the owner, as it is: the owner's form needs no escaping.
std::string annotation_url(std::string_view owner);

// The query's pairs of an address, form-decoded (percent escapes, plus as space), in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url);

// Everything the overlay is built from.
platform::WindowAttributes overlay_attributes(std::string_view owner);

// The four commands' bodies; the dispatcher has checked the caller (and the owner's form).
class AnnotationWindow final : public AnnotationCommands {
 public:
  platform::CommandAnswer annotation_monitors(const platform::AppHandle& app, const std::string& caller) override;
  asio::awaitable<platform::CommandAnswer> open_annotation(platform::AppHandle app, std::string caller,
                                                           std::uint64_t monitor_index, std::string owner) override;
  platform::CommandAnswer show_annotation(const platform::AppHandle& app, const std::string& caller) override;
  platform::CommandAnswer close_annotation(const platform::AppHandle& app, const std::string& caller,
                                           const std::string& owner) override;
};

}  // namespace orbelune::annotation

#pragma once

// What the command dispatcher reaches for the four annotation commands. It lives with the
// overlay, below the dispatcher, so the overlay needs nothing of the dispatcher's.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "platform/platform.hpp"

namespace orbelune::annotation {

// Bodies of the four annotation commands, reached once the caller (and for open_annotation
// the owner) has passed its check.
class AnnotationCommands {
 public:
  virtual ~AnnotationCommands() = default;
  virtual platform::CommandAnswer annotation_monitors(const platform::AppHandle& app, const std::string& caller) = 0;
  virtual asio::awaitable<platform::CommandAnswer> open_annotation(platform::AppHandle app, std::string caller,
                                                                   std::uint64_t monitor_index, std::string owner) = 0;
  virtual platform::CommandAnswer show_annotation(const platform::AppHandle& app, const std::string& caller) = 0;
  virtual platform::CommandAnswer close_annotation(const platform::AppHandle& app, const std::string& caller,
                                                   const std::string& owner) = 0;
};

}  // namespace orbelune::annotation

#include "platform/platform.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace orbelune::platform {

std::string window_not_found_text(std::string_view label) { return fmt::format("window not found: {}", label); }

std::string command_not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

struct Responder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!done.exchange(true) && deliver) deliver(CommandAnswer::error("command dropped without an answer"));
  }
  Deliver deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

bool Responder::answer(CommandAnswer answer) const {
  if (state_->done.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(answer));
  return true;
}

bool Responder::answered() const { return state_->done.load(); }

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool openable_url(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() > prefix.size() && url.starts_with(prefix)) {
      // Control characters never belong in an address handed to another program.
      for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
      return true;
    }
  }
  return false;
}

}  // namespace orbelune::platform

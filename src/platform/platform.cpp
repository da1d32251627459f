/*
 * Holds what does not depend on the backend: events are name-checked before they reach emit_impl,
 * native listeners are kept under listeners_mutex_, Responder copies settle one call through
 * shared state, and two text scans check JSON depth and openable addresses. A backend supplies
 * emit_impl and calls deliver_to_listeners from its own delivery.
 */
#include "platform/platform.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/page_origin.hpp"

namespace orbelune::platform {

std::string window_not_found_text(std::string_view label) { return fmt::format("window not found: {}", label); }

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

Result<void> check_event_name(std::string_view event) {
  if (!valid_event_name(event)) return std::unexpected(fmt::format("invalid event name: {}", event));
  return {};
}

Result<void> Platform::emit(std::string_view event, std::string payload_json, std::optional<std::string> target) {
  return emit_from("", event, std::move(payload_json), std::move(target));
}

Result<void> Platform::emit_from(std::string source_label, std::string_view event, std::string payload_json,
                                 std::optional<std::string> target) {
  if (auto checked = check_event_name(event); !checked) return checked;
  return emit_impl(std::move(source_label), event, std::move(payload_json), std::move(target));
}

ListenerId Platform::listen(std::string event, EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void Platform::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void Platform::deliver_to_listeners(std::string_view source_label, std::string_view event,
                                    std::string_view payload_json, const std::optional<std::string>& target) const {
  if (target) return;
  // Listeners are copied under the lock and called after its release, since one that called listen
  // or unlisten would otherwise lock the mutex twice. A listener removed in between may still be
  // called once.
  std::vector<EventListener> to_call;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) to_call.push_back(entry.second);
  }
  for (const auto& l : to_call) l(source_label, payload_json);
}

struct Responder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Runs when the last Responder copy goes; the exchange leaves an answered call alone.
    if (!done.exchange(true) && deliver) deliver(CommandAnswer::error("command dropped without an answer"));
  }
  Deliver deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

bool Responder::answer(CommandAnswer answer) const {
  // The exchange is atomic, so of two threads answering at once exactly one sees false and
  // delivers.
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
      // The character after a backslash is skipped, so an escaped quote does not end the string.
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
      // With max_depth 1, "[[1]]" fails at the second bracket, where depth becomes 2.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above zero keeps a stray closing bracket from wrapping the unsigned
      // count.
      --depth;
    }
  }
  return true;
}

bool openable_url(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    // The size test refuses a bare prefix such as "mailto:"; prefixes match in lower case only.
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

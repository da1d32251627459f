#pragma once

// An mDNS responder and browser that only record what they are asked, for tests.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/mdns.hpp"

namespace ferrowind::testing {

// Responders lock the mutex for each access, so a test reading while they may still be called has
// to lock it too.
struct FakeMdnsState {
  std::mutex mutex;
  int started = 0;
  int shut_down = 0;
  std::vector<net::ServiceRecord> registered;
  std::vector<std::string> unregistered;
  // Failure knobs: the start, or the registration of the n-th service (0-based).
  std::optional<std::string> fail_start;
  // Compared with the number registered so far: 1 accepts the first service and refuses the
  // second. A refused one isn't recorded, so a retry is refused as well.
  std::optional<std::size_t> fail_register_at;
};

class FakeResponder final : public net::MdnsResponder {
 public:
  explicit FakeResponder(std::shared_ptr<FakeMdnsState> state) : state_(std::move(state)) {}
  std::expected<void, std::string> register_service(const net::ServiceRecord& record) override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_register_at && *state_->fail_register_at == state_->registered.size())
      return std::unexpected(std::string("refused by fake"));
    state_->registered.push_back(record);
    return {};
  }
  void unregister_service(std::string_view full_name) override {
    std::lock_guard lock(state_->mutex);
    state_->unregistered.emplace_back(full_name);
  }
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    ++state_->shut_down;
  }

 private:
  std::shared_ptr<FakeMdnsState> state_;
};

// The returned factory holds its own reference to the state and can be called repeatedly, each
// call yielding a new responder over the same records.
inline net::ResponderFactory fake_responder_factory(std::shared_ptr<FakeMdnsState> state) {
  return [state]() -> std::expected<std::unique_ptr<net::MdnsResponder>, std::string> {
    std::lock_guard lock(state->mutex);
    // A refused start isn't counted in started.
    if (state->fail_start) return std::unexpected(*state->fail_start);
    ++state->started;
    return std::make_unique<FakeResponder>(state);
  };
}

// Yields the services it was given, in order, then times out.
class FakeBrowser final : public net::MdnsBrowser {
 public:
  explicit FakeBrowser(std::deque<net::ResolvedService> services) : services_(std::move(services)) {}
  // The time-out is ignored: an empty queue returns nothing at once, without waiting.
  std::optional<net::ResolvedService> next_resolved(std::chrono::milliseconds) override {
    if (services_.empty()) return std::nullopt;
    auto s = services_.front();
    services_.pop_front();
    return s;
  }

 private:
  std::deque<net::ResolvedService> services_;
};

}  // namespace ferrowind::testing

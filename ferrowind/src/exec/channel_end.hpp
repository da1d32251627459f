#pragma once

// One end of a channel between two sides: it holds the state the two ends share and tells the
// state once when it goes, whether it is destroyed, moved onto or let go of. `Close` says what
// the going does (`Close::release(state)`); an end whose copies are further ends says so with
// `Close::copied(state)`, called for each copy.
//
//   struct Close { static void release(Channel& channel) { channel.close(); } };
//   class Sender { ... exec::ChannelEnd<Channel, Close> channel_; };   // moves, goes, closes

#include <concepts>
#include <memory>
#include <utility>

namespace ferrowind::exec {

template <class Close, class State>
concept CopiedEnd = requires(State& state) {
  Close::copied(state);
};

template <class State, class Close>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  // Takes the state as one end of it, already counted as such.
  explicit ChannelEnd(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  ChannelEnd(ChannelEnd&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelEnd(const ChannelEnd& other) requires CopiedEnd<Close, State> : state_(other.state_) {
    if (state_) Close::copied(*state_);
  }
  ChannelEnd& operator=(const ChannelEnd& other) requires CopiedEnd<Close, State> {
    if (this != &other) *this = ChannelEnd(other);
    return *this;
  }
  ~ChannelEnd() { release(); }

  // The end goes now; it holds nothing afterwards.
  void release() noexcept {
    if (auto state = std::exchange(state_, nullptr)) Close::release(*state);
  }
  // Lets go of the state without the going's message (an end used up by what it sent).
  std::shared_ptr<State> take() noexcept { return std::exchange(state_, nullptr); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  State* operator->() const noexcept { return state_.get(); }
  State& operator*() const noexcept { return *state_; }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrowind::exec

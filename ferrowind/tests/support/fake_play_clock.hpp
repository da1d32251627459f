#pragma once

// A play clock that moves only when the test moves it, and counts its readings: a delivery
// that has read it twice since an anchor or an advance has looked for due frames and found
// none, or written those it found.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "stream/frame_store.hpp"

namespace ferrowind::test {

class FakePlayClock {
 public:
  stream::PlayClock clock() const {
    return [ns = ns_, reads = reads_] {
      reads->fetch_add(1);
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
    };
  }
  void advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }
  // Moves the clock to `t`, never back.
  void advance_to(std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns > ns_->load()) ns_->store(ns);
  }
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_->load()));
  }
  std::int64_t reads() const { return reads_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  std::shared_ptr<std::atomic<std::int64_t>> reads_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace ferrowind::test

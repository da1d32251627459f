#pragma once

// The receivers the application's tests start stay on this machine: no mDNS registration, no
// PTP ports. Set before the first test, while the process has no other thread that could read
// them; a test that needs either sets it back for its own time.

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbelune::testing {

class LoopbackReceivers final : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("CI", "1", 1);
    ::setenv("FERROWIND_NO_PTP", "", 1);
  }
};

// One for the test binary, whichever of its files include this.
inline const auto* const kLoopbackReceivers = ::testing::AddGlobalTestEnvironment(new LoopbackReceivers);

}  // namespace orbelune::testing

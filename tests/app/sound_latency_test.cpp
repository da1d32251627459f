/*
 * Checks that set_sound_server_latency fills in kSoundLatencyMs when the variable is unset, keeps
 * a value that is already there, and returns what the environment then holds.
 */
#include "lib/sound_latency.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orbelune::lib {
namespace {

// Restores the variable as the test found it.
class SoundLatencyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_)
      ::setenv(kSoundLatencyVariable, saved_->c_str(), 1);
    else
      ::unsetenv(kSoundLatencyVariable);
  }
  // Runs while the fixture is constructed, before the test body changes the variable; nullopt
  // records that it was unset, which TearDown must tell apart from a set value.
  std::optional<std::string> saved_ = [] {
    const char* value = std::getenv(kSoundLatencyVariable);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }();
};

TEST_F(SoundLatencyTest, ThePlayingStreamsBufferIsAskedForUnlessTheUserSetOne) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  for (const Case& c : {Case{std::nullopt, std::to_string(kSoundLatencyMs)}, Case{"200", "200"}, Case{"", ""}}) {
    if (c.before)
      ::setenv(kSoundLatencyVariable, c.before->c_str(), 1);
    else
      ::unsetenv(kSoundLatencyVariable);
    EXPECT_EQ(set_sound_server_latency(), c.after);
    const char* value = std::getenv(kSoundLatencyVariable);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), c.after);
  }
}

}  // namespace
}  // namespace orbelune::lib

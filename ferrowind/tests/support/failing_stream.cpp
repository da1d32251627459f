/*
 * Repeats an exchange with the failure moved one operation later each time, and makes the
 * connected socket pair such an exchange can run over.
 */
#include "support/failing_stream.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <string>

namespace ferrowind::test {

std::size_t fail_each_operation_in_turn(const std::function<bool(std::size_t)>& one) {
  const auto deadline = std::chrono::steady_clock::now() + kAllFailingRuns;
  for (std::size_t fail_at = 0; fail_at < kMaxFailedOperations; ++fail_at) {
    // Checked only between runs, so a run that hangs is not cut short.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "runs still hit the failure at operation " << fail_at << " when the time ran out";
      return fail_at;
    }
    SCOPED_TRACE("failing operation " + std::to_string(fail_at));
    const bool hit = one(fail_at);
    // An exchange of three operations hits the failure at 0, 1 and 2 and completes at 3, which
    // returns 4 runs.
    if (::testing::Test::HasFailure() || !hit) return fail_at + 1;
  }
  ADD_FAILURE() << "the exchange still hit the failure after " << kMaxFailedOperations << " operations";
  return kMaxFailedOperations;
}

Connected connect_pair(const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  auto client = TestClient::connect(acceptor.local_endpoint());
  EXPECT_TRUE(client.has_value());
  // The listener's backlog holds the finished connection, so connecting before accepting works on
  // one thread.
  return Connected{std::move(*client), acceptor.accept()};
}

}  // namespace ferrowind::test

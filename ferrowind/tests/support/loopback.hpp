#pragma once

// A receiver runtime on background threads, and a plain blocking TCP client with a receive
// time-out, so that loopback tests never hang on a missing reply.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrowind::test {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  // Runs the function on the runtime and waits for it.
  void run_sync(const std::function<void()>& f);
  // Stops the threads and destroys every task still pending.
  void stop();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

class TestClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{10000};

  // None when the connection is refused. `from` picks the local address the connection leaves
  // from (another loopback address, such as 127.0.0.2, stands for another host).
  static std::optional<TestClient> connect(const asio::ip::tcp::endpoint& to,
                                           const std::optional<asio::ip::address>& from = std::nullopt);
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&&) = delete;
  ~TestClient();

  bool send(std::span<const std::uint8_t> bytes);
  bool send(std::string_view text);
  // Exactly n bytes, or none on end of input, an error or the time-out.
  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n);
  // One reply: the head up to the blank line and a body of its Content-Length; none when the
  // connection ends first.
  std::optional<std::string> read_reply();
  // True when the peer closes its side within the time-out (pending bytes are discarded).
  bool wait_closed();
  // Everything until the peer closes.
  std::string read_all();
  int fd() const { return fd_; }
  asio::ip::tcp::endpoint local_endpoint() const;

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  // Appends to pending_; false on end of input, error or time-out.
  bool fill();
  int fd_ = -1;
  std::vector<std::uint8_t> pending_;
};

// Polls the condition every millisecond until it holds or the time runs out; true if it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::vector<std::uint8_t> to_bytes(std::string_view text);
std::string to_text(std::span<const std::uint8_t> bytes);

}  // namespace ferrowind::test

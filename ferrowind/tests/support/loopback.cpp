/*
 * Gives loopback tests both ends of a connection: an Asio context run by background threads, and a
 * blocking socket client. Bytes that fill() takes from the socket collect in pending_, and the
 * read functions consume them from its front, so whatever arrives beyond one reply waits there for
 * the next read. wait_closed() goes around that buffer and reads the socket directly. The runtime
 * must still be running when run_sync() is called, since that call waits for its threads to do the
 * work.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cstring>
#include <future>

namespace ferrowind::test {

// The work guard exists before the first thread starts, because run() returns as soon as the
// context has no work left and the threads would end before a test posts anything.
TestRuntime::TestRuntime(int threads) : work_(asio::make_work_guard(context_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

TestRuntime::~TestRuntime() { stop(); }

// The handler borrows f and done by reference, which holds because this call does not return until
// the handler has run. Call it from outside the runtime's threads: with a single thread, the wait
// would block the very thread that has to run f.
void TestRuntime::run_sync(const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(context_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Stopping the context makes run() return even with handlers still queued, so the joins can
// finish. Clearing threads_ lets the destructor call this again after an explicit stop() without
// joining a thread twice.
void TestRuntime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::optional<TestClient> TestClient::connect(const asio::ip::tcp::endpoint& to,
                                              const std::optional<asio::ip::address>& from) {
  const auto data = to.data();
  const int fd = ::socket(data->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (from) {
    // Port 0 leaves the choice of port to the system; only the address is fixed.
    const asio::ip::tcp::endpoint local(*from, 0);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (::connect(fd, data, static_cast<socklen_t>(to.size())) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return TestClient(fd);
}

TestClient::TestClient(TestClient&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // The value -1 marks the moved-from client as owning nothing, so the descriptor is closed once.
  other.fd_ = -1;
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

asio::ip::tcp::endpoint TestClient::local_endpoint() const {
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd_, ep.data(), &len);
  ep.resize(len);
  return ep;
}

bool TestClient::send(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may accept only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
    // peer show up as an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool TestClient::send(std::string_view text) {
  return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool TestClient::fill() {
  pollfd pfd{fd_, POLLIN, 0};
  // The time-out covers one wait for data, not a whole read: a peer that trickles bytes can keep
  // read_exact() going for longer than kTimeout.
  if (::poll(&pfd, 1, static_cast<int>(kTimeout.count())) <= 0) return false;
  std::uint8_t buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.insert(pending_.end(), buf, buf + n);
  return true;
}

std::optional<std::vector<std::uint8_t>> TestClient::read_exact(std::size_t n) {
  while (pending_.size() < n) {
    // Bytes that did arrive before the failure stay in pending_ for a later read.
    if (!fill()) return std::nullopt;
  }
  std::vector<std::uint8_t> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<std::string> TestClient::read_reply() {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  for (;;) {
    const std::string text = to_text(pending_);
    const auto head_end = text.find(kEnd);
    if (head_end != std::string::npos) {
      std::size_t body = 0;
      const std::string head = text.substr(0, head_end);
      const auto at = head.find("\r\nContent-Length: ");
      // The searched text is 18 characters long, line break included, so the number starts at at +
      // 18 and stoul stops at the next line break. With head_end 40 and a length of 5, the reply
      // is 40 + 4 + 5 = 49 bytes.
      if (at != std::string::npos) body = std::stoul(head.substr(at + 18));
      auto whole = read_exact(head_end + kEnd.size() + body);
      if (!whole) return std::nullopt;
      return to_text(*whole);
    }
    if (!fill()) return std::nullopt;
  }
}

bool TestClient::wait_closed() {
  // The bound on rounds ends the wait even when the peer never stops sending.
  for (int i = 0; i < 100000; ++i) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(kTimeout.count())) <= 0) return false;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset also counts as closed; a peer that closes with unread input can cause one.
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

std::string TestClient::read_all() {
  // A time-out ends this loop just as a close does, so the returned text alone does not show that
  // the peer closed.
  while (fill()) {
  }
  std::string out = to_text(pending_);
  pending_.clear();
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is evaluated at least once even with a zero
  // time-out.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string to_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace ferrowind::test

/*
 * Lets one process per identifier and directory hold a lock and take over the argument lists of
 * later launches. SingleInstance::acquire tries the lock: the winner binds a socket and starts
 * serve on its own thread, while the others send their arguments through hand_over and wait for a
 * one-byte answer. encode and decode are the two ends of one message format, and both sides apply
 * the same size limit. The lock alone decides who is first, so the socket file is replaced and
 * removed only while it is held.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace orbelune::platform {

namespace log = ferrowind::log;
using ferrowind::util::UniqueFd;

namespace {

constexpr std::string_view kTarget = "orbelune::platform::single_instance";
constexpr int kIoTimeoutMs = 2000;
constexpr int kConnectAttempts = 50;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

std::string errno_text(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// A directory only this user can enter.
Result<void> check_private_directory(const std::string& path) {
  // lstat does not follow a symbolic link, so a link to a directory is refused as well. A mode of
  // 0755 fails the last test, as 0755 & 077 is 055; 0700 gives 0.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", path));
  if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", path));
  if ((st.st_mode & 077) != 0) return std::unexpected(fmt::format("{} is open to other users", path));
  return {};
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its ending NUL: with the 108 bytes of sun_path on Linux, 107
  // characters fit and 108 do not.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, kIoTimeoutMs);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT)) return false;
    // send may take only part of the data, so the view shrinks by what was taken. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fields, each ended by a NUL byte: the working directory, then the arguments.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  auto put = [&](const std::string& s) {
    // Cut at the first NUL: one inside an argument would otherwise split it into two fields. With
    // the directory /tmp, the arguments app and -v make 5 + 4 + 3 = 12 bytes.
    out.append(s.data(), ::strnlen(s.data(), s.size()));
    out.push_back('\0');
  };
  put(cwd);
  for (const auto& a : args) put(a);
  return out;
}

Result<std::pair<std::vector<std::string>, std::string>> decode(std::string_view data) {
  // The final NUL guarantees that every find below succeeds, so end is never npos, and that there
  // is at least one field to take as the directory.
  if (data.empty() || data.back() != '\0') return std::unexpected("message not terminated");
  std::vector<std::string> fields;
  while (!data.empty()) {
    auto end = data.find('\0');
    fields.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
    if (fields.size() > kSecondLaunchArgumentLimit + 1) return std::unexpected("too many arguments");
  }
  std::string cwd = std::move(fields.front());
  fields.erase(fields.begin());
  return std::make_pair(std::move(fields), std::move(cwd));
}

Result<void> hand_over(const std::string& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  std::string message = encode(args, cwd);
  if (message.size() > kSecondLaunchMessageLimit) return std::unexpected("arguments too long to hand over");
  int last_error = 0;
  // The running instance may hold the lock a moment before it listens.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    // A fresh socket for each attempt, since the state of one after a failed connect is not
    // defined. The 50 attempts with pauses of 100 ms give up after about 5 seconds.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      last_error = errno;
      std::this_thread::sleep_for(kConnectPause);
      continue;
    }
    // The shutdown marks the end of the message: serve_one reads until end of file and would
    // otherwise time out. The other direction stays open for the answer.
    if (!send_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0)
      return std::unexpected("the running instance did not take the arguments");
    char ack = 0;
    if (!wait_for(fd.get(), POLLIN) || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != '1')
      return std::unexpected("the running instance did not confirm the arguments");
    return {};
  }
  return std::unexpected(errno_text(fmt::format("cannot reach the running instance at {}", socket_path), last_error));
}

}  // namespace

Result<std::string> runtime_directory() {
  // A relative, missing or refused directory leads to the fallback without an error. Launches that
  // end up with different directories do not see each other, as the lock lives there.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    if (check_private_directory(xdg)) return std::string(xdg);
  }
  std::string fallback = fmt::format("/tmp/orbelune-{}", ::getuid());
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(fallback, errno));
  if (auto ok = check_private_directory(fallback); !ok) return std::unexpected(ok.error());
  return fallback;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd, Callback callback,
                                                                std::string directory) {
  if (!valid_identifier(identifier))
    return std::unexpected(fmt::format("invalid application identifier: {}", identifier));
  if (directory.empty()) {
    auto dir = runtime_directory();
    if (!dir) return std::unexpected(dir.error());
    directory = std::move(*dir);
  } else if (auto ok = check_private_directory(directory); !ok) {
    return std::unexpected(ok.error());
  }
  std::string lock_path = fmt::format("{}/{}.lock", directory, identifier);
  std::string socket_path = fmt::format("{}/{}.sock", directory, identifier);

  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
  // the lock after this process ends. The lock file itself is never removed: a launch could then
  // lock a new file while the old one is still locked.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text(lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text(lock_path, errno));
    auto handed = hand_over(socket_path, args, cwd);
    if (!handed) return std::unexpected(handed.error());
    return std::unique_ptr<SingleInstance>();
  }

  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // Holding the lock, whatever is at the path is a leftover of an instance that ended.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket", errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(errno_text(socket_path, errno));
  // No one can connect before listen, so the mode is in place first.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(errno_text(socket_path, err));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    ::unlink(socket_path.c_str());
    return std::unexpected(errno_text("eventfd", errno));
  }
  std::unique_ptr<SingleInstance> instance(
      new SingleInstance(lock.release(), listener.release(), wake.release(), socket_path, std::move(callback)));
  if (!instance->serving_.start([raw = instance.get()](std::stop_token stop) { raw->serve(std::move(stop)); },
                                "second launch"))
    return std::unexpected(std::string("cannot start the second-launch listener"));
  return instance;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd, std::string socket_path, Callback callback)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      socket_path_(std::move(socket_path)),
      callback_(std::move(callback)) {}

// The order matters: the thread is stopped before its descriptors are closed, and the socket file
// goes while the lock is still held. With the lock released first, a new launch could bind its
// socket and lose it to this unlink.
SingleInstance::~SingleInstance() {
  serving_.stop_and_wait();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);
}

void SingleInstance::serve(std::stop_token stop) {
  // The loop waits in poll, which a stop token cannot end; the stop wakes it instead.
  const std::stop_callback wake_on_stop(stop, [this] {
    // The eventfd is never read, so it stays readable: a stop requested before poll begins, or
    // while a client is being served, is still seen.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  });
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "second-launch listener failed", log::kv("error", std::string(std::strerror(errno))));
      return;
    }
    if (fds[1].revents != 0) return;  // stopped
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) continue;
    serve_one(conn.get());
  }
}

void SingleInstance::serve_one(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    log::warn(kTarget, "second launch refused: peer is another user", log::kv("uid", static_cast<long>(cred.uid)));
    return;
  }
  std::string data;
  char buf[4096];
  // Each wait is limited to 2 seconds, but a peer sending one byte at a time would never reach
  // that. These 4 seconds bound the whole message, give or take the last wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs * 2);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline || !wait_for(fd, POLLIN)) {
      log::warn(kTarget, "second launch refused: message incomplete");
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return;
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kSecondLaunchMessageLimit) {
      log::warn(kTarget, "second launch refused: message too long");
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto message = decode(data);
  if (!message) {
    log::warn(kTarget, "second launch refused", log::kv("reason", message.error()));
    return;
  }
  (void)send_all(fd, "1");
  // The answer went out first, so the second launch can end without waiting for the callback.
  // While the callback runs, no further launch is served.
  if (callback_) callback_(std::move(message->first), std::move(message->second));
}

}  // namespace orbelune::platform

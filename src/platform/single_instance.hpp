#pragma once

// One running instance per user: the first launch holds a lock and listens on a Unix socket;
// a later launch hands its argument list and working directory to it and ends.
//
// Both live in the user's runtime directory ($XDG_RUNTIME_DIR). Without one, a directory
// "orbelune-<uid>" below /tmp is used, made with mode 0700; an existing one is used only when
// it belongs to the user, is a real directory and no one else may enter it.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "exec/threads.hpp"
#include "platform/platform.hpp"

namespace orbelune::platform {

inline constexpr std::size_t kSecondLaunchMessageLimit = 64 * 1024;
inline constexpr std::size_t kSecondLaunchArgumentLimit = 1024;

Result<std::string> runtime_directory();

class SingleInstance {
 public:
  // Called on the listening thread for every second launch.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Returns the held instance when this is the first launch, or nullptr when a running
  // instance took the arguments. `directory` empty means runtime_directory().
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args, const std::string& cwd,
                                                         Callback callback, std::string directory = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, int wake_fd, std::string socket_path, Callback callback);
  // Serves second launches until the stop, which wakes it through wake_fd_.
  void serve(std::stop_token stop);
  void serve_one(int fd);

  int lock_fd_;
  int listen_fd_;
  int wake_fd_;
  std::string socket_path_;
  Callback callback_;
  ferrowind::exec::OwnedThreads serving_;
};

}  // namespace orbelune::platform

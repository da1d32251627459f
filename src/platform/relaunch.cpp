/*
 * Resolves /proc/self/exe once and starts a program from a path without waiting for it to end. A
 * failed lookup gives an empty path, which relaunch_program refuses with an error text. The
 * calling process keeps running after a successful start, so ending it is up to the caller.
 */
#include "platform/relaunch.hpp"

#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace orbelune::platform {

const std::filesystem::path& own_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : resolved;
  }();
  return path;
}

Result<void> relaunch_program(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  if (executable.empty()) return std::unexpected(std::string("the program's own file is unknown"));
  std::vector<std::string> owned = args;
  if (owned.empty()) owned.push_back(executable.string());
  std::vector<char*> argv;
  // argv points into the strings of owned, so owned must not change from here until posix_spawn
  // returns.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The new program starts with no signal blocked and default handlers, as from a shell.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and the handler set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", executable.string(), std::strerror(rc)));
  return {};
}

}  // namespace orbelune::platform

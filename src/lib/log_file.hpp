#pragma once

// The receiver's events go to "airplay.log" in the application's log directory, set up once
// per run by the first native start. The file is bounded: a line that would take it past
// 10 MiB first moves it to "airplay.log.1" (replacing the older one there), so the two files
// together never hold much more than twice the limit, however long the program runs or
// whatever senders make it write.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "util/log.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kLogFileName = "airplay.log";
inline constexpr std::string_view kOlderLogFileName = "airplay.log.1";
inline constexpr std::uintmax_t kLogFileLimit = 10 * 1024 * 1024;
inline constexpr std::string_view kLogFilter = "ferrowind=info,orbelune=info";
// Directives in this variable (such as "ferrowind::raop=debug") come before the fixed filter
// and win over it for the same target: a user diagnosing a connection raises what is written.
inline constexpr std::string_view kLogFilterVariable = "ORBELUNE_LOG";

// The filter for the file: the variable's directives ahead of the fixed ones, or the fixed
// ones alone when the variable is unset, empty or does not parse (its error is returned then).
struct LogFilterChoice {
  ferrowind::log::Filter filter;
  std::string directives;
  std::optional<std::string> refused;
};
LogFilterChoice log_filter(const char* variable);

// Appends whole lines, each in one write, to a file that it rotates at `limit` bytes. A file
// already at or past the limit from earlier runs is rotated by the first line that does not fit.
class RotatingLogFile final : public ferrowind::log::Sink {
 public:
  // Created with mode 0600 when missing.
  static std::expected<std::unique_ptr<RotatingLogFile>, std::string> open(std::string path, std::string older_path,
                                                                           std::uintmax_t limit);
  ~RotatingLogFile() override;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  void write(const ferrowind::log::Event& event) override;

 private:
  RotatingLogFile(int fd, std::string path, std::string older_path, std::uintmax_t limit, std::uintmax_t size);
  void rotate();

  std::mutex mutex_;
  int fd_;
  const std::string path_;
  const std::string older_path_;
  const std::uintmax_t limit_;
  std::uintmax_t size_;
};

// Creates the directory with its parents and opens "airplay.log" in it for appending.
std::expected<std::unique_ptr<RotatingLogFile>, std::string> open_log_file(const std::string& directory,
                                                                           std::uintmax_t limit = kLogFileLimit);

// Resolves the log directory, opens the file and installs it as the process's logger, unless
// a logger is installed already. Every failure is silent: the program then runs without a
// log file. True when the file became the logger.
bool init_log_file(const platform::Platform& platform);

}  // namespace orbelune::lib

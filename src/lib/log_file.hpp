#pragma once

// The receiver's events go to "airplay.log" in the application's log directory, set up once
// per run by the first native start. A file that grew past 4 MiB in earlier runs is started
// afresh; otherwise the run appends to it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "util/log.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kLogFileName = "airplay.log";
inline constexpr std::uintmax_t kLogFileLimit = 0x400000;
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

// Creates the directory with its parents and opens the file in it: cut to zero length when it
// is larger than the limit, else for appending (created with mode 0600 when missing).
std::expected<std::unique_ptr<ferrowind::log::FileSink>, std::string> open_log_file(const std::string& directory);

// Resolves the log directory, opens the file and installs it as the process's logger, unless
// a logger is installed already. Every failure is silent: the program then runs without a
// log file. True when the file became the logger.
bool init_log_file(const platform::Platform& platform);

}  // namespace orbelune::lib

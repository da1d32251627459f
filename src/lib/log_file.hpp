#pragma once

// The receiver's events go to "airplay.log" in the application's log directory, set up once
// per run by the first native start. A file that grew past 4 MiB in earlier runs is started
// afresh; otherwise the run appends to it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "util/log.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kLogFileName = "airplay.log";
inline constexpr std::uintmax_t kLogFileLimit = 0x400000;
inline constexpr std::string_view kLogFilter = "ferrowind=info,orbelune=info";

// Creates the directory with its parents and opens the file in it: cut to zero length when it
// is larger than the limit, else for appending (created with mode 0600 when missing).
std::expected<std::unique_ptr<ferrowind::log::FileSink>, std::string> open_log_file(const std::string& directory);

// Resolves the log directory, opens the file and installs it as the process's logger, unless
// a logger is installed already. Every failure is silent: the program then runs without a
// log file. True when the file became the logger.
bool init_log_file(const platform::Platform& platform);

}  // namespace orbelune::lib

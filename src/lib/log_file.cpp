#include "lib/log_file.hpp"

#include <filesystem>
#include <system_error>

namespace orbelune::lib {

std::expected<std::unique_ptr<ferrowind::log::FileSink>, std::string> open_log_file(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(directory);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path file = dir / kLogFileName;
  // A size that cannot be read counts as not too large.
  const std::uintmax_t size = fs::file_size(file, ec);
  const bool too_large = !ec && size > kLogFileLimit;
  return ferrowind::log::FileSink::open(file.string(), too_large);
}

bool init_log_file(const platform::Platform& platform) {
  auto directories = platform.directories();
  if (!directories || directories->log.empty()) return false;
  auto sink = open_log_file(directories->log);
  if (!sink) return false;
  auto filter = ferrowind::log::Filter::parse(kLogFilter);
  if (!filter) return false;
  return ferrowind::log::try_set_logger(std::move(*sink), std::move(*filter));
}

}  // namespace orbelune::lib

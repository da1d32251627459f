#include "lib/log_file.hpp"

#include <cstdlib>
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

LogFilterChoice log_filter(const char* variable) {
  auto fixed = ferrowind::log::Filter::parse(kLogFilter);
  LogFilterChoice choice{fixed ? std::move(*fixed) : ferrowind::log::Filter::at_least(ferrowind::log::Level::Info),
                         std::string(kLogFilter), std::nullopt};
  if (!variable || *variable == '\0') return choice;
  std::string directives = std::string(variable) + "," + std::string(kLogFilter);
  auto raised = ferrowind::log::Filter::parse(directives);
  if (!raised) {
    choice.refused = raised.error();
    return choice;
  }
  choice.filter = std::move(*raised);
  choice.directives = std::move(directives);
  return choice;
}

bool init_log_file(const platform::Platform& platform) {
  auto directories = platform.directories();
  if (!directories || directories->log.empty()) return false;
  auto sink = open_log_file(directories->log);
  if (!sink) return false;
  auto choice = log_filter(std::getenv(std::string(kLogFilterVariable).c_str()));
  if (!ferrowind::log::try_set_logger(std::move(*sink), std::move(choice.filter))) return false;
  if (choice.refused)
    ferrowind::log::warn("orbelune::lib::log_file", "log filter variable ignored",
                         ferrowind::log::kv("variable", kLogFilterVariable), ferrowind::log::kv("error", *choice.refused));
  return true;
}

}  // namespace orbelune::lib

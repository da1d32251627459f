/*
 * Writes log events to a file of bounded size. init_log_file finds the directory, opens the sink
 * through open_log_file and installs it together with the filter that log_filter chose. write
 * formats an event before it takes the mutex, then rotates if the line would not fit, so the
 * descriptor and the byte count change only under that lock once the object exists. The count is
 * read from the file at opening and afterwards kept by adding what was written.
 */
#include "lib/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace orbelune::lib {

namespace {

// O_APPEND puts each write at the file's current end, so writing goes on from byte 0 after a
// truncation and leaves no hole. O_CLOEXEC keeps the descriptor out of programs the process
// executes.
int open_for_appending(const std::string& path, bool truncate) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
}

}  // namespace

std::expected<std::unique_ptr<RotatingLogFile>, std::string> RotatingLogFile::open(std::string path,
                                                                                   std::string older_path,
                                                                                   std::uintmax_t limit) {
  const int fd = open_for_appending(path, false);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // A size that cannot be read counts as none: the file is then rotated one limit later.
  const std::uintmax_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return std::unique_ptr<RotatingLogFile>(new RotatingLogFile(fd, std::move(path), std::move(older_path), limit, size));
}

RotatingLogFile::RotatingLogFile(int fd, std::string path, std::string older_path, std::uintmax_t limit,
                                 std::uintmax_t size)
    : fd_(fd), path_(std::move(path)), older_path_(std::move(older_path)), limit_(limit), size_(size) {}

RotatingLogFile::~RotatingLogFile() { ::close(fd_); }

// Nothing here can log its own failure; whatever fails, the file stays within its limit, at
// the cost of what it held.
void RotatingLogFile::rotate() {
  // fd_ still refers to the moved file after the rename, and is closed only once its replacement
  // is open, so it stays valid throughout.
  if (::rename(path_.c_str(), older_path_.c_str()) == 0) {
    if (const int fd = open_for_appending(path_, true); fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      size_ = 0;
      return;
    }
  }
  // Reached when the rename or the reopening failed: fd_ is then emptied in place and stays in
  // use.
  if (::ftruncate(fd_, 0) == 0) size_ = 0;
}

void RotatingLogFile::write(const ferrowind::log::Event& event) {
  const std::string line = ferrowind::log::format_line(event);
  std::lock_guard lock(mutex_);
  // With a limit of 100 and 90 bytes held, a line of 10 still fits and one of 11 rotates first. An
  // empty file is not rotated, so a line longer than the limit is written whole.
  if (size_ > 0 && size_ + line.size() > limit_) rotate();
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is given up, but size_ already counts the part that was written.
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uintmax_t>(n);
  }
}

std::expected<std::unique_ptr<RotatingLogFile>, std::string> open_log_file(const std::string& directory,
                                                                           std::uintmax_t limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(directory);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return RotatingLogFile::open((dir / kLogFileName).string(), (dir / kOlderLogFileName).string(), limit);
}

LogFilterChoice log_filter(const char* variable) {
  auto fixed = ferrowind::log::Filter::parse(kLogFilter);
  LogFilterChoice choice{fixed ? std::move(*fixed) : ferrowind::log::Filter::at_least(ferrowind::log::Level::Info),
                         std::string(kLogFilter), std::nullopt};
  if (!variable || *variable == '\0') return choice;
  // "ferrowind::raop=debug" becomes "ferrowind::raop=debug,ferrowind=info,orbelune=info".
  std::string directives = std::string(variable) + "," + std::string(kLogFilter);
  auto raised = ferrowind::log::Filter::parse(directives);
  if (!raised) {
    // The choice still holds the fixed filter and directives, so a bad variable costs only its own
    // effect.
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
  // Reported only now because the warning needs the logger that was just installed.
  if (choice.refused)
    ferrowind::log::warn("orbelune::lib::log_file", "log filter variable ignored",
                         ferrowind::log::kv("variable", kLogFilterVariable),
                         ferrowind::log::kv("error", *choice.refused));
  return true;
}

}  // namespace orbelune::lib

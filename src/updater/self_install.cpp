/*
 * Swaps a file's content by writing a complete sibling and renaming it over the target, so that
 * whoever opens the path gets either the old content or the new. The checks on the target come
 * first and create nothing; after them, a failure up to and including the rename removes the
 * temporary file. Write, mode, sync, close, rename is a fixed order: the name must not lead to
 * data that has not reached the disk.
 */
#include "updater/self_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace orbelune::updater {
namespace {

// Reads errno, so it has to run before any other call that may change it.
std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("cannot install the update: {} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> replace_program_file(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> content) {
  // A bare file name has an empty parent and means the current directory: "app" gives ".",
  // "/opt/app" gives "/opt".
  const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(os_error("cannot read", target));
  if (!S_ISREG(old.st_mode))
    return std::unexpected(fmt::format("cannot install the update: {} is not a regular file", target.string()));
  // The rename needs only the directory's permission; asking for the file's too keeps a read-only
  // program file from being replaced.
  if (::access(target.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(fmt::format(
        "cannot install the update: {} is not writable by this user; update the program the way it was installed "
        "(for example with the system's package manager)",
        target.string()));

  // Appended rather than "." + name: GCC 12 at -O3 sees a false overlap in that operator.
  std::string hidden(1, '.');
  hidden += target.filename().string();
  // mkostemp fills in the X's in place, hence the mutable, null-terminated copy. The target's own
  // directory is used because rename cannot cross file systems.
  hidden += ".update-XXXXXX";
  std::string pattern = (dir / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ferrowind::util::UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_error("cannot create a file in", dir));
  const std::filesystem::path temporary(name.data());
  auto fail = [&](std::string_view what) {
    // Built first, since close and unlink may overwrite errno.
    std::string text = os_error(what, temporary);
    ::close(file.release());
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    // May take fewer bytes than asked: if 4 of 10 are taken, written becomes 4 and the next call
    // asks for 6.
    ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    written += static_cast<std::size_t>(n);
  }
  // The old file's permission bits; set-user and set-group bits are not carried over to
  // downloaded code.
  if (::fchmod(file.get(), old.st_mode & 0777) != 0) return fail("cannot set the permissions of");
  if (::fsync(file.get()) != 0) return fail("cannot sync");
  // close can report a late write error. The descriptor is given up either way, so fail, which
  // closes it, is not used from here on.
  if (::close(file.release()) != 0) {
    std::string text = os_error("cannot close", temporary);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    std::string text = os_error("cannot rename the new file over", target);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  }
  // The rename itself is durable once the directory is synced.
  ferrowind::util::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place, and a failure here would not undo
  // that.
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return {};
}

}  // namespace orbelune::updater

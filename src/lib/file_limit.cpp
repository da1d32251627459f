/*
 * Reads the process's descriptor limits and lifts the soft one up to the hard one, which Linux
 * allows without privilege; a failure comes back as text and leaves the limit unchanged.
 */
#include "lib/file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace orbelune::lib {

std::optional<std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("open-file limit not read: ") + std::strerror(errno);
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  // Kept for the error text, since the next line overwrites it.
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return "open-file limit not raised from " + std::to_string(soft) + " to " + std::to_string(limit.rlim_max) + ": " +
           std::strerror(errno);
  return std::nullopt;
}

}  // namespace orbelune::lib

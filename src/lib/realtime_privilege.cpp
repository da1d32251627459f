/*
 * Closes the routes to real-time scheduling one after another: the resource limit, the bounding
 * set, then the calling thread's own capability sets. The first failure ends the sequence with its
 * text, and the steps before it stay done. Capabilities belong to a thread, so this has to run
 * before others are started.
 */
#include "lib/realtime_privilege.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orbelune::lib {

namespace {

// Reads errno, so it must be called directly after the call that failed.
std::string failure(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> drop_realtime_privilege() {
  const rlimit none{0, 0};
  // Lowers the hard limit too, so the soft one cannot simply be raised again.
  if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return failure("real-time priority limit not lowered");

  // A program that root runs gets the whole bounding set, whatever this process holds.
  if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1 &&
      ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0)
    return failure("CAP_SYS_NICE not dropped from the bounding set");

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return failure("capabilities not read");
  // CAP_SYS_NICE is 23, which lies in word 0 under the mask 1 << 23.
  auto& word = sets[CAP_TO_INDEX(CAP_SYS_NICE)];
  const std::uint32_t bit = CAP_TO_MASK(CAP_SYS_NICE);
  if (((word.effective | word.permitted | word.inheritable) & bit) == 0) return std::nullopt;
  // Lowering the permitted and inheritable sets lowers the ambient one too.
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, sets) != 0) return failure("CAP_SYS_NICE not dropped");
  return std::nullopt;
}

}  // namespace orbelune::lib

#pragma once

// The program's right to real-time scheduling. WebKit makes its audio rendering and message
// threads SCHED_RR by itself wherever the process may: with root's CAP_SYS_NICE or an
// RLIMIT_RTPRIO it does so directly, and only otherwise asks RealtimeKit, whose grant comes with
// an RLIMIT_RTTIME that WebKit answers by demoting its threads. Promoted directly, nothing bounds
// such a thread: one that spins on its allocator's lock (a yield loop) while the holder waits
// behind it on the same core keeps that core until the kernel's real-time throttle, up to a
// second, and the page's reads and the sound stop with it. The program gives the direct way up
// before any thread starts, for itself and for the processes it runs.

#include <optional>
#include <string>

namespace orbelune::lib {

// Lowers RLIMIT_RTPRIO to 0 and takes CAP_SYS_NICE out of this thread's capability sets and,
// when root, out of its bounding set, so neither a thread started later nor a program run
// later can make itself real-time. Nothing when that holds afterwards; otherwise the text that
// says why it does not.
std::optional<std::string> drop_realtime_privilege();

}  // namespace orbelune::lib

#pragma once

// Runs one of the Python scripts in ferrowind/tests/protocol_peers with Debian's python3 (which
// has the `cryptography` package) as an independent peer, and hands back what it printed.

#include <optional>
#include <string>
#include <vector>

namespace ferrowind::test {

// Standard output of `python3 protocol_peers/<script> args...`, or none when it could not be run
// or did not exit with 0 within the time limit.
std::optional<std::string> run_python_peer(const std::string& script, const std::vector<std::string>& args,
                                           int timeout_seconds = 60);

}  // namespace ferrowind::test

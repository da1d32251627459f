#pragma once

// The program's limit on open descriptors. Every sender costs the receiver a control
// connection and a few stream sockets; a desktop session's soft limit (commonly 1,024) is far
// below the hard limit the system allows, so the program takes the hard limit at its start.

#include <optional>
#include <string>

namespace orbelune::lib {

// Raises the soft RLIMIT_NOFILE to the hard one. Nothing when the soft limit is the hard one
// afterwards; otherwise the text that says why it is not.
std::optional<std::string> raise_open_file_limit();

}  // namespace orbelune::lib

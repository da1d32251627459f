#pragma once

// Starting the program anew. Once an update has replaced the program's file, /proc/self/exe
// names the old, deleted file: the relaunch starts the file by the path it had when this
// process began, which now holds the new program.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace orbelune::platform {

// The program's own file as resolved on the first call; call it early, before anything can
// replace the file.
const std::filesystem::path& own_executable();

// Starts the file with these arguments (the program name first) in a new process that
// inherits no descriptors but the standard three.
Result<void> relaunch_program(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace orbelune::platform

/*
 * Puts a default latency into the environment that child processes inherit, keeps a value already
 * set there, and reads back which one holds.
 */
#include "lib/sound_latency.hpp"

#include <cstdlib>

namespace orbelune::lib {

std::string set_sound_server_latency() {
  ::setenv(kSoundLatencyVariable, std::to_string(kSoundLatencyMs).c_str(), 0);
  const char* value = std::getenv(kSoundLatencyVariable);
  return value ? value : "";
}

}  // namespace orbelune::lib

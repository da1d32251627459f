#pragma once

// The sound server's buffer for the program's own sound. WebKit's web process plays the page's
// sound through GStreamer into the sound server and asks there for the small buffer of an
// interactive stream (21 ms with PulseAudio): the page's audio thread, which the program keeps
// from real-time scheduling, then needs only one late render for the server to play a
// stretch of silence, heard as a gap. The page plays a stream, so the program asks for a
// playing stream's buffer instead (half of what PipeWire gives a stream that asks for none),
// for the processes it starts, through libpulse's own setting (PipeWire's PulseAudio server
// reads it too).

#include <string>

namespace orbelune::lib {

inline constexpr const char* kSoundLatencyVariable = "PULSE_LATENCY_MSEC";
inline constexpr int kSoundLatencyMs = 100;

// Sets PULSE_LATENCY_MSEC to kSoundLatencyMs unless the user's environment sets it. Returns
// the value in force afterwards. Call before any thread starts.
std::string set_sound_server_latency();

}  // namespace orbelune::lib

#pragma once

// What a test reads back from the log events it captured.

#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace ferrowind::test {

// The value of an event's field, or "<none>" when the event has no field of that name.
inline std::string field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// What was logged at WARN, as "target: message".
inline std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events())
    if (e.level >= log::Level::Warn) out.push_back(e.target + ": " + e.message);
  return out;
}

}  // namespace ferrowind::test

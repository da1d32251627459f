#pragma once

// The text a caught exception carries, for a log line that says why something failed.

#include <exception>
#include <string>

namespace orbelune::platform {

inline std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orbelune::platform

// Reads a body as a binary property list; what the reader accepts must write, and what is
// written must read back to the same bytes when written again.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/plist.hpp"

namespace plist = ferrowind::proto::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = plist::read_binary(std::span(data, size));
  if (!value) return 0;
  auto written = plist::write_binary(*value);
  if (!written) std::abort();
  auto again = plist::read_binary(*written);
  if (!again) std::abort();
  auto rewritten = plist::write_binary(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}

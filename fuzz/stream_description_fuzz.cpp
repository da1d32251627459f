// Reads an rtpmap and an fmtp text (split at the first newline) as a stream description;
// whatever is accepted must size its slots within the bounds.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream/ap1_reorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view rtpmap = text.substr(0, newline);
  const std::string_view fmtp = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const auto d = ferrowind::stream::describe_stream(rtpmap, fmtp);
  if (!d) return 0;
  if (d->channels == 0 || d->channels > ferrowind::stream::kMaxStreamChannels || d->sample_rate == 0) std::abort();
  const std::size_t bound = std::size_t{ferrowind::stream::kMaxStreamFrameLength} *
                            ferrowind::stream::kMaxStreamChannels;
  if (d->max_samples == 0 || d->max_samples > std::max<std::size_t>(bound, 16378)) std::abort();
  return 0;
}

#pragma once

// Track metadata from a DMAP listing item.

#include <cstdint>
#include <span>

#include "sink.hpp"

namespace ferrowind::proto::dmap {

// Reads one level of items behind the container header; never fails. Items read before a
// truncated one are kept.
TrackMetadata parse_dmap_metadata(std::span<const std::uint8_t> body);

}  // namespace ferrowind::proto::dmap

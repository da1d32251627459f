#pragma once

#include <cstdint>
#include <span>

namespace orbelune::config {

// The default window icon, 32 x 32 pixels in RGBA order, made from icons/32x32.png.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace orbelune::config

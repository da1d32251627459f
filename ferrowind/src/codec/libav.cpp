#include "codec/libav.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "util/log.hpp"

namespace ferrowind::codec::libav {

namespace {

constexpr std::string_view kTarget = "ferrowind::codec::libav";

void forward(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_VERBOSE || !log::enabled(log::Level::Trace, kTarget)) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::trace(kTarget, text);
}

template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return static_cast<float>(v) * 0x1p-15f;
  else
    return static_cast<float>(static_cast<double>(v) * 0x1p-31);
}

template <class T>
void copy_out(const AVFrame& frame, bool planar, std::size_t channels, float* out) {
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  if (planar) {
    for (std::size_t c = 0; c < channels; ++c) {
      const T* in = reinterpret_cast<const T*>(frame.extended_data[c]);
      for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = to_float(in[i]);
    }
  } else {
    const T* in = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (std::size_t i = 0; i < frames * channels; ++i) out[i] = to_float(in[i]);
  }
}

}  // namespace

void route_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forward); });
}

std::size_t sample_count(const AVFrame& frame) {
  if (frame.nb_samples <= 0 || frame.ch_layout.nb_channels <= 0) return 0;
  return static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(frame.ch_layout.nb_channels);
}

bool interleave(const AVFrame& frame, std::span<float> out) {
  const std::size_t n = sample_count(frame);
  if (n > out.size()) return false;
  if (n == 0) return true;
  const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
  switch (frame.format) {
    case AV_SAMPLE_FMT_FLTP: copy_out<float>(frame, true, channels, out.data()); return true;
    case AV_SAMPLE_FMT_FLT: copy_out<float>(frame, false, channels, out.data()); return true;
    case AV_SAMPLE_FMT_S16P: copy_out<std::int16_t>(frame, true, channels, out.data()); return true;
    case AV_SAMPLE_FMT_S16: copy_out<std::int16_t>(frame, false, channels, out.data()); return true;
    case AV_SAMPLE_FMT_S32P: copy_out<std::int32_t>(frame, true, channels, out.data()); return true;
    case AV_SAMPLE_FMT_S32: copy_out<std::int32_t>(frame, false, channels, out.data()); return true;
    default: return false;
  }
}

}  // namespace ferrowind::codec::libav

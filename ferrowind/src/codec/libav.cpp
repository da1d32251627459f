/*
 * Shared plumbing between FFmpeg and the decoders. One part installs a process-wide log callback
 * that hands the library's messages to the receiver's log. Another copies input bytes into a
 * padded packet buffer that is reused when possible. The last turns decoded frames into
 * interleaved floats: the sample format picks a typed copy loop, and a limit functor, compiled
 * into that loop, decides whether values are clamped.
 */
#include "codec/libav.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "util/log.hpp"

namespace ferrowind::codec::libav {

namespace {

constexpr std::string_view kTarget = "ferrowind::codec::libav";

void forward(void* avcl, int level, const char* format, va_list args) {
  // FFmpeg's levels grow with verbosity, so its debug and trace output is dropped here, before any
  // formatting cost.
  if (level > AV_LOG_VERBOSE || !log::enabled(log::Level::Trace, kTarget)) return;
  char line[1024];
  // Set afresh for each call, so no prefix state is shared between threads that log at the same
  // time.
  int print_prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::trace(kTarget, text);
}

template <class T>
float to_float(T v) {
  // 16-bit -32768 becomes -1 and 32767 just under 1. 32-bit values go through double, which holds
  // them exactly, so rounding happens once; the largest one rounds up to 1.0f.
  if constexpr (std::is_same_v<T, float>)
    return v;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return static_cast<float>(v) * 0x1p-15f;
  else
    return static_cast<float>(static_cast<double>(v) * 0x1p-31);
}

struct NoClamp {
  float operator()(float v) const { return v; }
};
// Branch-free, so the interleaving loops vectorise; a NaN stays NaN as with std::clamp.
struct Clamp {
  float lo, hi;
  // The argument order matters: comparisons with NaN are false, and both functions then return
  // their first argument, which is v.
  float operator()(float v) const { return std::min(std::max(v, lo), hi); }
};

template <class T, class Limit>
void copy_out(const AVFrame& frame, bool planar, std::size_t channels, float* __restrict out, Limit limit) {
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  if (planar && channels == 2) {
    const T* __restrict left = reinterpret_cast<const T*>(frame.extended_data[0]);
    const T* __restrict right = reinterpret_cast<const T*>(frame.extended_data[1]);
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = limit(to_float(left[i]));
      out[2 * i + 1] = limit(to_float(right[i]));
    }
  } else if (planar) {
    for (std::size_t c = 0; c < channels; ++c) {
      const T* __restrict in = reinterpret_cast<const T*>(frame.extended_data[c]);
      // Sample 10 of channel 2 in a six-channel frame lands at 10 * 6 + 2 = 62.
      for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = limit(to_float(in[i]));
    }
  } else {
    const T* __restrict in = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (std::size_t i = 0; i < frames * channels; ++i) out[i] = limit(to_float(in[i]));
  }
}

template <class Limit>
bool interleave_with(const AVFrame& frame, std::span<float> out, Limit limit) {
  const std::size_t n = sample_count(frame);
  // Checked before any write, as the copy loops do no bounds checks of their own.
  if (n > out.size()) return false;
  if (n == 0) return true;
  const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
  float* o = out.data();
  switch (frame.format) {
    case AV_SAMPLE_FMT_FLTP: copy_out<float>(frame, true, channels, o, limit); return true;
    case AV_SAMPLE_FMT_FLT: copy_out<float>(frame, false, channels, o, limit); return true;
    case AV_SAMPLE_FMT_S16P: copy_out<std::int16_t>(frame, true, channels, o, limit); return true;
    case AV_SAMPLE_FMT_S16: copy_out<std::int16_t>(frame, false, channels, o, limit); return true;
    case AV_SAMPLE_FMT_S32P: copy_out<std::int32_t>(frame, true, channels, o, limit); return true;
    case AV_SAMPLE_FMT_S32: copy_out<std::int32_t>(frame, false, channels, o, limit); return true;
    default: return false;
  }
}

}  // namespace

void route_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forward); });
}

std::size_t sample_count(const AVFrame& frame) {
  // Negative counts must be caught before the casts, which would turn them into huge sizes.
  if (frame.nb_samples <= 0 || frame.ch_layout.nb_channels <= 0) return 0;
  return static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(frame.ch_layout.nb_channels);
}

bool interleave(const AVFrame& frame, std::span<float> out) { return interleave_with(frame, out, NoClamp{}); }

bool interleave_clamped(const AVFrame& frame, std::span<float> out, float lo, float hi) {
  return interleave_with(frame, out, Clamp{lo, hi});
}

bool load_packet(AVPacket& packet, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  const std::size_t need = bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE;
  // The decoder may still hold a reference to the last packet's buffer; overwriting it then would
  // corrupt data in use. Only an unshared buffer with room for bytes and padding is reused.
  if (packet.buf == nullptr || !av_buffer_is_writable(packet.buf) || packet.buf->size < need) {
    av_packet_unref(&packet);
    // Some room to spare, so that units growing a little do not each make a new buffer.
    if (av_new_packet(&packet, static_cast<int>(std::max<std::size_t>(bytes.size(), 2048))) < 0) return false;
  }
  // On reuse only data and size are set again; other fields, such as pts and duration, keep what
  // the caller last stored.
  packet.data = packet.buf->data;
  packet.size = static_cast<int>(bytes.size());
  if (!bytes.empty()) std::memcpy(packet.data, bytes.data(), bytes.size());
  // Zeroed on every load, since a shorter packet would otherwise be followed by bytes of a longer
  // earlier one.
  std::memset(packet.data + bytes.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return true;
}

}  // namespace ferrowind::codec::libav

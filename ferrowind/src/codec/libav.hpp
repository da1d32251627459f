#pragma once

// What the AAC decoders share on top of FFmpeg's libavcodec: owning handles, its logging routed
// into the receiver's log, and frames turned into interleaved floats. Internal to the codec
// module; no libavcodec type appears in the module's public headers.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ferrowind::codec::libav {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// libavcodec's own messages go to TRACE under "ferrowind::codec::libav" instead of standard
// error; installed once per process.
void route_logging();

// Samples of the frame interleaved as floats (channel order as decoded); the frame's sample
// formats are planar or packed float, 16- or 32-bit integer. Writes frame samples times
// channels values; false, writing nothing, for another format or when `out` is too small.
bool interleave(const AVFrame& frame, std::span<float> out);
// The same, each value clamped to lo..hi in the same pass.
bool interleave_clamped(const AVFrame& frame, std::span<float> out, float lo, float hi);
std::size_t sample_count(const AVFrame& frame);

// Puts a copy of the bytes, with the zeroed padding the decoders read past a packet's end, into
// the packet's own buffer, reused while no decoder still holds it; false when out of memory or
// too long. The caller's bytes carry no padding, so the decoder cannot read them in place.
bool load_packet(AVPacket& packet, std::span<const std::uint8_t> bytes);

}  // namespace ferrowind::codec::libav

/*
 * Wraps one FFmpeg AAC context per stream. Creation describes the stream by sample rate and
 * channel mask alone, because its packets come with no configuration record. Each decode then
 * copies the packet into the reusable packet handle, sends it, and drains the context into
 * interleaved floats. The context carries state between packets, so a stream's packets go through
 * one decoder in order.
 */
#include "codec/buffered_aac.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <climits>
#include <cstring>

#include "codec/libav.hpp"

namespace ferrowind::codec {

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

// The 8-channel mask is the 6-channel one plus the two side speakers: 0x3F + 0x600 = 0x63F.
std::uint64_t buffered_aac_channel_mask(std::uint8_t channels) {
  switch (channels) {
    case 8: return 0x63F;
    case 6: return 0x3F;
    case 1: return 0x4;
    default: return 0x3;
  }
}

struct BufferedAacDecoder::State {
  libav::Context ctx;
  libav::Packet packet;
  libav::Frame frame;
};

BufferedAacDecoder::BufferedAacDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// State. A moved-from decoder holds a null state and must not be used for decoding.
BufferedAacDecoder::BufferedAacDecoder(BufferedAacDecoder&&) noexcept = default;
BufferedAacDecoder& BufferedAacDecoder::operator=(BufferedAacDecoder&&) noexcept = default;
BufferedAacDecoder::~BufferedAacDecoder() = default;

std::expected<BufferedAacDecoder, std::string> new_buffered_aac_decoder(std::uint32_t sample_rate,
                                                                        std::uint8_t channels) {
  libav::route_logging();
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (codec == nullptr) return std::unexpected("no AAC decoder");
  // The context stores the rate as an int, so larger values are refused before the cast below.
  if (sample_rate == 0 || sample_rate > INT_MAX) return std::unexpected("invalid sample rate");
  auto state = std::make_unique<BufferedAacDecoder::State>();
  state->ctx.reset(avcodec_alloc_context3(codec));
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->ctx || !state->packet || !state->frame) return std::unexpected("out of memory");
  state->ctx->sample_rate = static_cast<int>(sample_rate);
  if (const int rc = av_channel_layout_from_mask(&state->ctx->ch_layout, buffered_aac_channel_mask(channels)); rc < 0)
    return std::unexpected(av_text(rc));
  if (const int rc = avcodec_open2(state->ctx.get(), codec, nullptr); rc < 0) return std::unexpected(av_text(rc));
  return BufferedAacDecoder(std::move(state));
}

bool decode_buffered_aac(BufferedAacDecoder& decoder, std::span<const std::uint8_t> packet, std::vector<float>& out) {
  out.clear();
  // The upper bound keeps size plus padding within an int. Since `out` is cleared first, a refusal
  // here leaves it empty.
  if (packet.empty() || packet.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  auto& s = *decoder.state_;
  if (!libav::load_packet(*s.packet, packet)) return false;
  s.packet->pts = 0;
  s.packet->duration = 1024;
  if (avcodec_send_packet(s.ctx.get(), s.packet.get()) < 0) return false;
  bool failed = false;
  // A packet gives one frame; the bound only keeps a misbehaving decoder from looping.
  for (int i = 0; i < 64; ++i) {
    const int rc = avcodec_receive_frame(s.ctx.get(), s.frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      failed = true;
      // Remembers the error but keeps draining, so that output left in the context does not mix
      // with the next packet's.
      continue;
    }
    // Further frames are appended: after 1,024 stereo frames the next one starts at index 2048.
    const std::size_t at = out.size();
    out.resize(at + libav::sample_count(*s.frame));
    if (!libav::interleave(*s.frame, std::span(out).subspan(at))) failed = true;
    av_frame_unref(s.frame.get());
  }
  // A packet that was accepted but gave no samples also counts as not decoded.
  return !failed && !out.empty();
}

std::optional<std::vector<float>> decode_buffered_aac(BufferedAacDecoder& decoder,
                                                      std::span<const std::uint8_t> packet) {
  std::vector<float> out;
  if (!decode_buffered_aac(decoder, packet, out)) return std::nullopt;
  return out;
}

}  // namespace ferrowind::codec

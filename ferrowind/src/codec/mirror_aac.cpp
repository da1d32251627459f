/*
 * Opens an AAC decoder from a configuration written bit by bit, then decodes one access unit per
 * call. The configuration goes to FFmpeg as extradata before the context is opened, so unsupported
 * parameters are refused before any context exists. Each decode loads the unit, takes its first
 * frame, drains whatever else comes out, and only then interleaves and clamps the first frame into
 * the caller's buffer. Packet and frame handles are reused between calls.
 */
#include "codec/mirror_aac.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/libav.hpp"

namespace ferrowind::codec {

namespace {

// The position in this table is the frequency index written into the configuration, so the order
// must not change: 44100 gives 4.
constexpr std::array<std::uint32_t, 12> kRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                  24000, 22050, 16000, 12000, 11025, 8000};

// Packs values most significant bit first, opening a new zero byte whenever the previous one is
// full; unused low bits of the last byte stay 0.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  // Ends the writer's use: the bytes move out while the bit count stays.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned used_ = 0;
};

// Upper bound of the 16-bit path's range.
constexpr float kMaxSample = 32767.0f / 32768.0f;

}  // namespace

// For LC at 44,100 Hz stereo the fields are 00010 0100 0010 0 00, giving the bytes 0x12 0x10. ELD
// takes 30 bits, so its fourth byte ends in two padding zeros.
std::optional<std::vector<std::uint8_t>> aac_audio_specific_config(std::uint32_t sample_rate, std::uint8_t channels,
                                                                   bool eld, std::uint32_t frame_length) {
  const auto rate = std::ranges::find(kRates, sample_rate);
  if (rate == kRates.end() || (channels != 1 && channels != 2)) return std::nullopt;
  if (eld ? (frame_length != 480 && frame_length != 512) : frame_length != 1024) return std::nullopt;
  const auto index = static_cast<std::uint32_t>(rate - kRates.begin());
  BitWriter w;
  if (eld) {
    w.put(31, 5);  // escape: object type 32 + 7, ER AAC ELD
    w.put(7, 6);
  } else {
    w.put(2, 5);
  }
  w.put(index, 4);
  w.put(channels, 4);
  // The frame length flag is 1 for the shorter ELD frame of 480 samples, and 0 for 512 and for
  // LC's 1,024.
  w.put(eld && frame_length == 480 ? 1 : 0, 1);
  w.put(0, 2);  // dependsOnCoreCoder, extensionFlag; for ELD the first two resilience flags
  if (eld) {
    w.put(0, 1);  // aacSpectralDataResilienceFlag
    w.put(0, 1);  // ldSbrPresentFlag
    w.put(0, 4);  // eldExtType: ELDEXT_TERM
    w.put(0, 2);  // epConfig
  }
  return w.take();
}

struct MirrorAacDecoder::State {
  libav::Context ctx;
  libav::Packet packet;
  libav::Frame frame;
  // Receives surplus output, so that draining does not overwrite the frame still to be delivered.
  libav::Frame extra;
};

MirrorAacDecoder::MirrorAacDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
MirrorAacDecoder::MirrorAacDecoder(MirrorAacDecoder&&) noexcept = default;
MirrorAacDecoder& MirrorAacDecoder::operator=(MirrorAacDecoder&&) noexcept = default;
MirrorAacDecoder::~MirrorAacDecoder() = default;

std::optional<MirrorAacDecoder> open_aac_decoder(std::uint32_t sample_rate, std::uint8_t channels, bool eld,
                                                 std::uint32_t frame_length) {
  const auto config = aac_audio_specific_config(sample_rate, channels, eld, frame_length);
  if (!config) return std::nullopt;
  libav::route_logging();
  // The float decoder: the fixed-point one refuses ELD with 480-sample frames.
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (codec == nullptr) return std::nullopt;
  auto state = std::make_unique<MirrorAacDecoder::State>();
  state->ctx.reset(avcodec_alloc_context3(codec));
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  state->extra.reset(av_frame_alloc());
  if (!state->ctx || !state->packet || !state->frame || !state->extra) return std::nullopt;
  AVCodecContext& ctx = *state->ctx;
  // Must come from FFmpeg's allocator because the context frees it. The zeroed padding is
  // required, as the library's bit readers may read past the end.
  ctx.extradata = static_cast<std::uint8_t*>(av_mallocz(config->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx.extradata == nullptr) return std::nullopt;
  std::memcpy(ctx.extradata, config->data(), config->size());
  ctx.extradata_size = static_cast<int>(config->size());
  ctx.sample_rate = static_cast<int>(sample_rate);
  av_channel_layout_default(&ctx.ch_layout, channels);
  if (avcodec_open2(&ctx, codec, nullptr) < 0) return std::nullopt;
  return MirrorAacDecoder(std::move(state));
}

std::optional<std::size_t> decode_aac_frame(MirrorAacDecoder& decoder, std::span<const std::uint8_t> unit,
                                            std::span<float> out) {
  if (unit.empty() || unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return std::nullopt;
  auto& s = *decoder.state_;
  if (!libav::load_packet(*s.packet, unit)) return std::nullopt;
  if (avcodec_send_packet(s.ctx.get(), s.packet.get()) < 0) return std::nullopt;
  // A unit that yields no frame yet is treated as a failure too, since one unit must give one
  // frame.
  if (avcodec_receive_frame(s.ctx.get(), s.frame.get()) < 0) return std::nullopt;
  // Bytes the frame did not take are decoded as a further frame, or fail: either way the unit
  // was not one whole frame. What they give is drained so the next unit starts clean.
  bool leftover = false;
  for (int i = 0; i < 64; ++i) {
    const int more = avcodec_receive_frame(s.ctx.get(), s.extra.get());
    if (more == AVERROR(EAGAIN) || more == AVERROR_EOF) break;
    // Reached for a further frame and for a decode error alike.
    leftover = true;
    av_frame_unref(s.extra.get());
  }
  const AVFrame& frame = *s.frame;
  const std::size_t n = libav::sample_count(frame);
  std::optional<std::size_t> result;
  // The size tests come first because `out.first(n)` is undefined when n exceeds the span. A
  // stereo LC frame needs 1024 * 2 = 2048 floats.
  if (!leftover && n <= kAacMaxFrameSamples && n <= out.size() &&
      libav::interleave_clamped(frame, out.first(n), -1.0f, kMaxSample))
    result = n;
  // Released only after the copy, as `frame` refers to the same buffers, and on the refused path
  // as well.
  av_frame_unref(s.frame.get());
  return result;
}

}  // namespace ferrowind::codec

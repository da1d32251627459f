/*
 * Picks the format a stream's audio is written at and opens the sink and resampler for it. The
 * same format goes to both, so they agree on rate and channels.
 */
#include "stream/pcm_output.hpp"

#include <algorithm>
#include <span>

namespace ferrowind::stream {

namespace {

class NullPcmSink final : public PcmSink {
 public:
  void write(std::span<const float>) override {}
  void flush() override {}
};

}  // namespace

AudioFormat pcm_output_format(const AudioOutputOptions& options, std::uint32_t source_rate,
                              std::uint8_t source_channels) {
  // The limit only lowers the count: with a limit of 2, six channels become 2 and mono stays 1.
  const std::uint8_t channels = options.max_channels ? std::min(*options.max_channels, source_channels)
                                                     : source_channels;
  return AudioFormat{.codec = AudioCodec::Pcm,
                     .bits = 32,
                     .channels = channels,
                     .sample_rate = options.sample_rate.value_or(source_rate)};
}

std::optional<codec::Resampler> output_resampler(std::uint32_t source_rate, const AudioFormat& format) {
  // Built for the output's channel count, so samples must be remixed before they reach it.
  return codec::new_resampler(source_rate, format.sample_rate, format.channels);
}

PcmOutput open_pcm_output(ReceiverEventSink& events, std::uint32_t source_rate, const AudioFormat& format) {
  auto sink = events.open_audio_sink(format);
  if (!sink) sink = std::make_unique<NullPcmSink>();
  return PcmOutput{.format = format, .sink = std::move(sink), .resampler = output_resampler(source_rate, format)};
}

}  // namespace ferrowind::stream

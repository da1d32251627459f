#pragma once

// Where a stream's decoded audio goes: the format it is written at, the application's PcmSink
// opened for that format, and the Resampler from the stream's own rate to it. Every audio
// stream opens its output here, so that each applies the server's output options alike and a
// stream whose application gives no sink plays into one that writes nothing.

#include <cstdint>
#include <memory>
#include <optional>

#include "codec/resample.hpp"
#include "sink.hpp"

namespace ferrowind::stream {

// The configured output rate and channel limit of the server; none keeps the stream's own.
struct AudioOutputOptions {
  std::optional<std::uint32_t> sample_rate = std::nullopt;
  std::optional<std::uint8_t> max_channels = std::nullopt;
};

// The format a source of `source_rate` and `source_channels` is written at: the configured rate
// (else the source's), 32-bit float samples, the source's channels down to the channel limit.
AudioFormat pcm_output_format(const AudioOutputOptions& options, std::uint32_t source_rate,
                              std::uint8_t source_channels);

// The resampler from `source_rate` to the format's rate, for its channels; none when the rates
// are equal or the resampler refuses them (codec::new_resampler).
std::optional<codec::Resampler> output_resampler(std::uint32_t source_rate, const AudioFormat& format);

struct PcmOutput {
  // What the sink was opened with.
  AudioFormat format;
  // Never null once opened: one that writes nothing when the application gave none.
  std::unique_ptr<PcmSink> sink;
  std::optional<codec::Resampler> resampler;
};

// Opens the application's sink for `format` and the resampler that brings audio of
// `source_rate` to it. Nothing is logged: each stream names its own output in its log.
PcmOutput open_pcm_output(ReceiverEventSink& events, std::uint32_t source_rate, const AudioFormat& format);

}  // namespace ferrowind::stream

#pragma once

// What brings decoded samples to the output format: the down-mix to the channel limit, and the
// `Resampler` from the stream's rate to the output rate. Each stream owns its own; only the
// read-only filter tables are shared between streams. Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ferrowind::codec {

// A band-limited sinc resampler for interleaved float samples with a fixed ratio, fed in steps
// of 128 input frames: 64 taps of a sinc windowed by a squared Blackman-Harris window, cut off
// at 0.95 of the Nyquist frequency of the lower rate, tabulated 128 times per input sample and
// interpolated linearly between neighbouring table points. Output frame n lies at input time
// n * input rate / output rate, tracked exactly; samples before the first input are zeros.
// The output does not depend on how the input is split between calls. Input short of a whole
// step waits in `pending` for the next call; `resampler_finish` hands on what is still held when
// the stream ends, so a stream of N input frames gives ceil(N * output rate / input rate).
class Resampler {
 public:
  static constexpr std::size_t kChunkFrames = 128;
  static constexpr std::size_t kTaps = 64;
  static constexpr std::size_t kOversampling = 128;

  std::size_t channels() const { return channels_; }
  std::size_t chunk_frames() const { return kChunkFrames; }
  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }
  // Interleaved samples waiting for a whole step.
  std::span<const float> pending() const { return pending_; }

 private:
  friend std::optional<Resampler> new_resampler(std::uint32_t, std::uint32_t, std::size_t);
  friend void resampler_process(Resampler&, std::span<const float>, std::vector<float>&);
  friend void resampler_finish(Resampler&, std::vector<float>&);
  Resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);
  void step(const float* interleaved, std::vector<float>& out);
  const float* kernel_for(std::uint64_t fraction);

  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  std::size_t channels_;
  std::vector<float> pending_;
  // Per channel: 64 frames of history then one step's frames.
  std::vector<float> history_;
  // Row p holds the taps at sub-sample offset p / 128 (rows 0 to 128); shared by the
  // resamplers of the same cutoff.
  std::shared_ptr<const std::vector<float>> table_;
  // The interpolated taps of each distinct output position, when there are few enough.
  std::vector<float> kernels_;
  std::vector<float> scratch_kernel_;
  std::uint64_t fraction_unit_ = 1;
  // Position of the next output frame in the history: whole frames and a fraction of
  // output_rate_.
  std::uint64_t position_ = 0;
  std::uint64_t fraction_ = 0;
  // Since the start or the last finish: samples fed and frames handed on.
  std::uint64_t input_samples_ = 0;
  std::uint64_t output_frames_ = 0;
};

// The largest factor between the two rates a `Resampler` takes, either way.
inline constexpr std::uint64_t kMaxRatio = 256;

// None when the rates are equal or either is 0, when one is more than kMaxRatio times the
// other, or for 0 channels.
std::optional<Resampler> new_resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);

// Feeds interleaved samples and appends the interleaved output that became ready to `out`.
void resampler_process(Resampler& r, std::span<const float> input, std::vector<float>& out);
// The same, returning the output (possibly empty).
std::vector<float> resampler_process(Resampler& r, std::span<const float> input);
// At the end of a stream: appends the output frames that still lie within the input fed (the
// input after its end counts as silence) and makes the resampler new, ready for another stream.
void resampler_finish(Resampler& r, std::vector<float>& out);

// Interleaved samples from `source_channels` to `output_channels`, clamped to -1..1 when the
// count shrinks; an incomplete last frame is dropped then. Six and eight channels (front left,
// front right, centre, low-frequency effects, then surround pairs) fold into stereo with the
// centre and surrounds at 0.707 and no low-frequency channel; other sources keep channels 0
// and 1. One output channel is the mean of that stereo pair; 3 or more keep the first channels.
// No output channel, or no source channel: nothing. A count that does not shrink passes the
// samples unchanged.
std::vector<float> downmix(std::vector<float> samples, std::uint8_t source_channels, std::uint8_t output_channels);

// The down-mix, then resampling when there is a `Resampler` (made for the output channels).
std::vector<float> remix_and_resample(std::vector<float> samples, std::uint8_t source_channels,
                                      std::uint8_t output_channels, std::optional<Resampler>& resampler);

}  // namespace ferrowind::codec

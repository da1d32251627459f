#include "codec/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

namespace ferrowind::codec {

namespace {

constexpr std::size_t kTaps = Resampler::kTaps;
constexpr std::size_t kHalf = kTaps / 2;
constexpr std::size_t kStep = Resampler::kChunkFrames;
constexpr std::size_t kHistory = kTaps;
constexpr std::size_t kChannelStride = kHistory + kStep;
constexpr std::size_t kRows = Resampler::kOversampling + 1;
// Distinct output positions whose taps are computed once at construction, at most.
constexpr std::uint64_t kMaxCachedKernels = 1024;

// Eight lanes of floats; without AVX the compiler splits them into pairs of SSE registers,
// which gives the same sums in the same order.
typedef float Lanes __attribute__((vector_size(32)));
typedef int LaneIndex __attribute__((vector_size(32)));

// Vectors are loaded in place and handed back through references, never returned: returning
// one would depend on the AVX calling convention.

// The 64 products of one output's taps, summed per lane in two chains (lane l holds taps l,
// l + 8, ...); what is left is the sum of the lanes.
[[gnu::always_inline]] inline void lane_products(const float* x, const float* k, Lanes& sum) {
  Lanes a0{}, a1{};
  for (std::size_t j = 0; j < kTaps; j += 16) {
    Lanes x0, x1, k0, k1;
    std::memcpy(&x0, x + j, sizeof x0);
    std::memcpy(&x1, x + j + 8, sizeof x1);
    std::memcpy(&k0, k + j, sizeof k0);
    std::memcpy(&k1, k + j + 8, sizeof k1);
    a0 += x0 * k0;
    a1 += x1 * k1;
  }
  sum = a0 + a1;
}

// Every output adds its lanes in this order, whether alone or eight at a time, so a sample
// does not depend on which of the two ways made it.
[[gnu::always_inline]] inline float lane_sum(const Lanes& s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Pairwise sums of neighbouring lanes, a's and b's side by side in each half.
[[gnu::always_inline]] inline void add_pairs(const Lanes& a, const Lanes& b, Lanes& out) {
  const LaneIndex even{0, 2, 8, 10, 4, 6, 12, 14}, odd{1, 3, 9, 11, 5, 7, 13, 15};
  out = __builtin_shuffle(a, b, even) + __builtin_shuffle(a, b, odd);
}

// lane_sum of eight vectors at once, into out[0..7]: a transpose folded into the additions, so
// eight sums cost seven shuffled additions instead of seven scalar ones and their extractions each.
[[gnu::always_inline]] inline void lane_sums8(const Lanes* v, float* out) {
  Lanes h0, h1, h2, h3, q0, q1;
  add_pairs(v[0], v[1], h0);
  add_pairs(v[2], v[3], h1);
  add_pairs(v[4], v[5], h2);
  add_pairs(v[6], v[7], h3);
  add_pairs(h0, h1, q0);
  add_pairs(h2, h3, q1);
  const LaneIndex low{0, 1, 2, 3, 8, 9, 10, 11}, high{4, 5, 6, 7, 12, 13, 14, 15};
  const Lanes s = __builtin_shuffle(q0, q1, low) + __builtin_shuffle(q0, q1, high);
  std::memcpy(out, &s, sizeof s);
}

[[gnu::always_inline]] inline float dot(const float* x, const float* k) {
  Lanes s;
  lane_products(x, k, s);
  return lane_sum(s);
}

// Where the next output lies: its whole frame in the history and which of the distinct
// positions' taps it takes.
struct Cursor {
  std::uint64_t position;
  std::uint64_t kernel;
};

// From one output frame to the next: the ratio's whole frames, and its fraction counted in
// distinct positions, which carries into one frame more when it wraps.
struct Advance {
  std::uint64_t whole;
  std::uint64_t kernel_step;
  std::uint64_t kernel_count;
  void operator()(Cursor& c) const {
    c.position += whole;
    c.kernel += kernel_step;
    if (c.kernel >= kernel_count) {
      c.kernel -= kernel_count;
      ++c.position;
    }
  }
};

constexpr std::uint64_t kLastFrame = kChannelStride - 1;

// Whole groups of 8 / kChannels frames, eight sums at a time, while the group's last frame has
// its taps in the history; returns the frames written.
template <std::size_t kChannels>
[[gnu::always_inline]] inline std::size_t filter_groups(const float* __restrict history, Cursor& at,
                                                        const Advance& advance, const float* __restrict kernels,
                                                        float* __restrict out) {
  constexpr std::size_t kFrames = 8 / kChannels;
  std::size_t n = 0;
  for (;;) {
    Cursor frame[kFrames];
    Cursor next = at;
    for (std::size_t f = 0; f < kFrames; ++f) {
      frame[f] = next;
      advance(next);
    }
    if (frame[kFrames - 1].position + kHalf > kLastFrame) return n;
    Lanes v[8];
    for (std::size_t i = 0; i < 8; ++i) {
      const Cursor& c = frame[i / kChannels];
      lane_products(history + (i % kChannels) * kChannelStride + c.position - (kHalf - 1), kernels + c.kernel * kTaps,
                    v[i]);
    }
    lane_sums8(v, out + n * kChannels);
    n += kFrames;
    at = next;
  }
}

// The output frames of one step whose taps come from the table of distinct positions; returns
// how many were written. Channel counts that divide eight go eight sums at a time (eight frames
// of mono, four of stereo, ...), the rest and the step's last frames one frame at a time. Built
// for AVX2 too, chosen at load time.
__attribute__((target_clones("avx2", "default"))) std::size_t filter_cached(const float* __restrict history,
                                                                            std::size_t channels, Cursor& cursor,
                                                                            const Advance& advance,
                                                                            const float* __restrict kernels,
                                                                            float* __restrict out) {
  Cursor at = cursor;
  std::size_t n = 0;
  switch (channels) {
    case 1: n = filter_groups<1>(history, at, advance, kernels, out); break;
    case 2: n = filter_groups<2>(history, at, advance, kernels, out); break;
    case 4: n = filter_groups<4>(history, at, advance, kernels, out); break;
    case 8: n = filter_groups<8>(history, at, advance, kernels, out); break;
    default: break;
  }
  while (at.position + kHalf <= kLastFrame) {
    const float* k = kernels + at.kernel * kTaps;
    const std::size_t first = at.position - (kHalf - 1);
    float* o = out + n * channels;
    for (std::size_t c = 0; c < channels; ++c) o[c] = dot(history + c * kChannelStride + first, k);
    ++n;
    advance(at);
  }
  cursor = at;
  return n;
}

double windowed_sinc(double tau, double cutoff) {
  const double x = (tau + static_cast<double>(kHalf)) / static_cast<double>(kTaps);
  const double w = 0.35875 - 0.48829 * std::cos(2 * M_PI * x) + 0.14128 * std::cos(4 * M_PI * x) -
                   0.01168 * std::cos(6 * M_PI * x);
  const double arg = M_PI * cutoff * tau;
  const double sinc = tau == 0 ? 1.0 : std::sin(arg) / arg;
  return cutoff * sinc * w * w;
}

// Row p, tap j: the input frame j - 31 frames from the output's whole position, seen from an
// output p / 128 of a frame past it. Scaled so that the taps of row 0 sum to 1.
std::vector<float> build_table(float cutoff) {
  std::vector<double> rows(kRows * kTaps);
  for (std::size_t p = 0; p < kRows; ++p)
    for (std::size_t j = 0; j < kTaps; ++j)
      rows[p * kTaps + j] = windowed_sinc(
          static_cast<double>(kHalf - 1) + static_cast<double>(p) / 128.0 - static_cast<double>(j), cutoff);
  const double gain = 1.0 / std::accumulate(rows.begin(), rows.begin() + kTaps, 0.0);
  std::vector<float> table(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) table[i] = static_cast<float>(rows[i] * gain);
  return table;
}

// Tables already built, by cutoff: every up-sampler shares one, and a stream's start does not
// pay for the sines again. Bounded, since the cutoff of a down-sampler follows the sender's rate;
// a table dropped from here lives on in the resamplers that hold it.
std::shared_ptr<const std::vector<float>> shared_table(float cutoff) {
  constexpr std::size_t kKeptTables = 8;
  static std::mutex mutex;
  static std::vector<std::pair<float, std::shared_ptr<const std::vector<float>>>> kept;
  std::lock_guard lock(mutex);
  for (const auto& [c, table] : kept)
    if (c == cutoff) return table;
  auto table = std::make_shared<const std::vector<float>>(build_table(cutoff));
  if (kept.size() == kKeptTables) kept.erase(kept.begin());
  kept.emplace_back(cutoff, table);
  return table;
}

}  // namespace

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels)
    : input_rate_(input_rate), output_rate_(output_rate), channels_(channels) {
  pending_.reserve(channels * kStep);
  history_.assign(channels * kChannelStride, 0.0f);
  scratch_kernel_.assign(kTaps, 0.0f);

  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
  table_ = shared_table(cutoff);

  const std::uint64_t unit = std::gcd(input_rate, output_rate);
  const std::uint64_t distinct = output_rate / unit;
  if (distinct <= kMaxCachedKernels) {
    std::vector<float> cache(distinct * kTaps);
    for (std::uint64_t k = 0; k < distinct; ++k)
      std::memcpy(&cache[k * kTaps], kernel_for(k * unit), kTaps * sizeof(float));
    kernels_ = std::move(cache);
    fraction_unit_ = unit;
  }
  position_ = kHistory;
}

// The taps for an output a fraction / output_rate_ of a frame past its whole position.
const float* Resampler::kernel_for(std::uint64_t fraction) {
  if (!kernels_.empty() && fraction % fraction_unit_ == 0 && fraction / fraction_unit_ * kTaps < kernels_.size())
    return &kernels_[fraction / fraction_unit_ * kTaps];
  const std::uint64_t sub = fraction * Resampler::kOversampling;
  const std::uint64_t row = sub / output_rate_;
  const auto weight = static_cast<float>(static_cast<double>(sub % output_rate_) / output_rate_);
  const float* lo = &(*table_)[row * kTaps];
  const float* hi = lo + kTaps;
  for (std::size_t j = 0; j < kTaps; ++j) scratch_kernel_[j] = (1.0f - weight) * lo[j] + weight * hi[j];
  return scratch_kernel_.data();
}

void Resampler::step(const float* interleaved, std::vector<float>& out) {
  const std::size_t ch = channels_;
  for (std::size_t c = 0; c < ch; ++c) {
    float* h = &history_[c * kChannelStride + kHistory];
    for (std::size_t i = 0; i < kStep; ++i) h[i] = interleaved[i * ch + c];
  }
  const std::uint64_t whole = input_rate_ / output_rate_;
  const std::uint64_t part = input_rate_ % output_rate_;
  const std::uint64_t last = kChannelStride - 1;
  if (!kernels_.empty()) {
    // At most one frame more than the step's share of the ratio.
    const std::size_t most = kStep * output_rate_ / input_rate_ + 2;
    const std::size_t at = out.size();
    out.resize(at + most * ch);
    // Both the fraction and its step are multiples of the rates' common divisor, so the fraction
    // always names one of the distinct positions exactly.
    Cursor cursor{position_, fraction_ / fraction_unit_};
    const Advance advance{whole, part / fraction_unit_, output_rate_ / fraction_unit_};
    const std::size_t n = filter_cached(history_.data(), ch, cursor, advance, kernels_.data(), out.data() + at);
    out.resize(at + n * ch);
    position_ = cursor.position;
    fraction_ = cursor.kernel * fraction_unit_;
  }
  while (position_ + kHalf <= last) {
    const float* k = kernel_for(fraction_);
    const std::size_t first = position_ - (kHalf - 1);
    for (std::size_t c = 0; c < ch; ++c) out.push_back(dot(&history_[c * kChannelStride + first], k));
    position_ += whole;
    fraction_ += part;
    if (fraction_ >= output_rate_) {
      fraction_ -= output_rate_;
      ++position_;
    }
  }
  for (std::size_t c = 0; c < ch; ++c) {
    float* h = &history_[c * kChannelStride];
    std::memmove(h, h + kStep, kHistory * sizeof(float));
  }
  position_ -= kStep;
}

std::optional<Resampler> new_resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels) {
  // An input rate of 0 (a sender's "sr") would make the ratio infinite, and one of a few hertz
  // would turn each packet into millions of frames.
  if (input_rate == 0 || output_rate == 0 || input_rate == output_rate || channels == 0) return std::nullopt;
  if (std::uint64_t{input_rate} * kMaxRatio < output_rate || std::uint64_t{output_rate} * kMaxRatio < input_rate)
    return std::nullopt;
  return Resampler(input_rate, output_rate, channels);
}

void resampler_process(Resampler& r, std::span<const float> input, std::vector<float>& out) {
  const std::size_t before = out.size();
  r.input_samples_ += input.size();
  const std::size_t chunk = r.channels_ * Resampler::kChunkFrames;
  const double ratio = static_cast<double>(r.output_rate_) / r.input_rate_;
  const auto per_step = static_cast<std::size_t>(std::ceil(ratio * Resampler::kChunkFrames)) + 1;
  out.reserve(out.size() + (r.pending_.size() + input.size()) / chunk * per_step * r.channels_);
  while (!input.empty()) {
    if (r.pending_.empty() && input.size() >= chunk) {
      r.step(input.data(), out);
      input = input.subspan(chunk);
      continue;
    }
    const std::size_t take = std::min(chunk - r.pending_.size(), input.size());
    r.pending_.insert(r.pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (r.pending_.size() == chunk) {
      r.step(r.pending_.data(), out);
      r.pending_.clear();
    }
  }
  r.output_frames_ += (out.size() - before) / r.channels_;
}

void resampler_finish(Resampler& r, std::vector<float>& out) {
  const std::uint64_t input_frames = r.input_samples_ / r.channels_;
  const std::uint64_t due = (input_frames * r.output_rate_ + r.input_rate_ - 1) / r.input_rate_;
  if (r.output_frames_ < due) {
    // A frame needs half the taps of input past its position: the pending part of a step,
    // padded with silence, and one more step of silence reach every frame still due.
    const std::size_t chunk = r.channels_ * Resampler::kChunkFrames;
    const std::size_t start = out.size();
    r.pending_.resize(chunk, 0.0f);
    r.step(r.pending_.data(), out);
    const std::vector<float> silence(chunk, 0.0f);
    r.step(silence.data(), out);
    const std::uint64_t made = (out.size() - start) / r.channels_;
    out.resize(start + std::min(made, due - r.output_frames_) * r.channels_);
  }
  r.pending_.clear();
  std::fill(r.history_.begin(), r.history_.end(), 0.0f);
  r.position_ = kHistory;
  r.fraction_ = 0;
  r.input_samples_ = 0;
  r.output_frames_ = 0;
}

std::vector<float> resampler_process(Resampler& r, std::span<const float> input) {
  std::vector<float> out;
  resampler_process(r, input, out);
  return out;
}

std::vector<float> downmix(std::vector<float> samples, std::uint8_t source_channels, std::uint8_t output_channels) {
  if (source_channels == 0 || output_channels == 0) return {};
  if (output_channels >= source_channels) return samples;
  const std::size_t frames = samples.size() / source_channels;
  const float k = 0.707f;
  std::vector<float> out(frames * output_channels);
  const float* in = samples.data();
  for (std::size_t i = 0; i < frames; ++i) {
    const float* s = in + i * source_channels;
    float* o = &out[i * output_channels];
    if (output_channels > 2) {
      std::copy_n(s, output_channels, o);
    } else {
      float left = s[0];
      float right = source_channels > 1 ? s[1] : s[0];
      if (source_channels == 6) {
        left = (s[0] + k * s[2]) + k * s[4];
        right = (s[1] + k * s[2]) + k * s[5];
      } else if (source_channels == 8) {
        left = ((s[0] + k * s[2]) + k * s[4]) + k * s[6];
        right = ((s[1] + k * s[2]) + k * s[5]) + k * s[7];
      }
      if (output_channels == 2) {
        o[0] = left;
        o[1] = right;
      } else {
        o[0] = 0.5f * (left + right);
      }
    }
    for (std::size_t c = 0; c < output_channels; ++c) o[c] = std::min(std::max(o[c], -1.0f), 1.0f);
  }
  return out;
}

std::vector<float> remix_and_resample(std::vector<float> samples, std::uint8_t source_channels,
                                      std::uint8_t output_channels, std::optional<Resampler>& resampler) {
  std::vector<float> mixed = downmix(std::move(samples), source_channels, output_channels);
  if (!resampler) return mixed;
  return resampler_process(*resampler, mixed);
}

}  // namespace ferrowind::codec

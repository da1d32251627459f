// The decoders and the resampler beside the libraries they stand with:
// - ALAC decoding of the same packets by the receiver's decoder and by libavcodec's, in 352-frame
//   packets (what AirPlay senders send) and 4096-frame ones, compressed (tones with noise) and
//   verbatim (full-scale noise, which the encoder cannot shrink), encoded here by libavcodec;
// - 60 s from 44.1 to 48 kHz, mono and stereo, fed in 352-frame packets, through the receiver's
//   `Resampler`, libsoxr at several qualities and libswresample at its defaults, each with its
//   measured pass-band loss at 19 and 20 kHz and its image rejection as counters, and the cost
//   of making each resampler;
// - AAC-LC access units through `decode_aac_frame` and through libavcodec called directly
//   (send, receive, no conversion): the difference is the wrapper's cost per unit.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "codec/alac.hpp"
#include "codec/mirror_aac.hpp"
#include "codec/resample.hpp"

namespace {

using namespace ferrowind::codec;

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;

struct Encoded {
  std::vector<std::uint8_t> extradata;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t frames = 0;
};

// Stereo tones with a little noise (or full-scale noise), as planar samples in the encoder's own
// format, handed over `packet_frames` at a time (0: the encoder's own frame size).
Encoded encode(AVCodecID id, AVSampleFormat format, int bits, int seconds, int rate, int packet_frames = 0,
               bool noise = false) {
  Encoded out;
  const AVCodec* codec = avcodec_find_encoder(id);
  Context ctx(avcodec_alloc_context3(codec));
  ctx->sample_fmt = format;
  ctx->sample_rate = rate;
  ctx->bits_per_raw_sample = bits;
  ctx->bit_rate = 128000;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return out;
  out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::mt19937 rng(3);
  const int total = seconds * rate;
  const int step = packet_frames > 0 ? std::min(packet_frames, ctx->frame_size) : ctx->frame_size;
  for (int at = 0; at <= total; at += step) {
    const bool flush = at == total;
    if (!flush) {
      frame->nb_samples = std::min(step, total - at);
      frame->format = format;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      av_frame_get_buffer(frame, 0);
      for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < frame->nb_samples; ++i) {
          const double t = static_cast<double>(at + i) / rate;
          const double v = noise ? 0.999 * (static_cast<double>(rng() % 65535) / 32767.0 - 1.0)
                                 : 0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                                       0.2 * std::sin(2 * M_PI * 1870 * t) +
                                       0.01 * (static_cast<double>(rng() % 2001) / 1000.0 - 1.0);
          if (format == AV_SAMPLE_FMT_FLTP)
            reinterpret_cast<float*>(frame->data[c])[i] = static_cast<float>(v);
          else if (format == AV_SAMPLE_FMT_S16P)
            reinterpret_cast<std::int16_t*>(frame->data[c])[i] = static_cast<std::int16_t>(v * 32767);
          else
            reinterpret_cast<std::int32_t*>(frame->data[c])[i] = static_cast<std::int32_t>(v * 8388607) * 256;
        }
      }
      frame->pts = at;
    }
    avcodec_send_frame(ctx.get(), flush ? nullptr : frame);
    while (avcodec_receive_packet(ctx.get(), pkt) == 0) {
      out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    av_frame_unref(frame);
  }
  out.frames = static_cast<std::size_t>(total);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  return out;
}

// The benchmarks' ALAC cases: bit depth, frames per packet, verbatim packets.
struct AlacCase {
  int bits;
  int frames;
  bool verbatim;
};
AlacCase alac_case(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0};
}

// Whether a packet's first element is sent verbatim (its escape flag).
bool is_verbatim(const std::vector<std::uint8_t>& p) { return p.size() > 2 && (p[2] & 0x02) != 0; }

const Encoded& alac_fixture(const AlacCase& c) {
  static std::map<std::tuple<int, int, bool>, Encoded> fixtures;
  auto [it, fresh] = fixtures.try_emplace({c.bits, c.frames, c.verbatim});
  if (fresh)
    it->second = encode(AV_CODEC_ID_ALAC, c.bits == 24 ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P, c.bits, 10, 44100,
                        c.frames, c.verbatim);
  return it->second;
}

// The fixture, or an error on the state when it does not hold the packets its name says.
const Encoded* checked_alac_fixture(benchmark::State& state) {
  const AlacCase c = alac_case(state);
  const Encoded& e = alac_fixture(c);
  const auto verbatim = std::ranges::count_if(e.packets, is_verbatim);
  if (e.packets.empty() || (c.verbatim ? verbatim * 10 < std::ssize(e.packets) * 9 : verbatim != 0)) {
    state.SkipWithError("the encoder did not make the packets asked for");
    return nullptr;
  }
  return &e;
}

// The 36-byte "alac" atom as libavcodec writes it holds the config at bytes 12 to 35.
std::vector<std::uint8_t> cookie_of(const Encoded& e) {
  std::vector<std::uint8_t> cookie(24, 0);
  cookie.insert(cookie.end(), e.extradata.begin() + 12, e.extradata.begin() + 36);
  return cookie;
}

// A decoder opened on the stream's configuration record, and the stream's packets ready to send.
Context open_decoder(const AVCodec* codec, const Encoded& e, int rate) {
  Context ctx(avcodec_alloc_context3(codec));
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(e.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, e.extradata.data(), e.extradata.size());
  ctx->extradata_size = static_cast<int>(e.extradata.size());
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) ctx.reset();
  return ctx;
}

std::vector<AVPacket*> make_packets(const Encoded& e) {
  std::vector<AVPacket*> packets;
  for (const auto& p : e.packets) {
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    packets.push_back(pkt);
  }
  return packets;
}

// Peer: libavcodec's ALAC decoder fed the same packets, its frames taken as they come (planar,
// no conversion), so it pays for decoding only, as ours does for decoding into interleaved PCM.
void BM_AlacDecode_Ferrowind(benchmark::State& state) {
  const Encoded* e = checked_alac_fixture(state);
  if (e == nullptr) return;
  const std::uint32_t sample_bytes = static_cast<std::uint32_t>(alac_case(state).bits) / 8;
  AlacDecoder d(2, sample_bytes * 2);
  if (!alac_config_from_cookie(d, cookie_of(*e))) {
    state.SkipWithError("cookie refused");
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{sample_bytes} * 2 * d.frame_length());
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& p : e->packets) total += alac_decode_packet(d, p, out);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e->frames));
}

void BM_AlacDecode_Libavcodec(benchmark::State& state) {
  const Encoded* e = checked_alac_fixture(state);
  if (e == nullptr) return;
  Context ctx = open_decoder(avcodec_find_decoder(AV_CODEC_ID_ALAC), *e, 44100);
  if (!ctx) {
    state.SkipWithError("libavcodec refused the stream");
    return;
  }
  std::vector<AVPacket*> packets = make_packets(*e);
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    std::size_t total = 0;
    for (AVPacket* pkt : packets) {
      avcodec_send_packet(ctx.get(), pkt);
      while (avcodec_receive_frame(ctx.get(), frame) == 0) {
        total += static_cast<std::size_t>(frame->nb_samples);
        av_frame_unref(frame);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e->frames));
  av_frame_free(&frame);
  for (AVPacket* pkt : packets) av_packet_free(&pkt);
}

// Bit depth, frames per packet, verbatim.
void alac_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "frames", "verbatim"});
  for (int bits : {16, 24})
    for (int frames : {352, 4096})
      for (int verbatim : {0, 1}) b->Args({bits, frames, verbatim});
}
BENCHMARK(BM_AlacDecode_Ferrowind)->Apply(alac_cases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlacDecode_Libavcodec)->Apply(alac_cases)->Unit(benchmark::kMillisecond);

constexpr std::size_t kPacketFrames = 352;
constexpr std::size_t kResampleFrames = 60 * 44100;
constexpr std::uint32_t kInRate = 44100;
constexpr std::uint32_t kOutRate = 48000;

const std::vector<float>& resample_input(std::size_t channels) {
  static const std::vector<float> stereo = [] {
    std::vector<float> v(2 * kResampleFrames);
    for (std::size_t i = 0; i < kResampleFrames; ++i) {
      v[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kInRate));
      v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 7000.0 * static_cast<double>(i) / kInRate));
    }
    return v;
  }();
  static const std::vector<float> mono = [] {
    std::vector<float> v(kResampleFrames);
    for (std::size_t i = 0; i < kResampleFrames; ++i) v[i] = stereo[2 * i];
    return v;
  }();
  return channels == 1 ? mono : stereo;
}

// A resampler under test: made for a channel count, then fed interleaved packets, appending
// what it makes to `out`.
class AnyResampler {
 public:
  virtual ~AnyResampler() = default;
  virtual bool ok() const = 0;
  virtual void process(std::span<const float> in, std::vector<float>& out) = 0;
};

class OursResampler final : public AnyResampler {
 public:
  explicit OursResampler(std::size_t channels) : r_(new_resampler(kInRate, kOutRate, channels)) {}
  bool ok() const override { return r_.has_value(); }
  void process(std::span<const float> in, std::vector<float>& out) override { resampler_process(*r_, in, out); }

 private:
  std::optional<Resampler> r_;
};

// The recipes libsoxr is measured at. Its medium quality is the one nearest ours: the lowest
// whose pass band reaches 20 kHz (its low quality loses 22 dB there), and still stricter than
// ours in the pass band and in image rejection, as the counters show.
enum class SoxrQuality { Low, Medium, High };
soxr_quality_spec_t soxr_quality(SoxrQuality q) {
  switch (q) {
    case SoxrQuality::Low: return soxr_quality_spec(SOXR_LQ, 0);
    case SoxrQuality::Medium: return soxr_quality_spec(SOXR_MQ, 0);
    case SoxrQuality::High: break;
  }
  return soxr_quality_spec(SOXR_HQ, 0);
}

class SoxrResampler final : public AnyResampler {
 public:
  SoxrResampler(std::size_t channels, SoxrQuality q) : channels_(channels) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality(q);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(kInRate, kOutRate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr) soxr_ = nullptr;
  }
  ~SoxrResampler() override { soxr_delete(soxr_); }
  bool ok() const override { return soxr_ != nullptr; }
  void process(std::span<const float> in, std::vector<float>& out) override {
    const std::size_t frames = in.size() / channels_;
    const std::size_t room = frames * kOutRate / kInRate + 64;
    const std::size_t at = out.size();
    out.resize(at + room * channels_);
    std::size_t done = 0, made = 0;
    soxr_process(soxr_, in.data(), frames, &done, &out[at], room, &made);
    out.resize(at + made * channels_);
  }

 private:
  std::size_t channels_;
  soxr_t soxr_ = nullptr;
};

// Called as its users call it: room for what this packet can give, by swr_get_out_samples.
class SwrResampler final : public AnyResampler {
 public:
  explicit SwrResampler(std::size_t channels) : channels_(channels) {
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(channels));
    if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, kOutRate, &layout, AV_SAMPLE_FMT_FLT, kInRate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0)
      swr_free(&swr_);
  }
  ~SwrResampler() override { swr_free(&swr_); }
  bool ok() const override { return swr_ != nullptr; }
  void process(std::span<const float> in, std::vector<float>& out) override {
    const int frames = static_cast<int>(in.size() / channels_);
    const int room = swr_get_out_samples(swr_, frames);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room) * channels_);
    const auto* i = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* o = reinterpret_cast<std::uint8_t*>(&out[at]);
    const int made = swr_convert(swr_, &o, room, &i, frames);
    out.resize(at + static_cast<std::size_t>(std::max(made, 0)) * channels_);
  }

 private:
  std::size_t channels_;
  SwrContext* swr_ = nullptr;
};

// Amplitude of the output's component at `hz`, over exactly one second of output (a whole
// number of cycles, so neighbouring tones do not leak into each other).
double amplitude_at(std::span<const float> one_second, double hz) {
  std::complex<double> sum = 0;
  const double w = 2 * M_PI * hz / kOutRate;
  for (std::size_t i = 0; i < one_second.size(); ++i)
    sum += static_cast<double>(one_second[i]) * std::polar(1.0, -w * static_cast<double>(i));
  return 2 * std::abs(sum) / static_cast<double>(one_second.size());
}

// A mono tone through a fresh resampler, the second after its first half second.
std::vector<float> tone_through(const std::function<std::unique_ptr<AnyResampler>()>& make, double hz) {
  auto r = make();
  if (!r->ok()) return {};
  std::vector<float> in(2 * kInRate);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kInRate));
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += kPacketFrames)
    r->process(std::span(in).subspan(at, std::min(kPacketFrames, in.size() - at)), out);
  if (out.size() < kOutRate * 3 / 2) return {};
  return {out.begin() + kOutRate / 2, out.begin() + kOutRate / 2 + kOutRate};
}

// The resampler's pass-band loss at 19 and 20 kHz (dB) and how far below the 20 kHz tone its
// image at 44.1 - 20 kHz (folded to 23.9 kHz) lies (dB), as the benchmark's counters.
void report_quality(benchmark::State& state, const std::function<std::unique_ptr<AnyResampler>()>& make) {
  const auto at19 = tone_through(make, 19000);
  const auto at20 = tone_through(make, 20000);
  if (at19.empty() || at20.empty()) {
    state.SkipWithError("the resampler gave too little output");
    return;
  }
  const double a20 = amplitude_at(at20, 20000);
  state.counters["loss_19k_dB"] = 20 * std::log10(amplitude_at(at19, 19000) / 0.5);
  state.counters["loss_20k_dB"] = 20 * std::log10(a20 / 0.5);
  state.counters["image_dBc"] = 20 * std::log10(amplitude_at(at20, kOutRate - (kInRate - 20000.0)) / a20);
}

// 60 s through a resampler made for each pass; packets of 352 frames.
// The quality counters come from the same kind of resampler made for one channel.
void run_resampler(benchmark::State& state, const std::function<std::unique_ptr<AnyResampler>(std::size_t)>& make) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const auto& input = resample_input(channels);
  if (!make(channels)->ok()) {
    state.SkipWithError("the resampler refused the rates");
    return;
  }
  std::vector<float> out;
  out.reserve(channels * (60 * kOutRate + 8192));
  for (auto _ : state) {
    auto r = make(channels);
    out.clear();
    for (std::size_t at = 0; at < input.size(); at += channels * kPacketFrames)
      r->process(std::span(input).subspan(at, std::min(channels * kPacketFrames, input.size() - at)), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResampleFrames));
  report_quality(state, [&] { return make(1); });
}

// Making a resampler and feeding it its first packet (where a library builds what it builds
// late): what a stream's start costs.
void make_resampler(benchmark::State& state, const std::function<std::unique_ptr<AnyResampler>(std::size_t)>& make) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const auto& input = resample_input(channels);
  std::vector<float> out;
  out.reserve(channels * 1024);
  for (auto _ : state) {
    auto r = make(channels);
    out.clear();
    r->process(std::span(input).first(channels * kPacketFrames), out);
    benchmark::DoNotOptimize(out.data());
  }
}

std::unique_ptr<AnyResampler> ours(std::size_t channels) { return std::make_unique<OursResampler>(channels); }
std::unique_ptr<AnyResampler> swr(std::size_t channels) { return std::make_unique<SwrResampler>(channels); }
std::function<std::unique_ptr<AnyResampler>(std::size_t)> soxr(SoxrQuality q) {
  return [q](std::size_t channels) { return std::make_unique<SoxrResampler>(channels, q); };
}

// Peers: libsoxr, whose quality nearest ours (medium) is the fair one for speed (the counters
// show each one's quality), and libswresample at its defaults; all fed the same 352-frame packets.
void BM_Resample60s_Ferrowind(benchmark::State& state) { run_resampler(state, ours); }
void BM_Resample60s_SoxrLq(benchmark::State& state) { run_resampler(state, soxr(SoxrQuality::Low)); }
void BM_Resample60s_SoxrMq(benchmark::State& state) { run_resampler(state, soxr(SoxrQuality::Medium)); }
void BM_Resample60s_SoxrHq(benchmark::State& state) { run_resampler(state, soxr(SoxrQuality::High)); }
void BM_Resample60s_Swresample(benchmark::State& state) { run_resampler(state, swr); }

BENCHMARK(BM_Resample60s_Ferrowind)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60s_SoxrLq)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60s_SoxrMq)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60s_SoxrHq)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60s_Swresample)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Peer: libsoxr's creation at the same qualities, its first packet included in both.
void BM_ResamplerStart_Ferrowind(benchmark::State& state) { make_resampler(state, ours); }
void BM_ResamplerStart_SoxrMq(benchmark::State& state) { make_resampler(state, soxr(SoxrQuality::Medium)); }
void BM_ResamplerStart_SoxrHq(benchmark::State& state) { make_resampler(state, soxr(SoxrQuality::High)); }
BENCHMARK(BM_ResamplerStart_Ferrowind)->ArgName("channels")->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResamplerStart_SoxrMq)->ArgName("channels")->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResamplerStart_SoxrHq)->ArgName("channels")->Arg(2)->Unit(benchmark::kMicrosecond);

const Encoded& aac_fixture() {
  static const Encoded e = encode(AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0, 5, 44100);
  return e;
}

// Peer: libavcodec's AAC decoder called directly on the same units (send, receive until it has
// no more, no conversion): what the wrapper adds is its own cost.
void BM_AacUnit_Ferrowind(benchmark::State& state) {
  const Encoded& e = aac_fixture();
  auto decoder = open_aac_decoder(44100, 2, false, 1024);
  if (!decoder || e.packets.empty()) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<float> out(kAacMaxFrameSamples);
  std::size_t i = 0;
  for (auto _ : state) {
    auto n = decode_aac_frame(*decoder, e.packets[i], out);
    benchmark::DoNotOptimize(n);
    if (++i == e.packets.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_AacUnit_LibavcodecDirect(benchmark::State& state) {
  const Encoded& e = aac_fixture();
  Context ctx = open_decoder(avcodec_find_decoder_by_name("aac"), e, 44100);
  if (!ctx || e.packets.empty()) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<AVPacket*> packets = make_packets(e);
  AVFrame* frame = av_frame_alloc();
  std::size_t i = 0;
  for (auto _ : state) {
    avcodec_send_packet(ctx.get(), packets[i]);
    while (avcodec_receive_frame(ctx.get(), frame) == 0) av_frame_unref(frame);
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  av_frame_free(&frame);
  for (AVPacket* pkt : packets) av_packet_free(&pkt);
}

BENCHMARK(BM_AacUnit_Ferrowind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AacUnit_LibavcodecDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

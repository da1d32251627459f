// The decoders and the resampler beside the libraries they stand with:
// - ALAC decoding of the same packets by the receiver's decoder and by libavcodec's (16- and
//   24-bit stereo, 10 s of tones with noise, encoded here by libavcodec's ALAC encoder);
// - 60 s of stereo from 44.1 to 48 kHz, fed in 352-frame packets, through the receiver's
//   `Resampler`, libsoxr at its high quality and libswresample at its defaults;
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

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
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

// Stereo tones with a little noise, as planar samples in the encoder's own format.
Encoded encode(AVCodecID id, AVSampleFormat format, int bits, int seconds, int rate) {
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
  for (int at = 0; at <= total; at += ctx->frame_size) {
    const bool flush = at == total;
    if (!flush) {
      frame->nb_samples = std::min(ctx->frame_size, total - at);
      frame->format = format;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      av_frame_get_buffer(frame, 0);
      for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < frame->nb_samples; ++i) {
          const double t = static_cast<double>(at + i) / rate;
          const double v = 0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * 1870 * t) +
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

const Encoded& alac_fixture(int bits) {
  static const Encoded e16 = encode(AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S16P, 16, 10, 44100);
  static const Encoded e24 = encode(AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S32P, 24, 10, 44100);
  return bits == 24 ? e24 : e16;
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

void BM_AlacDecode_Ferrowind(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const Encoded& e = alac_fixture(bits);
  const std::uint32_t sample_bytes = static_cast<std::uint32_t>(bits) / 8;
  AlacDecoder d(2, sample_bytes * 2);
  if (!alac_config_from_cookie(d, cookie_of(e))) {
    state.SkipWithError("cookie refused");
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{sample_bytes} * 2 * d.frame_length());
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& p : e.packets) total += alac_decode_packet(d, p, out);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.frames));
}

void BM_AlacDecode_Libavcodec(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const Encoded& e = alac_fixture(bits);
  Context ctx = open_decoder(avcodec_find_decoder(AV_CODEC_ID_ALAC), e, 44100);
  if (!ctx) {
    state.SkipWithError("libavcodec refused the stream");
    return;
  }
  std::vector<AVPacket*> packets = make_packets(e);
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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.frames));
  av_frame_free(&frame);
  for (AVPacket* pkt : packets) av_packet_free(&pkt);
}

BENCHMARK(BM_AlacDecode_Ferrowind)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlacDecode_Libavcodec)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

constexpr std::size_t kPacketFrames = 352;
constexpr std::size_t kResampleFrames = 60 * 44100;

const std::vector<float>& resample_input() {
  static const std::vector<float> input = [] {
    std::vector<float> v(2 * kResampleFrames);
    for (std::size_t i = 0; i < kResampleFrames; ++i) {
      v[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 44100));
      v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 7000.0 * static_cast<double>(i) / 44100));
    }
    return v;
  }();
  return input;
}

void BM_Resample60sStereo_Ferrowind(benchmark::State& state) {
  const auto& input = resample_input();
  std::vector<float> out;
  out.reserve(2 * 60 * 48000 + 4096);
  for (auto _ : state) {
    auto r = new_resampler(44100, 48000, 2);
    out.clear();
    for (std::size_t at = 0; at < input.size(); at += 2 * kPacketFrames) {
      const std::size_t n = std::min(2 * kPacketFrames, input.size() - at);
      resampler_process(*r, std::span(input).subspan(at, n), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResampleFrames));
}

void BM_Resample60sStereo_SoxrHq(benchmark::State& state) {
  const auto& input = resample_input();
  std::vector<float> out(2 * 60 * 48000 + 8192);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  for (auto _ : state) {
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(44100, 48000, 2, &error, &io, &quality, &runtime);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    std::size_t written = 0;
    for (std::size_t at = 0; at < input.size(); at += 2 * kPacketFrames) {
      const std::size_t frames = std::min(2 * kPacketFrames, input.size() - at) / 2;
      std::size_t done = 0, made = 0;
      soxr_process(soxr, &input[at], frames, &done, &out[2 * written], out.size() / 2 - written, &made);
      written += made;
    }
    benchmark::DoNotOptimize(written);
    soxr_delete(soxr);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResampleFrames));
}

void BM_Resample60sStereo_Swresample(benchmark::State& state) {
  const auto& input = resample_input();
  std::vector<float> out(2 * 60 * 48000 + 8192);
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  for (auto _ : state) {
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_FLT, 44100, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
      state.SkipWithError("libswresample refused");
      swr_free(&swr);
      return;
    }
    std::size_t written = 0;
    for (std::size_t at = 0; at < input.size(); at += 2 * kPacketFrames) {
      const int frames = static_cast<int>(std::min(2 * kPacketFrames, input.size() - at) / 2);
      const auto* in = reinterpret_cast<const std::uint8_t*>(&input[at]);
      auto* o = reinterpret_cast<std::uint8_t*>(&out[2 * written]);
      const int made = swr_convert(swr, &o, static_cast<int>(out.size() / 2 - written), &in, frames);
      if (made > 0) written += static_cast<std::size_t>(made);
    }
    benchmark::DoNotOptimize(written);
    swr_free(&swr);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResampleFrames));
}

BENCHMARK(BM_Resample60sStereo_Ferrowind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60sStereo_SoxrHq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample60sStereo_Swresample)->Unit(benchmark::kMillisecond);

const Encoded& aac_fixture() {
  static const Encoded e = encode(AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0, 5, 44100);
  return e;
}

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

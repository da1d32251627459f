// CPU per second of a 44.1 kHz stereo ALAC stream of an AirPlay 1 sender, from the packet as
// the receiving task has it to the PcmSink (the pending-flush check, the buffer lock, the
// reorder window, decoding, resampling to 48 kHz and the write), beside decoding and
// resampling the same packets alone. The packets come from libavcodec's ALAC encoder, 352
// frames each, as senders send them; the counter "cpu_per_audio_s" is the CPU seconds one
// second of audio costs.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "codec/alac.hpp"
#include "codec/resample.hpp"
#include "raop/buffer.hpp"
#include "sink.hpp"

namespace {

using namespace ferrowind;

constexpr int kRate = 44100;
constexpr int kFrames = 352;
constexpr std::string_view kFmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";

// Two seconds of music-like stereo (tones and a little noise), as ALAC packets.
std::vector<std::vector<std::uint8_t>> encode_alac() {
  std::vector<std::vector<std::uint8_t>> packets;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = kRate;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->frame_size = kFrames;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return packets;
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = kFrames;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::mt19937 noise(7);
  std::normal_distribution<double> n(0.0, 300.0);
  for (int f = 0; f < 2 * kRate / kFrames; ++f) {
    av_frame_make_writable(frame);
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<std::int16_t*>(frame->data[ch]);
      for (int i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(f * kFrames + i) / kRate;
        const double v = 6000 * std::sin(2 * M_PI * (220 + 110 * ch) * t) + 3000 * std::sin(2 * M_PI * 1375 * t) + n(noise);
        s[i] = static_cast<std::int16_t>(v);
      }
    }
    frame->pts = static_cast<std::int64_t>(f) * kFrames;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) {
      std::vector<std::uint8_t> rtp = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      rtp.insert(rtp.end(), packet->data, packet->data + packet->size);
      packets.push_back(std::move(rtp));
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return packets;
}

const std::vector<std::vector<std::uint8_t>>& packets() {
  static const auto p = encode_alac();
  return p;
}

// Keeps what it is given from being optimised away, as an application's sink copies it.
class CountingSink final : public PcmSink {
 public:
  void write(std::span<const float> samples) override {
    if (!samples.empty()) sum_ += samples[samples.size() / 2];
    count_ += samples.size();
  }
  void flush() override {}
  double sum_ = 0;
  std::size_t count_ = 0;
};

void report(benchmark::State& state, std::int64_t packets_done) {
  const double audio_seconds = static_cast<double>(packets_done) * kFrames / kRate;
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ap1PacketToSink(benchmark::State& state) {
  const auto& input = packets();
  auto buffer = raop::new_reorder_buffer("96 AppleLossless", kFmtp, std::nullopt);
  auto resampler = codec::new_resampler(kRate, 48000, 2);
  if (!buffer || !resampler || input.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  std::mutex lock;
  std::atomic<std::int32_t> flush_request{-42};
  CountingSink sink;
  std::vector<float> resampled;
  std::vector<std::uint8_t> datagram;
  std::uint16_t seq = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto& p = input[static_cast<std::size_t>(done) % input.size()];
    datagram.assign(p.begin(), p.end());
    datagram[2] = static_cast<std::uint8_t>(seq >> 8);
    datagram[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    if (flush_request.exchange(-42) != -42) raop::reorder_buffer_flush(*buffer, 0);
    std::lock_guard guard(lock);
    raop::reorder_buffer_put(*buffer, datagram, true);
    while (const auto run = raop::reorder_buffer_take(*buffer, false)) {
      resampled.clear();
      codec::resampler_process(*resampler, *run, resampled);
      sink.write(resampled);
    }
    ++done;
  }
  benchmark::DoNotOptimize(sink.sum_);
  state.counters["out_per_packet"] = static_cast<double>(sink.count_) / static_cast<double>(std::max<std::int64_t>(done, 1));
  report(state, done);
}

void BM_AlacDecodeAndResample(benchmark::State& state) {
  const auto& input = packets();
  codec::AlacDecoder decoder(2, 4);
  const auto config = raop::describe_stream("96 AppleLossless", kFmtp);
  auto resampler = codec::new_resampler(kRate, 48000, 2);
  if (!config || !codec::alac_config_from_cookie(decoder, raop::alac_cookie(config->alac)) || !resampler ||
      input.empty()) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<float> decoded(kFrames * 2);
  std::vector<float> resampled;
  CountingSink sink;
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto& p = input[static_cast<std::size_t>(done) % input.size()];
    const auto n = codec::alac_decode_to_f32(decoder, std::span(p).subspan(12), decoded);
    resampled.clear();
    codec::resampler_process(*resampler, std::span<const float>(decoded.data(), n.value_or(0)), resampled);
    sink.write(resampled);
    ++done;
  }
  benchmark::DoNotOptimize(sink.sum_);
  state.counters["out_per_packet"] = static_cast<double>(sink.count_) / static_cast<double>(std::max<std::int64_t>(done, 1));
  report(state, done);
}

BENCHMARK(BM_Ap1PacketToSink);
BENCHMARK(BM_AlacDecodeAndResample);

}  // namespace

/*
 * Produces and takes apart compressed audio for codec tests. The ffmpeg tool works through files
 * in a scratch directory, and the two parsers cut the containers into bare packets, checking
 * declared sizes against the bytes that remain. make_aac_fixture() chains these steps from
 * generated tones to parsed units plus a reference decoding, while encode_alac_s16() calls
 * libavcodec in-process and needs no files. Failures come back as none or false, so callers have
 * to check before using a result.
 */
#include "support/media_tools.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

extern char** environ;

namespace ferrowind::test {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrowind-codec-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a mutable string. On failure
  // path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which would be fatal
  // in a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool run_ffmpeg(const std::vector<std::string>& args, int timeout_seconds) {
  std::vector<std::string> argv_text{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings inside argv_text, so it must be complete before this loop
  // and unchanged until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Polled with a bounded count so that a stuck tool is killed rather than waited on.
  for (int i = 0; i < timeout_seconds * 100; ++i) {
    // WNOHANG returns 0 while the child is running. With the default of 60 seconds there are 6,000
    // rounds of 10 ms each.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // The killed child still has to be reaped, or it would stay behind as a zombie for the life of
  // the test process.
  waitpid(pid, &status, 0);
  return false;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

namespace {

// Reads n bytes, at most 8, as a big-endian number: 00 00 01 2c gives 300.
std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Walks the chunks after the 8-byte file header, each with a 4-byte type and an 8-byte size.
// Packet sizes and audio bytes are gathered separately and joined only after the walk, so the
// order of the chunks does not matter. A file without a packet table gives a result with no
// packets, while one without the config gives none.
std::optional<CafAlac> parse_caf_alac(const std::vector<std::uint8_t>& file) {
  if (file.size() < 8 || std::memcmp(file.data(), "caff", 4) != 0) return std::nullopt;
  CafAlac out;
  std::vector<std::uint8_t> data;
  std::vector<std::uint64_t> sizes;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::string type(reinterpret_cast<const char*>(&file[at]), 4);
    const std::uint64_t size = be(&file[at + 4], 8);
    at += 12;
    // Comparing with the bytes left avoids the overflow that at + size could have. It also rejects
    // a data chunk of unknown length, whose size of -1 reads here as the largest 64-bit value.
    if (size > file.size() - at) return std::nullopt;
    const std::uint8_t* body = &file[at];
    if (type == "kuki") {
      // An "frma" atom, then the 36-byte "alac" atom whose last 24 bytes are the config.
      for (std::size_t i = 0; i + 36 <= size; ++i) {
        // Here i stands on the atom's length field. The config starts 12 bytes in, after length,
        // type and 4 more bytes, which leaves 36 - 12 = 24.
        if (be(body + i, 4) == 36 && std::memcmp(body + i + 4, "alac", 4) == 0) {
          out.atom.assign(body + i, body + i + 36);
          out.cookie.assign(24, 0);
          out.cookie.insert(out.cookie.end(), body + i + 12, body + i + 36);
          break;
        }
      }
    } else if (type == "data") {
      data.assign(body + 4, body + size);  // after the edit count
    } else if (type == "pakt") {
      // The table's first 8 bytes hold the packet count, and the packet sizes start after its
      // 24-byte header.
      const std::uint64_t count = be(body, 8);
      std::size_t p = 24;
      for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t v = 0;
        for (;;) {
          if (p >= size) return std::nullopt;
          const std::uint8_t b = body[p++];
          // Each byte adds seven bits, and a set top bit means another follows: 82 10 gives 2 *
          // 128 + 16 = 272.
          v = (v << 7) | (b & 0x7f);
          if (!(b & 0x80)) break;
        }
        sizes.push_back(v);
      }
    }
    at += size;
  }
  if (out.cookie.empty()) return std::nullopt;
  std::size_t pos = 0;
  for (auto n : sizes) {
    // Since pos never passes data.size(), the subtraction cannot wrap.
    if (n > data.size() - pos) return std::nullopt;
    out.packets.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                             data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

// Steps from header to header by the frame length, so one bad length or lost sync word rejects the
// whole file. An empty file gives a stream without units.
std::optional<AdtsStream> parse_adts(const std::vector<std::uint8_t>& file) {
  AdtsStream out;
  std::size_t at = 0;
  while (at + 7 <= file.size()) {
    const std::uint8_t* h = &file[at];
    if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) return std::nullopt;
    const bool has_crc = (h[1] & 1) == 0;
    // The 13-bit length is spread over three bytes and includes the header. With low bits 0 in
    // h[3], then 2e and 60, it is 46 * 8 + 3 = 371, leaving a unit of 364 bytes when there is no
    // CRC.
    const std::size_t length = ((h[3] & 3u) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    const std::size_t header = has_crc ? 9 : 7;
    // A length below the header size would give a negative range, and a length of 0 would keep the
    // loop in place.
    if (length < header || length > file.size() - at) return std::nullopt;
    if (out.units.empty()) {
      // For h[2] = 50 and h[3] = 80 in hex, these lines give object type 2, frequency index 4 and
      // channel configuration 2.
      out.object_type = static_cast<std::uint8_t>((h[2] >> 6) + 1);
      out.frequency_index = static_cast<std::uint8_t>((h[2] >> 2) & 0xf);
      out.channel_config = static_cast<std::uint8_t>(((h[2] & 1) << 2) | (h[3] >> 6));
    }
    out.units.emplace_back(h + header, h + length);
    at += length;
  }
  // One to six leftover bytes are too short for a header and make the parse fail.
  if (at != file.size()) return std::nullopt;
  return out;
}

std::optional<AacFixture> make_aac_fixture(const ScratchDir& dir, unsigned channels, unsigned sample_rate) {
  std::vector<std::uint8_t> pcm;
  for (unsigned i = 0; i < 20 * 1024; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      // Channel 0 carries 440 Hz and channel 1 carries 1,000 Hz, so swapped channels give
      // different samples.
      const float v = 0.33f * static_cast<float>(std::sin(2 * M_PI * (440.0 + 560.0 * c) * i / sample_rate));
      std::uint8_t b[4];
      std::memcpy(b, &v, 4);
      pcm.insert(pcm.end(), b, b + 4);
    }
  }
  const auto raw = dir / "aac-in.raw";
  const auto adts = dir / "aac.adts";
  const auto decoded = dir / "aac-ref.raw";
  if (!write_file(raw, pcm)) return std::nullopt;
  if (!run_ffmpeg({"-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels), "-i",
                   raw.string(), "-c:a", "aac", "-b:a", "128k", "-f", "adts", adts.string()}))
    return std::nullopt;
  // The reference is decoded from the ADTS file, not copied from the input, because AAC is lossy
  // and the input would not match a correct decoder's output.
  if (!run_ffmpeg({"-i", adts.string(), "-f", "f32le", decoded.string()})) return std::nullopt;
  const auto file = read_file(adts);
  const auto ref = read_file(decoded);
  if (!file || !ref) return std::nullopt;
  auto stream = parse_adts(*file);
  if (!stream) return std::nullopt;
  AacFixture out{std::move(*stream), std::vector<float>(ref->size() / 4)};
  std::memcpy(out.reference.data(), ref->data(), out.reference.size() * 4);
  return out;
}

std::optional<std::vector<std::vector<std::uint8_t>>> encode_alac_s16(const std::vector<std::int16_t>& interleaved,
                                                                      unsigned channels, unsigned sample_rate,
                                                                      unsigned frames_per_packet) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (!codec || channels == 0) return std::nullopt;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  ctx->sample_rate = static_cast<int>(sample_rate);
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  // The sample count, format and layout must be set before av_frame_get_buffer, which sizes the
  // planes from them.
  frame->nb_samples = static_cast<int>(frames_per_packet);
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t frames = interleaved.size() / channels;
  // Frames that do not fill a last packet are dropped: 1,000 frames at 352 a packet give two
  // packets and leave out 296.
  for (std::size_t at = 0; at + frames_per_packet <= frames; at += frames_per_packet) {
    // The encoder may still hold a reference to the buffer sent last time; this call then gives
    // the frame its own copy before the samples are overwritten.
    if (av_frame_make_writable(frame.get()) < 0) return std::nullopt;
    for (unsigned c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<std::int16_t*>(frame->data[c]);
      // The encoder takes one plane per channel. In stereo with at = 352, the first sample of
      // channel 1 comes from index 352 * 2 + 1 = 705.
      for (unsigned i = 0; i < frames_per_packet; ++i) plane[i] = interleaved[(at + i) * channels + c];
    }
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return std::nullopt;
    // A nonzero result, normally a request for more input, ends the draining. Unreferencing the
    // packet lets the next round reuse it.
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  }
  return packets;
}

}  // namespace ferrowind::test

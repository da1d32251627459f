// Real AAC-ELD audio, encoded by FDK AAC (fetched and built by the eld_fdk_aac_encoder
// fixture), through the receiver's two ELD paths: a mirroring session's realtime stream
// (type 96, ct 8) sealed as a sender seals it, and an AirPlay 1 "AAC-eld" RTP stream encrypted
// with the announced key. What comes out is judged against the source tones themselves:
// their frequency, their level, and the signal-to-noise ratio of a least-squares fit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/ip/udp.hpp>

#include <cmath>
#include <expected>
#include <numbers>
#include <string>
#include <thread>

#include "codec/mirror_aac.hpp"
#include "net/socket.hpp"
#include "stream/ap1_rtp.hpp"
#include "stream/realtime_audio.hpp"
#include "support/audio_packets.hpp"
#include "support/loopback.hpp"
#include "support/media_tools.hpp"
#include "support/recording_sinks.hpp"

extern char** environ;

namespace ferrowind::raop {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Left and right carry different tones, so a swap or a leak between channels shows.
constexpr double kToneHz[2] = {1000.0, 2500.0};
constexpr double kToneAmplitude = 0.25;
constexpr double kClipSeconds = 1.0;
// The ELD stream's start and end (encoder and decoder delay, the flushed tail) are left out of
// the judgement, which looks at the steady middle.
constexpr double kJudgedFrom = 0.15;
constexpr double kJudgedTo = 0.85;

// A quarter of full scale, 16-bit, interleaved.
std::vector<std::int16_t> tone_pcm(std::uint32_t rate, unsigned channels) {
  const auto frames = static_cast<std::size_t>(kClipSeconds * rate);
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      pcm.push_back(static_cast<std::int16_t>(
          std::lround(32768.0 * kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz[c] * i / rate))));
  return pcm;
}

struct EldStream {
  Bytes config;  // the encoder's AudioSpecificConfig
  std::vector<Bytes> units;
};

// Runs a tool with its standard error in a file; the exit status, or -1 when it could not
// run or was killed after the time-out.
int run_tool(const std::vector<std::string>& args, const std::filesystem::path& stderr_file, int timeout_seconds) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  for (int i = 0; i < timeout_seconds * 100; ++i) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The records the encoder writes: a 2-byte big-endian length, the bytes.
std::optional<EldStream> parse_records(const Bytes& file) {
  std::vector<Bytes> records;
  for (std::size_t at = 0; at < file.size();) {
    if (file.size() - at < 2) return std::nullopt;
    const std::size_t n = (std::size_t{file[at]} << 8) | file[at + 1];
    if (file.size() - at - 2 < n) return std::nullopt;
    records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
  }
  if (records.size() < 2) return std::nullopt;
  EldStream s{std::move(records[0]), {}};
  s.units.assign(std::make_move_iterator(records.begin() + 1), std::make_move_iterator(records.end()));
  return s;
}

std::expected<EldStream, std::string> encode_eld(const std::vector<std::int16_t>& pcm, std::uint32_t rate,
                                                 unsigned channels, std::uint32_t frame_length, std::uint32_t bitrate) {
  const std::filesystem::path encoder = FDK_ELD_ENCODER;
  if (!std::filesystem::exists(encoder))
    return std::unexpected("no FDK AAC-ELD encoder at " + encoder.string() +
                           ": the eld_fdk_aac_encoder test fetches Debian's libfdk-aac packages and builds it");
  test::ScratchDir dir;
  Bytes raw;
  for (const std::int16_t s : pcm) {
    raw.push_back(static_cast<std::uint8_t>(s));
    raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  if (!test::write_file(dir / "tone.s16le", raw)) return std::unexpected("cannot write the tone");
  const int status = run_tool(
      {encoder.string(), std::to_string(rate), std::to_string(channels), std::to_string(frame_length),
       std::to_string(bitrate), (dir / "tone.s16le").string(), (dir / "tone.eld").string()},
      dir / "stderr", 60);
  if (status != 0) {
    const auto err = test::read_file(dir / "stderr").value_or(Bytes{});
    return std::unexpected("the encoder failed (" + std::to_string(status) +
                           "): " + std::string(err.begin(), err.end()));
  }
  const auto file = test::read_file(dir / "tone.eld");
  auto stream = file ? parse_records(*file) : std::nullopt;
  if (!stream) return std::unexpected("the encoder's output does not parse");
  return std::move(*stream);
}

// One channel of interleaved samples, the judged middle only.
std::vector<double> judged_channel(const std::vector<float>& pcm, unsigned channels, unsigned channel,
                                   std::uint32_t rate) {
  const auto from = static_cast<std::size_t>(kJudgedFrom * rate);
  const auto to = static_cast<std::size_t>(kJudgedTo * rate);
  std::vector<double> out;
  for (std::size_t i = from; i < to && i * channels + channel < pcm.size(); ++i)
    out.push_back(pcm[i * channels + channel]);
  return out;
}

struct ToneFit {
  double amplitude = 0;
  double snr_db = 0;
};

// Least squares of a cos + b sin + c at the frequency; the residual is all that is not the tone
// (noise, distortion, the other channel's tone), so its phase and the codec's delay do not matter.
ToneFit fit_tone(const std::vector<double>& x, double freq, std::uint32_t rate) {
  double m[3][3] = {}, v[3] = {};
  const double w = 2 * std::numbers::pi * freq / rate;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {std::cos(w * i), std::sin(w * i), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
    }
  }
  const auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  double coef[3] = {};
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) mk[r][c] = c == k ? v[r] : m[r][c];
    coef[k] = det3(mk) / d;
  }
  double signal = 0, residual = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double fitted = coef[0] * std::cos(w * i) + coef[1] * std::sin(w * i);
    signal += fitted * fitted;
    const double r = x[i] - fitted - coef[2];
    residual += r * r;
  }
  return {std::hypot(coef[0], coef[1]), 10 * std::log10(signal / std::max(residual, 1e-30))};
}

// Goertzel power of the Hann-windowed samples at one frequency.
double tone_power(const std::vector<double>& x, std::size_t n, double freq, std::uint32_t rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    const double s0 = x[i] * hann + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency from 50 Hz to 16 kHz: a scan in 10 Hz steps over a short window
// (its main lobe spans several steps), then 0.02 Hz steps around the peak over all samples.
double peak_frequency(const std::vector<double>& x, std::uint32_t rate) {
  const std::size_t coarse_n = std::min<std::size_t>(x.size(), 4096);
  double best = 0, best_power = -1;
  for (double f = 50; f <= 16000; f += 10) {
    const double p = tone_power(x, coarse_n, f, rate);
    if (p > best_power) best_power = p, best = f;
  }
  const double centre = best;
  best_power = -1;
  for (double f = centre - 12; f <= centre + 12; f += 0.02) {
    const double p = tone_power(x, x.size(), f, rate);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

// FDK's ELD at these bit rates keeps a quarter-scale tone 39 to 44 dB above its coding noise
// (FDK's own decoder measures the same ratios on these streams). One access unit lost in the
// judged 0.7 s brings the ratio below 20 dB; a wrong rate or framing, to about 0.
constexpr double kMinSnrDb = 36.0;
constexpr double kMaxLevelErrorDb = 0.5;
constexpr double kMaxFrequencyErrorHz = 0.1;

// Judges each channel of the decoded output against its source tone.
void expect_tones(const std::vector<float>& pcm, unsigned channels, std::uint32_t rate) {
  for (unsigned c = 0; c < channels; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const auto x = judged_channel(pcm, channels, c, rate);
    ASSERT_GE(x.size(), static_cast<std::size_t>((kJudgedTo - kJudgedFrom) * rate) - 1) << "output too short";
    const ToneFit fit = fit_tone(x, kToneHz[c], rate);
    EXPECT_NEAR(20 * std::log10(fit.amplitude / kToneAmplitude), 0.0, kMaxLevelErrorDb);
    EXPECT_GE(fit.snr_db, kMinSnrDb);
    const double peak = peak_frequency(x, rate);
    EXPECT_NEAR(peak, kToneHz[c], kMaxFrequencyErrorHz);
    std::printf("channel %u at %u Hz: peak %.2f Hz, level %.3f dB, SNR %.1f dB\n", c, rate, peak,
                20 * std::log10(fit.amplitude / kToneAmplitude), fit.snr_db);
  }
}

// Access units a test sender has sent beyond those played, at most: far less than a
// socket's receive queue holds.
constexpr std::size_t kInFlight = 16;

// Interleaved 16-bit stereo at 44.1 kHz, 480 samples a frame: what a mirroring sender's
// realtime stream carries.
constexpr std::uint32_t kMirrorRate = 44100;
constexpr std::uint32_t kMirrorFrame = 480;

struct RealtimeCase {
  std::optional<std::uint32_t> output_rate;
};

void PrintTo(const RealtimeCase& c, std::ostream* os) {
  *os << "output rate " << (c.output_rate ? std::to_string(*c.output_rate) : std::string("the source's"));
}

class RealtimeEldTest : public ::testing::TestWithParam<RealtimeCase> {
 protected:
  void TearDown() override {
    task_.reset();
    runtime_.stop();
  }
  test::TestRuntime runtime_;
  exec::TaskHandle task_;
};

TEST_P(RealtimeEldTest, AMirroringSendersSealedEldStreamPlaysItsTones) {
  const auto stream = encode_eld(tone_pcm(kMirrorRate, 2), kMirrorRate, 2, kMirrorFrame, 128000);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(stream->config, codec::aac_audio_specific_config(kMirrorRate, 2, true, kMirrorFrame))
      << "the receiver's AudioSpecificConfig is the encoder's";

  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5b * i + 3);
  std::vector<test::PlainAudioPacket> plain;
  for (std::size_t i = 0; i < stream->units.size(); ++i)
    plain.push_back({static_cast<std::uint32_t>(i * kMirrorFrame), 0x0badcafe, static_cast<std::uint16_t>(40000 + i),
                     stream->units[i]});
  const auto sealed = test::seal_audio_packets(key, plain);
  ASSERT_TRUE(sealed.has_value()) << "the sealing peer failed";

  auto sinks = testing::RecordingSinks::create();
  auto socket = net::bind_udp_socket(runtime_.executor(), asio::ip::udp::endpoint(kLoopback, 0));
  ASSERT_TRUE(socket.has_value());
  const std::uint16_t port = socket->local_endpoint().port();
  const auto output_rate = GetParam().output_rate;
  stream::RealtimeAudioSetup setup{.socket = std::move(*socket),
                                   .key = util::SecretBytes(key),
                                   .compression_type = stream::kCompressionAacEld,
                                   .format = {kMirrorRate, 16, 2},
                                   .samples_per_frame = kMirrorFrame,
                                   .output = {.sample_rate = output_rate, .max_channels = 2},
                                   .event_sink = sinks,
                                   .sender = kLoopback,
                                   .activity = nullptr};
  task_ = stream::start_realtime_audio(runtime_.executor(), std::move(setup));

  auto sender = test::PlainSocket::bound(SOCK_DGRAM, kLoopback);
  ASSERT_TRUE(sender && sender->connect(kLoopback, port));
  // Loopback drops nothing the socket's queue has room for: the sender stays at most
  // kInFlight units ahead of what was played.
  const std::size_t units = sealed->size();
  for (std::size_t i = 0; i < units; ++i) {
    if (i >= kInFlight) {
      ASSERT_TRUE(sinks->wait_for([&](const auto& r) { return r.pcm_writes >= i - kInFlight; }, 20s));
    }
    ASSERT_TRUE(sender->send_datagram((*sealed)[i]));
  }
  ASSERT_TRUE(sinks->wait_for([&](const auto& r) { return r.pcm_writes == units; }, 20s))
      << "every access unit decodes: " << sinks->snapshot().pcm_writes << " of " << units;
  const auto rec = sinks->snapshot();
  const std::uint32_t rate = output_rate.value_or(kMirrorRate);
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, rate}));
  if (!output_rate) {
    EXPECT_EQ(rec.pcm.size(), units * kMirrorFrame * 2);
  }
  expect_tones(rec.pcm, 2, rate);
}

INSTANTIATE_TEST_SUITE_P(OutputRates, RealtimeEldTest,
                         ::testing::Values(RealtimeCase{std::nullopt}, RealtimeCase{48000}), [](const auto& test_info) {
                           const auto rate = test_info.param.output_rate;
                           return rate ? "ResampledTo" + std::to_string(*rate) : std::string("AtTheSourceRate");
                         });

// AES-128-CBC over the payload's whole blocks, the chain restarted at the IV for every packet
// and the remainder left in the clear, as AirPlay 1 senders encrypt with the announced key.
Bytes encrypt_ap1_payload(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv,
                          Bytes payload) {
  const std::size_t whole = payload.size() / 16 * 16;
  if (whole == 0) return payload;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, payload.data(), &n, payload.data(), static_cast<int>(whole)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok && static_cast<std::size_t>(n) == whole);
  return payload;
}

struct Ap1Case {
  const char* name;
  std::string rtpmap;
  std::string fmtp;
  std::uint32_t rate;
  unsigned channels;
  std::uint32_t frame_length;
  std::uint32_t bitrate;
  std::optional<std::uint32_t> output_rate;
};

void PrintTo(const Ap1Case& c, std::ostream* os) { *os << c.rtpmap << " fmtp " << c.fmtp; }

class Ap1EldTest : public ::testing::TestWithParam<Ap1Case> {
 protected:
  void TearDown() override {
    context_.reset();
    runtime_.stop();
  }
  test::TestRuntime runtime_;
  asio::io_context io_;
  std::optional<stream::AudioStreamContext> context_;
};

TEST_P(Ap1EldTest, AnAnnouncedEldStreamPlaysItsTones) {
  const Ap1Case& c = GetParam();
  const auto stream = encode_eld(tone_pcm(c.rate, c.channels), c.rate, c.channels, c.frame_length, c.bitrate);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(stream->config,
            codec::aac_audio_specific_config(c.rate, static_cast<std::uint8_t>(c.channels), true, c.frame_length))
      << "the receiver's AudioSpecificConfig is the encoder's";

  std::array<std::uint8_t, 16> key{}, iv{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(0x1d * i + 9);
    iv[i] = static_cast<std::uint8_t>(0xe3 - 7 * i);
  }
  auto sinks = testing::RecordingSinks::create();
  stream::AudioStreamParams p;
  p.remote = "IN IP4 127.0.0.1";
  p.rtpmap = c.rtpmap;
  p.fmtp = c.fmtp;
  p.output_rate = c.output_rate;
  p.peer_addr = asio::ip::tcp::endpoint(kLoopback, 50000);
  p.local_ip = {127, 0, 0, 1};
  p.stream_key = stream::StreamKey{util::SecretBytes(key), util::SecretBytes(iv)};
  auto made = stream::new_audio_stream_context(std::move(p), sinks);
  ASSERT_TRUE(made) << "the receiver takes " << c.rtpmap << " with fmtp " << c.fmtp;
  context_ = std::move(*made);
  const auto ports = stream::start_ap1_rtp(*context_, runtime_.executor(), true, 0, 0);
  ASSERT_TRUE(ports) << ports.error().to_string();

  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(kLoopback, 0));
  const std::size_t units = stream->units.size();
  const std::uint32_t rate = c.output_rate.value_or(c.rate);
  for (std::size_t i = 0; i < units; ++i) {
    const auto seq = static_cast<std::uint16_t>(65500 + i);  // across the wrap
    const auto ts = static_cast<std::uint32_t>(i * c.frame_length);
    Bytes packet = {0x80,
                    static_cast<std::uint8_t>(i == 0 ? 0xE0 : 0x60),
                    static_cast<std::uint8_t>(seq >> 8),
                    static_cast<std::uint8_t>(seq),
                    static_cast<std::uint8_t>(ts >> 24),
                    static_cast<std::uint8_t>(ts >> 16),
                    static_cast<std::uint8_t>(ts >> 8),
                    static_cast<std::uint8_t>(ts),
                    0x12,
                    0x34,
                    0x56,
                    0x78};
    const Bytes payload = encrypt_ap1_payload(key, iv, stream->units[i]);
    packet.insert(packet.end(), payload.begin(), payload.end());
    if (i >= kInFlight) {
      const std::size_t played = (i - kInFlight) * c.frame_length * c.channels * rate / c.rate;
      ASSERT_TRUE(sinks->wait_for([&](const auto& r) { return r.pcm.size() >= played; }, 20s));
    }
    peer.send_to(asio::buffer(packet), asio::ip::udp::endpoint(kLoopback, ports->server_port));
  }
  // The resampler may still hold a few frames of the stream's end.
  const std::size_t expected = c.output_rate ? units * c.frame_length * c.channels * rate / c.rate - 256 * c.channels
                                             : units * c.frame_length * c.channels;
  ASSERT_TRUE(sinks->wait_for([&](const auto& r) { return r.pcm.size() >= expected; }, 20s))
      << "every access unit is played: " << sinks->snapshot().pcm.size() << " of " << expected << " samples";
  const auto rec = sinks->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, static_cast<std::uint8_t>(c.channels), rate}));
  if (!c.output_rate) {
    EXPECT_EQ(rec.pcm.size(), units * c.frame_length * c.channels);
  }
  expect_tones(rec.pcm, c.channels, rate);
}

// The type-96 stream SETUP's form (stereo, the frame length as the whole fmtp) and an
// ANNOUNCE's, at the frame lengths and rates the receiver takes.
INSTANTIATE_TEST_SUITE_P(
    Announced, Ap1EldTest,
    ::testing::Values(Ap1Case{"Stereo44100Frame480", "96 AAC-eld/44100/2", "480", 44100, 2, 480, 128000, std::nullopt},
                      Ap1Case{"Stereo44100Frame480To48000", "96 AAC-eld/44100/2", "480", 44100, 2, 480, 128000, 48000},
                      Ap1Case{"Stereo44100Frame512", "96 AAC-eld/44100/2", "512", 44100, 2, 512, 128000, std::nullopt},
                      Ap1Case{"Stereo48000Frame480", "96 AAC-eld/48000/2", "480", 48000, 2, 480, 128000, std::nullopt},
                      Ap1Case{"Mono44100Frame480", "96 AAC-eld/44100", "480", 44100, 1, 480, 96000, std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace ferrowind::raop

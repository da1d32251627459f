/*
 * Turns rtpmap and fmtp texts, or values already at hand, into a bounded StreamDescription.
 * describe_stream picks the codec by the encoding's name, parses the numbers and passes them to
 * that codec's describe function. Each of those refuses zeros, derives the slot and silence sizes
 * and ends in within_limits, so texts and values meet the same checks. No state is kept between
 * calls, and a refusal's reason views a string literal, so it outlives the texts that were parsed.
 */
#include "stream/ap1_description.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace ferrowind::stream {

namespace {

using util::split;
using util::split_whitespace;

// 32768 - 12 = 32756 bytes, hence 16378 L16 samples below. From four channels up this is tighter
// than the frame limit (4 * 4096 = 16384); with fewer channels the frame limit decides.
constexpr std::size_t kMaxPayload = kMaxRtpPacket - kRtpHeaderSize;
// The largest L16 packet, in samples.
constexpr std::size_t kL16MaxSamples = kMaxPayload / 2;
constexpr std::size_t kL16SilenceFrames = 352;

bool is_l16_name(std::string_view name) {
  return name.size() == 3 && (name[0] == 'L' || name[0] == 'l') && name.substr(1) == "16";
}

std::optional<AlacConfig> parse_alac_fmtp(std::string_view fmtp) {
  const auto items = split(fmtp, ' ');
  // Item 0 is skipped unread and v[0] stays 0, so that indexes match the positions in the text.
  // Items past the twelfth are ignored.
  if (items.size() < 12) return std::nullopt;
  std::array<std::uint32_t, 12> v{};
  for (std::size_t i = 1; i < 12; ++i) {
    const auto n = parse_stream_number(items[i], 0xFFFFFFFFu);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  AlacConfig c;
  c.frame_length = v[1];
  c.compatible_version = static_cast<std::uint8_t>(v[2]);
  c.bit_depth = static_cast<std::uint8_t>(v[3]);
  c.pb = static_cast<std::uint8_t>(v[4]);
  c.mb = static_cast<std::uint8_t>(v[5]);
  c.kb = static_cast<std::uint8_t>(v[6]);
  c.channels = static_cast<std::uint8_t>(v[7]);
  c.max_run = static_cast<std::uint16_t>(v[8]);
  c.max_frame_bytes = v[9];
  c.avg_bit_rate = v[10];
  c.sample_rate = v[11];
  return c;
}

}  // namespace

std::optional<std::uint32_t> parse_stream_number(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value was at most max before this step, so ten times it plus a digit fits 64 bits. With
    // max 255, "256" goes 2, 25, 256 and is refused at the last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<L16Encoding> parse_l16_encoding(std::string_view encoding) {
  const auto pieces = split(encoding, '/');
  if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
  if (!is_l16_name(pieces[0])) return std::nullopt;
  const auto rate = parse_stream_number(pieces[1], 0xFFFFFFFFu);
  if (!rate || *rate == 0) return std::nullopt;
  std::uint32_t channels = 1;
  if (pieces.size() == 3) {
    // The bound of 255 keeps the cast below exact. Counts of 9 to 255 parse here and are refused
    // later by within_limits, as unsupported rather than malformed.
    const auto n = parse_stream_number(pieces[2], 0xFF);
    if (!n || *n == 0) return std::nullopt;
    channels = *n;
  }
  return L16Encoding{*rate, static_cast<std::uint8_t>(channels)};
}

namespace {

constexpr StreamRefusal malformed() {
  return {StreamRefusal::Kind::Malformed, "the audio format description is malformed"};
}
constexpr StreamRefusal unsupported(std::string_view reason) { return {StreamRefusal::Kind::Unsupported, reason}; }

}  // namespace

namespace {

// What every description must keep to, however it was made.
std::expected<StreamDescription, StreamRefusal> within_limits(const StreamDescription& d) {
  if (d.channels > kMaxStreamChannels)
    return std::unexpected(unsupported("more than 8 audio channels are not supported"));
  if (d.sample_rate < kMinStreamRate || d.sample_rate > kMaxStreamRate)
    return std::unexpected(unsupported("the sample rate is outside 8000 to 384000 Hz"));
  // L16 leaves frame_length at 0, so both frame tests pass it over; max_samples bounds its packets
  // instead. For AAC, the zero test below is the only one that catches a frame length of 0.
  if (d.codec != StreamDescription::Codec::L16 && d.frame_length > kMaxStreamFrameLength)
    return std::unexpected(unsupported("packets of more than 4096 frames are not supported"));
  if (d.codec != StreamDescription::Codec::L16 && d.frame_length == 0) return std::unexpected(malformed());
  return d;
}

}  // namespace

std::expected<StreamDescription, StreamRefusal> describe_l16_stream(std::uint32_t sample_rate, std::uint8_t channels) {
  if (sample_rate == 0 || channels == 0) return std::unexpected(malformed());
  StreamDescription d;
  d.codec = StreamDescription::Codec::L16;
  d.sample_rate = sample_rate;
  d.channels = channels;
  // A packet carries at most as many frames as any other stream's.
  d.max_samples = std::min(kL16MaxSamples, std::size_t{kMaxStreamFrameLength} * d.channels);
  // Only a starting value, 704 samples for stereo: reorder_buffer_put replaces its buffer's copy
  // with the length of each L16 packet it decodes.
  d.silence_len = kL16SilenceFrames * d.channels;
  return within_limits(d);
}

std::expected<StreamDescription, StreamRefusal> describe_aac_stream(StreamDescription::Codec codec,
                                                                    std::uint32_t sample_rate, std::uint8_t channels,
                                                                    std::uint32_t frame_length) {
  if (sample_rate == 0 || channels == 0) return std::unexpected(malformed());
  StreamDescription d;
  d.codec = codec;
  d.sample_rate = sample_rate;
  d.channels = channels;
  d.frame_length = frame_length;
  // The frame length is not yet checked here, so the product is taken in std::size_t, not in 32
  // bits. Once within_limits accepts it, it is at most 4096 * 8 = 32768 samples.
  d.max_samples = d.silence_len = std::size_t{d.frame_length} * d.channels;
  return within_limits(d);
}

std::expected<StreamDescription, StreamRefusal> describe_alac_stream(const AlacConfig& config) {
  if (config.frame_length == 0 || config.channels == 0 || config.sample_rate == 0) return std::unexpected(malformed());
  // The decoder writes 2 or 3 bytes a sample; other depths would decode to nothing.
  if (config.bit_depth != 16 && config.bit_depth != 24)
    return std::unexpected(unsupported("only 16- and 24-bit Apple Lossless is supported"));
  StreamDescription d;
  d.codec = StreamDescription::Codec::Alac;
  // Kept whole because new_reorder_buffer builds the decoder's cookie from it.
  d.alac = config;
  d.sample_rate = config.sample_rate;
  d.channels = config.channels;
  d.frame_length = config.frame_length;
  d.max_samples = d.silence_len = std::size_t{d.frame_length} * d.channels;
  return within_limits(d);
}

std::expected<StreamDescription, StreamRefusal> describe_stream(std::string_view rtpmap, std::string_view fmtp) {
  const auto tokens = split_whitespace(rtpmap);
  if (tokens.size() != 2 || !parse_stream_number(tokens[0], 0xFF)) return std::unexpected(malformed());
  const std::string_view encoding = tokens[1];
  // Without a '/', find returns npos and the name is the whole encoding, so a bare "AppleLossless"
  // is still recognised.
  const std::string_view name = encoding.substr(0, encoding.find('/'));

  if (name == "AAC-eld" || name == "AAC-lc") {
    std::string as_l16(encoding);
    // Lets the L16 parser read the numbers: "AAC-eld/44100/2" becomes "L16/44100/2", and an absent
    // channel count means 1 here too.
    as_l16.replace(as_l16.find(name), name.size(), "L16");
    const auto l16 = parse_l16_encoding(as_l16);
    const auto frame_length = parse_stream_number(fmtp, 0xFFFFFFFFu);
    if (!l16 || !frame_length) return std::unexpected(malformed());
    return describe_aac_stream(name == "AAC-eld" ? StreamDescription::Codec::AacEld : StreamDescription::Codec::AacLc,
                               l16->sample_rate, l16->channels, *frame_length);
  }
  // The length is tested first because std::equal reads as many characters of the literal as the
  // name has. Rate and channels come from the fmtp alone; whatever follows the '/' is not read.
  if (name.size() == 13 && std::equal(name.begin(), name.end(), "AppleLossless", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
      })) {
    const auto config = parse_alac_fmtp(fmtp);
    if (!config) return std::unexpected(malformed());
    return describe_alac_stream(*config);
  }
  // An unknown name is unsupported, while a known one with bad numbers, such as "L16/0", is
  // malformed.
  if (!is_l16_name(name)) return std::unexpected(unsupported("the audio codec is not supported"));
  const auto l16 = parse_l16_encoding(encoding);
  if (!l16) return std::unexpected(malformed());
  return describe_l16_stream(l16->sample_rate, l16->channels);
}

}  // namespace ferrowind::stream

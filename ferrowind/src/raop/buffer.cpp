/*
 * Turns a stream's format text into a decoder and a ring of sample slots, then reorders RTP
 * packets through them. describe_stream parses and bounds the format, and new_reorder_buffer
 * allocates from the result. reorder_buffer_put decrypts and decodes a packet on arrival into the
 * slot picked by its sequence number; reorder_buffer_take hands the slots out in sequence, with
 * silence for the missing ones. Both share read_seq, the next number to play, and write_seq, the
 * newest one known; while first_packet is set, nothing can be taken. reorder_buffer_flush empties
 * the ring and sets where play resumes.
 */
#include "raop/buffer.hpp"

#include <algorithm>


namespace ferrowind::raop {

namespace {

constexpr std::size_t kMaxPayload = kMaxRtpPacket - kRtpHeaderSize;
// The largest L16 packet, in samples.
constexpr std::size_t kL16MaxSamples = kMaxPayload / 2;
constexpr std::size_t kL16SilenceFrames = 352;

// One code point of UTF-8 text at `at`, and its length; invalid bytes count as one byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end of the text counts as one
  // replacement character of length 1, so the scan keeps moving forward.
  if (len == 1 || at + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C2 A0 this gives 2, and the loop makes it 0xA0, a no-break space.
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tokens separated by runs of white space; none at either end.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  // Where the open token began; unset between tokens, which is why a run of white space yields no
  // empty ones.
  std::optional<std::size_t> start;
  while (at < s.size()) {
    const auto [cp, len] = next_code_point(s, at);
    if (is_unicode_space(cp)) {
      if (start) tokens.push_back(s.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
    at += len;
  }
  if (start) tokens.push_back(s.substr(*start));
  return tokens;
}

// Unlike split_whitespace this keeps empty pieces: "L16//2" gives "L16", "" and "2", and empty
// text gives one empty piece. A doubled space in an fmtp therefore shows up as an item that is not
// a number.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = s.find(sep);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

bool is_l16_name(std::string_view name) {
  return name.size() == 3 && (name[0] == 'L' || name[0] == 'l') && name.substr(1) == "16";
}

std::optional<AlacConfig> parse_alac_fmtp(std::string_view fmtp) {
  const auto items = split(fmtp, ' ');
  if (items.size() < 12) return std::nullopt;
  std::array<std::uint32_t, 12> v{};
  // Item 0 is skipped without being read as a number, and items past the twelfth are ignored.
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

// Most significant byte first: 352 in 4 bytes is 00 00 01 60.
void put_be(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The packets missing between the newest known one and `seq` would stand for more than a
// second of silence at the stream's rate.
bool gap_too_long(const RtpReorderBuffer& b, std::uint16_t seq) {
  // Packets strictly between the two: after 100, packet 104 leaves 3 missing. Zero or less means
  // the packet is next in line or older.
  const int missing = seq_diff(seq, b.write_seq) - 1;
  if (missing <= 0 || b.description.channels == 0) return false;
  const std::size_t frames_each = std::min(b.max_samples, b.silence_len) / b.description.channels;
  // With 352 frames a packet at 44100 Hz, 125 missing packets stand for 44000 frames and pass,
  // while 126 stand for 44352 and are too long. The product is taken in 64 bits so that it cannot
  // overflow.
  return std::uint64_t{static_cast<unsigned>(missing)} * frames_each > b.description.sample_rate;
}

// The sample storage keeps its size; put and take write into it without resizing.
void empty_slots(RtpReorderBuffer& b) {
  for (auto& slot : b.slots) {
    slot.ready = false;
    slot.sample_count = 0;
  }
}

}  // namespace

std::optional<std::uint32_t> parse_stream_number(std::string_view text, std::uint32_t max) {
  // One leading plus sign is accepted, but not on its own. Leading zeros are accepted too.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value stays far below the 64-bit limit however long the
    // text is.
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
  // A missing channel count means mono: "L16/44100" has one channel, "L16/44100/2" two.
  std::uint32_t channels = 1;
  if (pieces.size() == 3) {
    const auto n = parse_stream_number(pieces[2], 0xFF);
    if (!n || *n == 0) return std::nullopt;
    channels = *n;
  }
  return L16Encoding{*rate, static_cast<std::uint8_t>(channels)};
}

std::array<std::uint8_t, codec::kAlacCookieSize> alac_cookie(const AlacConfig& c) {
  std::array<std::uint8_t, codec::kAlacCookieSize> cookie{};
  // The first 24 bytes stay zero. The fields take the next 24, numbers in big-endian order, so the
  // cookie must hold at least 48 bytes.
  std::uint8_t* p = cookie.data() + 24;
  put_be(p, c.frame_length, 4);
  p[4] = c.compatible_version;
  p[5] = c.bit_depth;
  p[6] = c.pb;
  p[7] = c.mb;
  p[8] = c.kb;
  p[9] = c.channels;
  put_be(p + 10, c.max_run, 2);
  put_be(p + 12, c.max_frame_bytes, 4);
  put_be(p + 16, c.avg_bit_rate, 4);
  put_be(p + 20, c.sample_rate, 4);
  return cookie;
}

namespace {

constexpr StreamRefusal malformed() { return {StreamRefusal::Kind::Malformed, "the audio format description is malformed"}; }
constexpr StreamRefusal unsupported(std::string_view reason) { return {StreamRefusal::Kind::Unsupported, reason}; }

}  // namespace

// Picks the codec by the name before the first slash, fills in the description, then applies the
// common limits. Malformed means text that does not parse or has an impossible zero; Unsupported
// means a readable format this receiver does not play.
std::expected<StreamDescription, StreamRefusal> describe_stream(std::string_view rtpmap, std::string_view fmtp) {
  const auto tokens = split_whitespace(rtpmap);
  // The payload type must be a number from 0 to 255, but its value is not used afterwards.
  if (tokens.size() != 2 || !parse_stream_number(tokens[0], 0xFF)) return std::unexpected(malformed());
  const std::string_view encoding = tokens[1];
  const std::string_view name = encoding.substr(0, encoding.find('/'));

  StreamDescription d;
  if (name == "AAC-eld" || name == "AAC-lc") {
    std::string as_l16(encoding);
    // The name is swapped so that the L16 parser can read the rate and channels: "AAC-eld/44100/2"
    // becomes "L16/44100/2".
    as_l16.replace(as_l16.find(name), name.size(), "L16");
    const auto l16 = parse_l16_encoding(as_l16);
    const auto frame_length = parse_stream_number(fmtp, 0xFFFFFFFFu);
    if (!l16 || !frame_length) return std::unexpected(malformed());
    d.codec = name == "AAC-eld" ? StreamDescription::Codec::AacEld : StreamDescription::Codec::AacLc;
    d.sample_rate = l16->sample_rate;
    d.channels = l16->channels;
    d.frame_length = *frame_length;
    // Sample counts cover all channels: 352 stereo frames are 704 samples. The multiplication is
    // done in size_t because the frame length is not bounded until the end of the function.
    d.max_samples = d.silence_len = std::size_t{d.frame_length} * d.channels;
  } else if (name.size() == 13 && std::equal(name.begin(), name.end(), "AppleLossless", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
             })) {
    const auto config = parse_alac_fmtp(fmtp);
    if (!config || config->frame_length == 0 || config->channels == 0 || config->sample_rate == 0)
      return std::unexpected(malformed());
    // The decoder writes 2 or 3 bytes a sample; other depths would decode to nothing.
    if (config->bit_depth != 16 && config->bit_depth != 24)
      return std::unexpected(unsupported("only 16- and 24-bit Apple Lossless is supported"));
    d.codec = StreamDescription::Codec::Alac;
    d.alac = *config;
    d.sample_rate = config->sample_rate;
    d.channels = config->channels;
    d.frame_length = config->frame_length;
    d.max_samples = d.silence_len = std::size_t{d.frame_length} * d.channels;
  } else {
    if (!is_l16_name(name)) return std::unexpected(unsupported("the audio codec is not supported"));
    const auto l16 = parse_l16_encoding(encoding);
    if (!l16) return std::unexpected(malformed());
    d.codec = StreamDescription::Codec::L16;
    d.sample_rate = l16->sample_rate;
    d.channels = l16->channels;
    // A packet carries at most as many frames as any other stream's.
    d.max_samples = std::min(kL16MaxSamples, std::size_t{kMaxStreamFrameLength} * d.channels);
    // A starting guess of 352 frames, since L16 text gives no packet length; put replaces it with
    // the size of the latest packet it decodes.
    d.silence_len = kL16SilenceFrames * d.channels;
  }
  // These limits also bound the memory of the ring: at 8 channels and 4096 frames a slot holds
  // 32768 samples.
  if (d.channels > kMaxStreamChannels) return std::unexpected(unsupported("more than 8 audio channels are not supported"));
  if (d.sample_rate < kMinStreamRate || d.sample_rate > kMaxStreamRate)
    return std::unexpected(unsupported("the sample rate is outside 8000 to 384000 Hz"));
  if (d.codec != StreamDescription::Codec::L16 && d.frame_length > kMaxStreamFrameLength)
    return std::unexpected(unsupported("packets of more than 4096 frames are not supported"));
  // Reached by AAC with a frame length of 0; Apple Lossless with that value was refused above.
  if (d.codec != StreamDescription::Codec::L16 && d.frame_length == 0) return std::unexpected(malformed());
  return d;
}

std::expected<RtpReorderBuffer, StreamRefusal> new_reorder_buffer(std::string_view rtpmap, std::string_view fmtp,
                                                                  const std::optional<StreamKey>& key) {
  const auto description = describe_stream(rtpmap, fmtp);
  if (!description) return std::unexpected(description.error());

  std::optional<crypto::AesCbcDecryptor> cipher;
  // Without a key there is no cipher, and put hands payloads to the decoder as they arrive.
  if (key) {
    cipher = crypto::AesCbcDecryptor::create(key->key.span(), key->iv.span());
    if (!cipher) return std::unexpected(StreamRefusal{StreamRefusal::Kind::Malformed, "the stream key is not usable"});
  }

  const StreamRefusal no_decoder = unsupported("the audio decoder does not take this format");
  std::optional<AudioDecoder> decoder;
  switch (description->codec) {
    case StreamDescription::Codec::Alac: {
      const auto& c = description->alac;
      // The second argument is the bytes in one frame: 24-bit stereo gives 24 / 8 * 2 = 6.
      codec::AlacDecoder alac(c.channels, std::uint32_t{c.bit_depth} / 8 * c.channels);
      if (!codec::alac_config_from_cookie(alac, alac_cookie(c))) return std::unexpected(no_decoder);
      decoder.emplace(AlacStreamDecoder{std::move(alac)});
      break;
    }
    case StreamDescription::Codec::AacLc:
    case StreamDescription::Codec::AacEld: {
      auto aac = codec::open_aac_decoder(description->sample_rate, description->channels,
                                         description->codec == StreamDescription::Codec::AacEld,
                                         description->frame_length);
      if (!aac) return std::unexpected(no_decoder);
      decoder.emplace(AacStreamDecoder{std::move(*aac)});
      break;
    }
    case StreamDescription::Codec::L16:
      decoder.emplace(L16StreamDecoder{});
      break;
  }

  RtpReorderBuffer b{*description, std::move(*decoder), {}, description->max_samples, description->silence_len,
                     0, 0, true, 0, 0, std::move(cipher), {}};
  // Slots get their full size once, because put decodes straight into them and take writes silence
  // there, neither one growing them.
  for (auto& slot : b.slots) slot.samples.assign(b.max_samples, 0.0f);
  // Put refuses payloads above kMaxPayload, so copying one into this buffer does not allocate
  // again.
  if (b.cipher) b.payload_copy.reserve(kMaxPayload);
  return b;
}

// Returns 1 when the packet was stored, 0 when it was passed over (too late, a duplicate, or Apple
// Lossless that gave no samples), and -1 when its size, decryption or decoding failed.
int reorder_buffer_put(RtpReorderBuffer& b, std::span<const std::uint8_t> packet, bool use_header_seq) {
  if (packet.size() < kRtpHeaderSize || packet.size() - kRtpHeaderSize > kMaxPayload) return -1;
  // Without the header's number the packet is taken as the next one to play. A second such packet
  // before a take then counts as a duplicate of the stored one.
  const std::uint16_t seq =
      use_header_seq ? static_cast<std::uint16_t>((packet[2] << 8) | packet[3]) : b.read_seq;

  // Its turn has passed: a sample block or silence was already handed out for this number, or play
  // began after it.
  if (!b.first_packet && seq_diff(seq, b.read_seq) < 0) return 0;
  // The ring covers read_seq up to read_seq + kReorderSlots - 1; a packet beyond that would land
  // in a slot still waiting to be played. Such a jump, or a gap worth over a second of silence,
  // drops what is stored and restarts at this packet.
  if (!b.first_packet && (seq_diff(seq, static_cast<std::uint16_t>(b.read_seq + kReorderSlots)) >= 0 ||
                          gap_too_long(b, seq))) {
    ++b.gaps_skipped;
    empty_slots(b);
    b.read_seq = seq;
    // One behind read_seq means nothing is ready, so if decoding fails below, take returns nothing
    // instead of silence for this number.
    b.write_seq = static_cast<std::uint16_t>(seq - 1);
  }

  // The numbers wrap from 65535 to 0, so neighbours keep separate slots across the wrap only if
  // kReorderSlots divides 65536.
  ReorderSlot& slot = b.slots[seq % kReorderSlots];
  // Tested before decryption and decoding, so a repeated packet is not fed to the decoder twice.
  if (slot.ready && slot.seq == seq) return 0;
  // The slot is marked empty before the work starts; an early return below then leaves a gap and
  // not half-written samples.
  slot.ready = false;
  slot.sample_count = 0;

  std::span<const std::uint8_t> payload = packet.subspan(kRtpHeaderSize);
  // A payload shorter than one 16-byte AES block is used as it is. Longer ones are copied because
  // decryption works in place and the packet is read-only.
  if (b.cipher && payload.size() >= 16) {
    b.payload_copy.assign(payload.begin(), payload.end());
    if (!b.cipher->decrypt_blocks(b.payload_copy)) return -1;
    payload = b.payload_copy;
  }

  std::size_t count = 0;
  if (auto* alac = std::get_if<AlacStreamDecoder>(&b.decoder)) {
    // The float path sizes its scratch by the stream's bytes per frame, so 24-bit streams
    // decode whole instead of overrunning a 16-bit buffer.
    const auto n = codec::alac_decode_to_f32(alac->decoder, payload, std::span(slot.samples.data(), b.max_samples));
    if (!n || *n == 0) return 0;
    count = std::min(*n, b.max_samples);
  } else if (auto* aac = std::get_if<AacStreamDecoder>(&b.decoder)) {
    const auto n = codec::decode_aac_frame(aac->decoder, payload, std::span(slot.samples.data(), b.max_samples));
    if (!n) return -1;
    count = std::min(*n, b.max_samples);
  } else {
    // Two bytes a sample in each channel. A payload that ends inside a frame is refused, as it
    // would shift the channels against each other.
    const std::size_t frame_bytes = std::size_t{2} * b.description.channels;
    if (payload.empty() || frame_bytes == 0 || payload.size() % frame_bytes != 0 ||
        payload.size() / 2 > b.max_samples)
      return -1;
    count = payload.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
      // Samples arrive high byte first. 40 00 is 16384 and becomes 0.5; 80 00 is -32768 and
      // becomes -1.0.
      const auto s = static_cast<std::int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
      slot.samples[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
    // Silence for a lost packet then lasts as long as the latest packet decoded.
    b.silence_len = count;
  }

  slot.header_byte0 = packet[0];
  slot.header_byte1 = packet[1];
  slot.seq = seq;
  slot.timestamp = read_be32(packet.data() + 4);
  slot.ssrc = read_be32(packet.data() + 8);
  slot.sample_count = count;
  // Set after decoding has succeeded and the fields are filled, since take plays whatever is
  // marked ready.
  slot.ready = true;

  // The first packet that decodes fixes where play starts; ones that failed before it leave
  // first_packet set. Later arrivals with lower numbers are too late.
  if (b.first_packet) {
    b.read_seq = b.write_seq = seq;
    b.first_packet = false;
  } else if (seq_diff(seq, b.write_seq) > 0) {
    b.write_seq = seq;
  }
  return 1;
}

// The span points into the ring, so use it before the next put, which may decode into the same
// slot.
std::optional<std::span<const float>> reorder_buffer_take(RtpReorderBuffer& b, bool force) {
  if (b.first_packet || seq_diff(b.write_seq, b.read_seq) < 0) return std::nullopt;
  ReorderSlot& slot = b.slots[b.read_seq % kReorderSlots];
  // The cast keeps the distance right across the wrap: read_seq 65534 and write_seq 1 give 3.
  const auto known_ahead = static_cast<std::uint16_t>(b.write_seq - b.read_seq);
  // A missing packet is waited for until the known ones reach the last slot of the window; after
  // that, or with force, silence takes its place.
  if (!force && known_ahead <= kReorderSlots - 2 && !slot.ready) return std::nullopt;
  ++b.read_seq;

  std::span<const float> out;
  if (slot.ready) {
    out = std::span<const float>(slot.samples.data(), slot.sample_count);
  } else {
    const std::size_t n = std::min(b.max_samples, b.silence_len);
    std::fill_n(slot.samples.begin(), n, 0.0f);
    ++b.missing_played;
    out = std::span<const float>(slot.samples.data(), n);
  }
  slot.ready = false;
  slot.sample_count = 0;
  return out;
}

void reorder_buffer_flush(RtpReorderBuffer& b, std::int32_t value) {
  empty_slots(b);
  // Negative values turn into large unsigned ones, so a value outside 0 to 65535 means no known
  // position, and play restarts at the next packet stored.
  if (static_cast<std::uint32_t>(value) >= 65536u) {
    b.first_packet = true;
    return;
  }
  b.read_seq = static_cast<std::uint16_t>(value);
  // One behind read_seq again, so nothing can be taken until a packet arrives; a value of 0 gives
  // 65535.
  b.write_seq = static_cast<std::uint16_t>(value - 1);
}

}  // namespace ferrowind::raop

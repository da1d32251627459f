#include "stream/ap1_reorder.hpp"

#include <algorithm>

#include "codec/pcm.hpp"
#include "util/big_endian.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::size_t kMaxPayload = kMaxRtpPacket - kRtpHeaderSize;

std::size_t silence_frames(const RtpReorderBuffer& b) {
  return std::min(b.max_samples, b.silence_len) / std::max<std::size_t>(b.description.channels, 1);
}

// A sender picks its packets' length, so a missing packet is never measured in fewer frames
// than the stream announced.
std::size_t packet_frames(const RtpReorderBuffer& b) {
  const std::size_t announced = b.description.silence_len / std::max<std::size_t>(b.description.channels, 1);
  return std::max(announced, silence_frames(b));
}

// The frames the packets missing between the newest known one and `seq` stand for.
std::uint64_t gap_frames(const RtpReorderBuffer& b, std::uint16_t seq) {
  const int missing = seq_diff(seq, b.write_seq) - 1;
  if (missing <= 0 || b.description.channels == 0) return 0;
  return std::uint64_t{static_cast<unsigned>(missing)} * packet_frames(b);
}

// The allowance for the jitter of arrivals: the longest gap the window plays whole, and the
// packet after it.
std::int64_t credit_limit(const RtpReorderBuffer& b) {
  return std::int64_t{b.description.sample_rate} + static_cast<std::int64_t>(packet_frames(b));
}

void credit_time(RtpReorderBuffer& b, std::chrono::steady_clock::time_point now) {
  const std::int64_t rate = b.description.sample_rate;
  if (now <= b.credit_at) return;
  const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(now - b.credit_at).count();
  // Past two seconds the credit is full, whatever the time: no overflow for a long pause.
  const std::int64_t frames = passed >= 2'000'000 ? 2 * rate : passed * rate / 1'000'000;
  if (frames == 0) return;
  b.silence_credit = std::min(b.silence_credit + frames, credit_limit(b));
  b.credit_at = now;
}

void empty_slots(RtpReorderBuffer& b) {
  for (auto& slot : b.slots) {
    slot.ready = false;
    slot.sample_count = 0;
  }
  b.beyond.ready = false;
  b.beyond.sample_count = 0;
}

// The packet held beyond the far edge takes its slot once the window reaches it. That slot's
// last packet has just been taken: its samples, still given out, move to the spare.
void settle_beyond(RtpReorderBuffer& b) {
  if (!b.beyond.ready || seq_diff(b.beyond.seq, b.read_seq) >= static_cast<int>(kReorderSlots)) return;
  std::swap(b.slots[b.beyond.seq % kReorderSlots], b.beyond);
}

}  // namespace

std::expected<RtpReorderBuffer, StreamRefusal> new_reorder_buffer(std::string_view rtpmap, std::string_view fmtp,
                                                                  const std::optional<StreamKey>& key) {
  const auto description = describe_stream(rtpmap, fmtp);
  if (!description) return std::unexpected(description.error());
  return new_reorder_buffer(*description, key);
}

std::expected<RtpReorderBuffer, StreamRefusal> new_reorder_buffer(const StreamDescription& description,
                                                                  const std::optional<StreamKey>& key) {
  std::optional<crypto::AesCbcDecryptor> cipher;
  if (key) {
    cipher = crypto::AesCbcDecryptor::create(key->key.span(), key->iv.span());
    if (!cipher) return std::unexpected(StreamRefusal{StreamRefusal::Kind::Malformed, "the stream key is not usable"});
  }

  const StreamRefusal no_decoder{StreamRefusal::Kind::Unsupported, "the audio decoder does not take this format"};
  std::optional<AudioDecoder> decoder;
  switch (description.codec) {
    case StreamDescription::Codec::Alac: {
      const auto& c = description.alac;
      codec::AlacDecoder alac(c.channels, std::uint32_t{c.bit_depth} / 8 * c.channels);
      if (!codec::alac_config_from_cookie(alac, alac_cookie(c))) return std::unexpected(no_decoder);
      decoder.emplace(AlacStreamDecoder{std::move(alac)});
      break;
    }
    case StreamDescription::Codec::AacLc:
    case StreamDescription::Codec::AacEld: {
      auto aac = codec::open_aac_decoder(description.sample_rate, description.channels,
                                         description.codec == StreamDescription::Codec::AacEld,
                                         description.frame_length);
      if (!aac) return std::unexpected(no_decoder);
      decoder.emplace(AacStreamDecoder{std::move(*aac)});
      break;
    }
    case StreamDescription::Codec::L16: decoder.emplace(L16StreamDecoder{}); break;
  }

  RtpReorderBuffer b{.description = description,
                     .decoder = std::move(*decoder),
                     .slots = {},
                     .max_samples = description.max_samples,
                     .silence_len = description.silence_len,
                     .beyond = {},
                     .cipher = std::move(cipher),
                     .payload_copy = {}};
  for (auto& slot : b.slots) slot.samples.assign(b.max_samples, 0.0f);
  b.beyond.samples.assign(b.max_samples, 0.0f);
  if (b.cipher) b.payload_copy.reserve(kMaxPayload);
  return b;
}

ReorderPutResult reorder_buffer_put(RtpReorderBuffer& b, std::span<const std::uint8_t> packet, bool use_header_seq,
                                    std::chrono::steady_clock::time_point now) {
  using enum ReorderPutResult;
  // The 12-byte header, then the payload. The header's fields are read from a reader of their
  // own: its size is then a constant, and the reads below check nothing at run time.
  util::BigEndianReader reader(packet);
  util::BigEndianReader header(reader.bytes(kRtpHeaderSize));
  std::span<const std::uint8_t> payload = reader.bytes(reader.remaining());
  if (!reader.ok() || payload.size() > kMaxPayload) return Rejected;
  const std::uint8_t header_byte0 = header.u8();
  const std::uint8_t header_byte1 = header.u8();
  const std::uint16_t header_seq = header.u16();
  const std::uint32_t timestamp = header.u32();
  const std::uint32_t ssrc = header.u32();
  const std::uint16_t seq = use_header_seq ? header_seq : b.read_seq;

  bool beyond = false;
  if (!b.first_packet) {
    if (seq_diff(seq, b.read_seq) < 0) return Dropped;
    credit_time(b, now);
    const std::uint64_t gap = gap_frames(b, seq);
    const bool nothing_held = seq_diff(b.write_seq, b.read_seq) < 0;
    // With packets held, takes play them first and pass over what the credit cannot pay for.
    if (gap > b.description.sample_rate || (nothing_held && gap > static_cast<std::uint64_t>(b.silence_credit))) {
      ++b.gaps_skipped;
      empty_slots(b);
      b.read_seq = seq;
      b.write_seq = static_cast<std::uint16_t>(seq - 1);
    } else if (seq_diff(seq, b.read_seq) >= static_cast<int>(kReorderSlots)) {
      // Its slot still belongs to the window: it waits aside, one packet at most.
      if (b.beyond.ready) return Dropped;
      beyond = true;
    }
  }

  ReorderSlot& slot = beyond ? b.beyond : b.slots[seq % kReorderSlots];
  if (slot.ready && slot.seq == seq) return Dropped;
  slot.ready = false;
  slot.sample_count = 0;
  // The samples the last take gave out are done with at this put, and still warm: an in-order
  // stream then decodes every packet into the same room instead of into each slot's in turn.
  if (ReorderSlot& taken = b.slots[static_cast<std::uint16_t>(b.read_seq - 1) % kReorderSlots];
      !beyond && !b.first_packet && &taken != &slot && !taken.ready)
    std::swap(slot.samples, taken.samples);

  if (b.cipher && payload.size() >= 16) {
    b.payload_copy.assign(payload.begin(), payload.end());
    if (!b.cipher->decrypt_blocks(b.payload_copy)) return Rejected;
    payload = b.payload_copy;
  }

  std::size_t count = 0;
  if (auto* alac = std::get_if<AlacStreamDecoder>(&b.decoder)) {
    // The float path sizes its scratch by the stream's bytes per frame, so 24-bit streams
    // decode whole instead of overrunning a 16-bit buffer.
    const auto n = codec::alac_decode_to_f32(alac->decoder, payload, std::span(slot.samples.data(), b.max_samples));
    if (!n || *n == 0) return Dropped;
    count = std::min(*n, b.max_samples);
  } else if (auto* aac = std::get_if<AacStreamDecoder>(&b.decoder)) {
    const auto n = codec::decode_aac_frame(aac->decoder, payload, std::span(slot.samples.data(), b.max_samples));
    if (!n) return Rejected;
    count = std::min(*n, b.max_samples);
  } else {
    const auto n = codec::decode_pcm_be16(payload, b.description.channels,
                                          std::span(slot.samples.data(), b.max_samples));
    if (!n) return Rejected;
    count = *n;
    b.silence_len = count;
  }

  slot.header_byte0 = header_byte0;
  slot.header_byte1 = header_byte1;
  slot.seq = seq;
  slot.timestamp = timestamp;
  slot.ssrc = ssrc;
  slot.sample_count = count;
  slot.ready = true;
  if (count >= b.description.channels) ++b.packets_with_audio;
  // Audio that came is paid for as it comes, before the silence of the gap it closes: it
  // always plays, and what is left of the credit is what that silence may take. Audio beyond
  // the credit (a burst after a stall) leaves none, never a debt.
  const auto came = static_cast<std::int64_t>(count / std::max<std::size_t>(b.description.channels, 1));
  b.silence_credit = std::max<std::int64_t>(b.silence_credit - came, 0);

  if (b.first_packet) {
    b.read_seq = b.write_seq = seq;
    b.first_packet = false;
    b.silence_credit = credit_limit(b);
    b.credit_at = now;
  } else if (seq_diff(seq, b.write_seq) > 0) {
    b.write_seq = seq;
  }
  return Stored;
}

std::optional<std::span<const float>> reorder_buffer_take(RtpReorderBuffer& b, bool force,
                                                          std::chrono::steady_clock::time_point now) {
  if (b.first_packet || seq_diff(b.write_seq, b.read_seq) < 0) return std::nullopt;
  ReorderSlot& slot = b.slots[b.read_seq % kReorderSlots];
  const auto known_ahead = static_cast<std::uint16_t>(b.write_seq - b.read_seq);
  if (!force && known_ahead < b.wait_for && !slot.ready) return std::nullopt;
  ++b.read_seq;
  credit_time(b, now);

  std::span<const float> out;
  if (slot.ready) {
    out = std::span<const float>(slot.samples.data(), slot.sample_count);
  } else if (const auto frames = static_cast<std::int64_t>(silence_frames(b)); frames <= b.silence_credit) {
    const std::size_t n = std::min(b.max_samples, b.silence_len);
    std::fill_n(slot.samples.begin(), n, 0.0f);
    ++b.missing_played;
    b.silence_credit -= frames;
    out = std::span<const float>(slot.samples.data(), n);
  } else {
    ++b.missing_skipped;
    out = std::span<const float>(slot.samples.data(), 0);
  }
  slot.ready = false;
  slot.sample_count = 0;
  settle_beyond(b);
  return out;
}

void reorder_buffer_flush(RtpReorderBuffer& b, std::int32_t value) {
  empty_slots(b);
  if (static_cast<std::uint32_t>(value) >= 65536u) {
    b.first_packet = true;
    return;
  }
  b.read_seq = static_cast<std::uint16_t>(value);
  b.write_seq = static_cast<std::uint16_t>(value - 1);
}

}  // namespace ferrowind::stream

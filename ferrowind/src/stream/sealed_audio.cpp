/*
 * Opens sealed audio packets into a buffer the caller owns, and builds ALAC decoders from nothing
 * but a stream's format and frame length. The decoder path runs from configuration to cookie to
 * decoder, each function calling the one before it, so all three agree on the same parameters.
 * Opening keeps no state here: the nonce comes from the packet itself, so packets may be opened in
 * any order.
 */
#include "stream/sealed_audio.hpp"

#include <algorithm>

#include "util/secret_bytes.hpp"

namespace ferrowind::stream {

namespace {

// Header, tag and nonce tail.
constexpr std::size_t kSealOverhead = 36;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kNonceTail = 8;

}  // namespace

std::optional<std::size_t> open_audio_packet(crypto::ChaChaPoly& cipher, std::span<const std::uint8_t> packet,
                                             std::span<std::uint8_t> plain) {
  const std::size_t n = packet.size();
  // The length is tested first, because the unsigned subtraction would wrap for a shorter packet.
  // Exactly 36 bytes pass and, if authentic, give a length of 0, which is not the same as none.
  if (n < kSealOverhead || !cipher.valid() || plain.size() < n - kSealOverhead) return std::nullopt;
  std::array<std::uint8_t, crypto::ChaChaPoly::kNonceSize> nonce{};
  std::copy_n(packet.end() - kNonceTail, kNonceTail, nonce.begin() + 4);
  const std::size_t size = n - kSealOverhead;
  const auto sealed = packet.subspan(kHeaderSize, size);
  // In a packet of 100 bytes, 64 are ciphertext (12 to 75), the tag follows at 76 to 91 and the
  // nonce tail at 92 to 99.
  const std::span<const std::uint8_t, crypto::ChaChaPoly::kTagSize> tag(packet.data() + kHeaderSize + size,
                                                                        crypto::ChaChaPoly::kTagSize);
  if (cipher.open(nonce, packet.subspan(4, 8), sealed, tag, plain.first(size))) return size;
  util::secure_wipe(plain.data(), size);
  return std::nullopt;
}

codec::AlacConfig stream_alac_config(const codec::AlacFormat& format, std::uint32_t frame_length) {
  return codec::AlacConfig{.frame_length = frame_length,
                           .compatible_version = 0,
                           .bit_depth = format.bit_depth,
                           .pb = 40,
                           .mb = 10,
                           .kb = 14,
                           .channels = format.channels,
                           .max_run = 255,
                           .max_frame_bytes = 0,
                           .avg_bit_rate = 0,
                           .sample_rate = format.sample_rate};
}

std::array<std::uint8_t, codec::kAlacCookieSize> stream_alac_cookie(const codec::AlacFormat& format,
                                                                    std::uint32_t frame_length) {
  return codec::alac_cookie(stream_alac_config(format, frame_length));
}

std::optional<codec::AlacDecoder> make_stream_alac_decoder(const codec::AlacFormat& format,
                                                           std::uint32_t frame_length) {
  // The second argument is the bytes of one interleaved frame: 16-bit stereo gives 16 / 8 * 2 = 4,
  // 24-bit stereo 6.
  codec::AlacDecoder decoder(format.channels, std::uint32_t{format.bit_depth} / 8 * format.channels);
  if (!codec::alac_config_from_cookie(decoder, stream_alac_cookie(format, frame_length))) return std::nullopt;
  return decoder;
}

}  // namespace ferrowind::stream

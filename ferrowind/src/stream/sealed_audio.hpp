#pragma once

// What the two sealed AirPlay 2 audio streams, buffered and realtime, share: the opening of one
// sealed packet, and the ALAC decoder configured from the stream's own parameters, since
// neither stream sends a decoder configuration of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/alac.hpp"
#include "crypto/primitives.hpp"

namespace ferrowind::stream {

// Opens one sealed audio packet, buffered or realtime: ChaCha20-Poly1305 with the nonce of 4
// zero bytes and the packet's last 8 bytes, the timestamp and SSRC bytes (4 to 11) as additional
// data, and the bytes from 12 up to the nonce tail as ciphertext followed by its tag. The
// plaintext's length, or none (the bytes written wiped) when the packet cannot hold a tag,
// `plain` is too small or authentication fails.
std::optional<std::size_t> open_audio_packet(crypto::ChaChaPoly& cipher, std::span<const std::uint8_t> packet,
                                             std::span<std::uint8_t> plain);

// The ALAC configuration of a stream that sends none: frameLength, bitDepth, numChannels and
// sampleRate from the stream, pb 40, mb 10, kb 14, maxRun 255, and the 48-byte cookie of it.
codec::AlacConfig stream_alac_config(const codec::AlacFormat& format, std::uint32_t frame_length);
std::array<std::uint8_t, codec::kAlacCookieSize> stream_alac_cookie(const codec::AlacFormat& format,
                                                                    std::uint32_t frame_length);
// An AlacDecoder configured with that cookie; none when the decoder refuses it.
std::optional<codec::AlacDecoder> make_stream_alac_decoder(const codec::AlacFormat& format, std::uint32_t frame_length);

}  // namespace ferrowind::stream

/*
 * Turns the 32-bit format code that buffered audio packets carry in the SSRC's place into the
 * source format that change_format builds the decoder and resampler from, and a format into the
 * name it logs.
 */
#include "stream/buffered_format.hpp"

namespace ferrowind::stream {

std::string_view to_string(BufferedAudioFormat format) {
  switch (format) {
    case BufferedAudioFormat::None: return "None";
    case BufferedAudioFormat::Alac44100S16Stereo: return "Alac44100S16Stereo";
    case BufferedAudioFormat::Alac48000S24Stereo: return "Alac48000S24Stereo";
    case BufferedAudioFormat::Aac44100F24Stereo: return "Aac44100F24Stereo";
    case BufferedAudioFormat::Aac48000F24Stereo: return "Aac48000F24Stereo";
    case BufferedAudioFormat::Aac48000F24Surround51: return "Aac48000F24Surround51";
    case BufferedAudioFormat::Aac48000F24Surround71: return "Aac48000F24Surround71";
  }
  // Reached by a value that equals no enumerator, which a cast can produce.
  return "None";
}

std::optional<BufferedSourceFormat> recognise_buffered_format(std::uint32_t ssrc) {
  using F = BufferedAudioFormat;
  // The bit depth matters to the ALAC rows only: change_format makes the AAC decoder from rate and
  // channels.
  const auto format = [](F code, std::uint32_t rate, std::uint8_t channels, bool alac, std::uint8_t bits) {
    return BufferedSourceFormat{
        .format = code, .sample_rate = rate, .channels = channels, .alac = alac, .bit_depth = bits};
  };
  // The cast checks nothing; a number without a case leaves the switch and yields nullopt.
  switch (static_cast<F>(ssrc)) {
    case F::Alac44100S16Stereo: return format(F::Alac44100S16Stereo, 44100, 2, true, 16);
    case F::Alac48000S24Stereo: return format(F::Alac48000S24Stereo, 48000, 2, true, 24);
    case F::Aac44100F24Stereo: return format(F::Aac44100F24Stereo, 44100, 2, false, 24);
    case F::Aac48000F24Stereo: return format(F::Aac48000F24Stereo, 48000, 2, false, 24);
    // With 6 source channels and an output of 2, handle_packet downmixes before resampling.
    case F::Aac48000F24Surround51: return format(F::Aac48000F24Surround51, 48000, 6, false, 24);
    case F::Aac48000F24Surround71: return format(F::Aac48000F24Surround71, 48000, 8, false, 24);
    case F::None: break;
  }
  return std::nullopt;
}

}  // namespace ferrowind::stream

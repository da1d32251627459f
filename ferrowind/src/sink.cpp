/*
 * Helpers around the sink interface: they feed PCM to a sink in bounded pieces, render formats,
 * metadata and packet kinds as text, and list the remote commands. None of them keeps state
 * between calls. Metadata has two renderings, a full one and one that first shortens its texts and
 * reports how many bytes were dropped.
 */
#include "sink.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.hpp"

namespace ferrowind {

void write_pcm(PcmSink& sink, std::span<const float> samples, std::size_t channels) {
  if (channels == 0) return;
  // Rounded down to whole frames, so that no write splits a frame between two calls.
  const std::size_t part = kMaxPcmWriteSamples / channels * channels;
  // A trailing partial frame is dropped: 7 samples in 2 channels become 6.
  samples = samples.first(samples.size() / channels * channels);
  while (!samples.empty()) {
    const std::size_t n = std::min(part, samples.size());
    sink.write(samples.first(n));
    samples = samples.subspan(n);
  }
}

std::string to_string(const AudioFormat& f) {
  return fmt::format("AudioFormat {{ codec: Pcm, bits: {}, channels: {}, sample_rate: {} }}", f.bits, f.channels,
                     f.sample_rate);
}

namespace {
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  // Strings are quoted and escaped, as in Some("x"), so control characters in a title cannot break
  // the line; numbers print plainly, as in Some(3).
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *v);
  } else {
    return fmt::format("Some({})", *v);
  }
}
}  // namespace

std::string to_string(const TrackMetadata& m) {
  return fmt::format(
      "TrackMetadata {{ title: {}, artist: {}, album: {}, genre: {}, duration_ms: {}, track_number: {}, "
      "disc_number: {} }}",
      opt(m.title), opt(m.artist), opt(m.album), opt(m.genre), opt(m.duration_ms), opt(m.track_number),
      opt(m.disc_number));
}

log::PeerText to_peer_text(const TrackMetadata& m) {
  // Summed over the four texts: a 300-byte title of which 256 bytes are kept adds 44.
  std::size_t left_out = 0;
  // Each text keeps at least as many bytes as the whole value's cut, so what is kept of the
  // value is what a cut of its whole formatting keeps.
  const auto cut = [&left_out](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    const std::size_t kept = log::peer_cut_length(*text);
    left_out += text->size() - kept;
    return text->substr(0, kept);
  };
  TrackMetadata bounded;
  bounded.title = cut(m.title);
  bounded.artist = cut(m.artist);
  bounded.album = cut(m.album);
  bounded.genre = cut(m.genre);
  bounded.duration_ms = m.duration_ms;
  bounded.track_number = m.track_number;
  bounded.disc_number = m.disc_number;
  return {to_string(bounded), left_out};
}

std::string to_string(const MirrorPacketKind& k) {
  switch (k.tag) {
    case MirrorPacketKind::Tag::AvcC: return "AvcC";
    case MirrorPacketKind::Tag::HvcC: return "HvcC";
    case MirrorPacketKind::Tag::Payload: return "Payload";
    case MirrorPacketKind::Tag::Plist: return "Plist";
    case MirrorPacketKind::Tag::Other: return fmt::format("Other({})", k.other);
  }
  return {};
}

// Walks the codes from 0 to Stop, so it relies on the enumerators being contiguous with Stop as
// the last; one placed after Stop would not be listed.
std::vector<DacpCommand> RemoteControl::supported_commands() const {
  std::vector<DacpCommand> out;
  for (int c = 0; c <= static_cast<int>(DacpCommand::Code::Stop); ++c)
    out.push_back({static_cast<DacpCommand::Code>(c), 0});
  return out;
}

}  // namespace ferrowind

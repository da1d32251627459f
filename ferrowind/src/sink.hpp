#pragma once

// What the receiver hands to the embedding application, and the remote control it hands back.
// The application's objects are called from the receiver's tasks and threads, possibly at once.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace ferrowind::log {
struct PeerText;
}

namespace ferrowind {

enum class AudioCodec : std::uint8_t { Pcm };

// Describes the output, not the sender's stream: the receiver resamples and down-mixes first.
struct AudioFormat {
  AudioCodec codec = AudioCodec::Pcm;
  std::uint8_t bits = 32;
  std::uint8_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const AudioFormat&) const = default;
};
std::string to_string(const AudioFormat& f);

struct TrackMetadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::uint16_t> track_number;
  std::optional<std::uint16_t> disc_number;
  bool operator==(const TrackMetadata&) const = default;
};
std::string to_string(const TrackMetadata& m);
// As to_string, from texts cut for the log first: a title of megabytes is not formatted whole.
log::PeerText to_peer_text(const TrackMetadata& m);

struct MirrorPacketKind {
  enum class Tag : std::uint8_t { AvcC, HvcC, Payload, Plist, Other };
  Tag tag = Tag::Other;
  // The packet's payload type, for Other.
  std::uint16_t other = 0;

  static constexpr MirrorPacketKind avcc() { return {Tag::AvcC, 0}; }
  static constexpr MirrorPacketKind hvcc() { return {Tag::HvcC, 0}; }
  static constexpr MirrorPacketKind payload() { return {Tag::Payload, 0}; }
  static constexpr MirrorPacketKind plist() { return {Tag::Plist, 0}; }
  static constexpr MirrorPacketKind other_type(std::uint16_t t) { return {Tag::Other, t}; }
  bool operator==(const MirrorPacketKind&) const = default;
};
std::string to_string(const MirrorPacketKind& k);

// Leaves the elements a vector grows by uninitialised, so that a payload buffer is written once,
// by the read that fills it, and never zero-filled first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A packet's payload as the receiver reads it off the connection.
using PayloadBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;
using SharedBytes = std::shared_ptr<const PayloadBytes>;

struct VideoEvent {
  SharedBytes payload;
  std::uint64_t timestamp = 0;
  MirrorPacketKind kind;
};

struct DacpCommand {
  enum class Code : std::uint8_t { Play = 0, Pause, Next, Previous, SetVolume, Shuffle, Repeat, Stop };
  Code code = Code::Play;
  // Only SetVolume uses it: 0 to 100, larger values count as 100.
  std::uint8_t volume = 0;
  bool operator==(const DacpCommand&) const = default;
};

// The sender's remote control, implemented by the receiver.
class RemoteControl {
 public:
  virtual ~RemoteControl() = default;
  virtual Result<void> send_command(DacpCommand command) = 0;
  // The eight commands in code order, SetVolume with argument 0.
  virtual std::vector<DacpCommand> supported_commands() const;
};

class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Interleaved float samples, a whole number of frames, at most kMaxPcmWriteSamples.
  virtual void write(std::span<const float> samples) = 0;
  virtual void flush() = 0;
};

// The most samples one write hands on: the application takes no more in one packet, so a
// legal stream whose packet decodes (or resamples) to more is written in parts.
inline constexpr std::size_t kMaxPcmWriteSamples = 0x80000;

// Writes interleaved samples of `channels` channels in parts of whole frames, none longer than
// kMaxPcmWriteSamples; nothing for no samples. An incomplete last frame is not written.
void write_pcm(PcmSink& sink, std::span<const float> samples, std::size_t channels);

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // The mirroring task awaits this before it reads the next packet: the receiver's only
  // back-pressure towards the application.
  virtual asio::awaitable<void> send_video_event(VideoEvent event) = 0;
  virtual void on_video_stream_end() = 0;
};

class VideoSinkFactory {
 public:
  virtual ~VideoSinkFactory() = default;
  virtual std::unique_ptr<VideoSink> make_video_sink() = 0;
};

class ReceiverEventSink {
 public:
  virtual ~ReceiverEventSink() = default;
  virtual std::unique_ptr<PcmSink> open_audio_sink(AudioFormat format) = 0;
  virtual void on_volume(float volume) = 0;
  virtual void on_metadata(const TrackMetadata& metadata) = 0;
  virtual void on_artwork(std::span<const std::uint8_t> image) = 0;
  virtual void on_progress(std::uint32_t start, std::uint32_t current, std::uint32_t end) = 0;
  virtual void on_remote_control(std::shared_ptr<RemoteControl> remote) = 0;
  virtual void on_client_connected(const std::string& peer_ip) = 0;
  virtual void on_client_disconnected(const std::string& peer_ip) = 0;
  virtual void on_error(const ReceiverError& error) = 0;
};

}  // namespace ferrowind

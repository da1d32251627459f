#pragma once

// One screen-mirroring payload as its bytes arrive, the buffers it lands in, and what it
// becomes for the application's VideoSink.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "sink.hpp"
#include "stream/video_stream_packet.hpp"

namespace ferrowind::stream {

// A payload's buffer starts at most this large and doubles only once it is full, so what a
// header announces is not held before its bytes have arrived.
inline constexpr std::size_t kVideoPayloadFirstPart = 0x100000;

// One payload as its bytes arrive, read straight into a buffer that is never zero-filled. A
// frame's bytes are decrypted as they land, so the keystream runs beside the reads instead of
// after the last one.
class VideoPayload {
 public:
  // `storage`, when it has any, is used before anything is allocated.
  explicit VideoPayload(const VideoPacketHeader& header, PayloadBytes storage = {});
  // Where the next bytes go; empty once the payload is complete.
  std::span<std::uint8_t> space();
  // The first `n` bytes of space() were written.
  void arrived(std::size_t n, crypto::VideoCipher& cipher);
  bool complete() const { return got_ == size_; }
  // The whole payload, frames decrypted.
  PayloadBytes take() && { return std::move(bytes_); }

 private:
  std::size_t size_;
  bool encrypted_;
  std::size_t got_ = 0;
  PayloadBytes bytes_;
};

// One stream's payload buffers, handed back once the application has let their packets go, so
// that the next frames land in memory already faulted in rather than in pages the allocator
// has just returned to the system. Bounded in count and in the size of a buffer kept.
class PayloadRecycler : public std::enable_shared_from_this<PayloadRecycler> {
 public:
  static constexpr std::size_t kBuffersKept = 16;
  static constexpr std::size_t kLargestKept = 0x100000;

  // A buffer handed back, or an empty one.
  PayloadBytes take();
  // Shared as the sink takes it; back here when its last holder lets it go, if this still lives.
  SharedBytes share(PayloadBytes bytes);

 private:
  void give_back(PayloadBytes bytes);
  std::mutex mutex_;
  std::vector<PayloadBytes> kept_;
};

// What one complete payload becomes for the sink: classified, then shared as it is (through
// `recycler` when given).
VideoEvent make_video_event(const VideoPacketHeader& header, PayloadBytes payload, PayloadRecycler* recycler = nullptr);

}  // namespace ferrowind::stream

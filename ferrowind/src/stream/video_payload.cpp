/*
 * Collects one payload from reads of any size, then turns it into an event whose buffer can return
 * for a later payload. A reader alternates space() and arrived() until complete(), takes the
 * bytes, and passes them to make_video_event. With a recycler, the last holder's release brings
 * the buffer back for take().
 */
#include "stream/video_payload.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ferrowind::stream {

VideoPayload::VideoPayload(const VideoPacketHeader& header, PayloadBytes storage)
    : size_(header.payload_size), encrypted_(header.payload_type == kVideoTypeFrame), bytes_(std::move(storage)) {
  // Default-initialised bytes: resize only moves the end. Storage already held is used whole.
  bytes_.resize(std::min(size_, std::max(kVideoPayloadFirstPart, bytes_.capacity())));
}

std::span<std::uint8_t> VideoPayload::space() {
  // A 3 MiB payload without storage grows from 1 MiB to 2 MiB, then to 3 MiB, where the size caps
  // the doubling. Growing replaces the buffer, so a span from an earlier call must not be used
  // after this one.
  if (got_ == bytes_.size() && got_ < size_) {
    const std::size_t next = std::min(size_, 2 * bytes_.size());
    PayloadBytes larger;
    larger.reserve(next);
    larger.resize(next);
    std::memcpy(larger.data(), bytes_.data(), got_);
    bytes_.swap(larger);
  }
  return std::span(bytes_).subspan(got_);
}

void VideoPayload::arrived(std::size_t n, crypto::VideoCipher& cipher) {
  // Only frames are encrypted, so other packets neither use nor advance the keystream.
  if (encrypted_) crypto::video_keystream_apply(cipher, std::span(bytes_).subspan(got_, n));
  // Advanced only after decryption, which starts at the old position.
  got_ += n;
}

PayloadBytes PayloadRecycler::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  PayloadBytes bytes = std::move(kept_.back());
  kept_.pop_back();
  return bytes;
}

SharedBytes PayloadRecycler::share(PayloadBytes bytes) {
  auto owned = std::make_unique<PayloadBytes>(std::move(bytes));
  // The weak reference lets packets outlive the recycler; their buffers are then simply freed. The
  // deleter runs on whichever thread lets go last, hence the mutex around the kept buffers.
  return SharedBytes(owned.release(), [weak = weak_from_this()](const PayloadBytes* shared) {
    // Made here without const, so it may be taken back.
    std::unique_ptr<PayloadBytes> own(const_cast<PayloadBytes*>(shared));
    if (auto self = weak.lock()) self->give_back(std::move(*own));
  });
}

void PayloadRecycler::give_back(PayloadBytes bytes) {
  if (bytes.capacity() > kLargestKept) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < kBuffersKept) kept_.push_back(std::move(bytes));
}

VideoEvent make_video_event(const VideoPacketHeader& header, PayloadBytes payload, PayloadRecycler* recycler) {
  // Classified before the payload is moved away.
  const MirrorPacketKind kind = classify_video_packet(header.payload_type, payload);
  SharedBytes shared = recycler ? recycler->share(std::move(payload))
                                : std::make_shared<const PayloadBytes>(std::move(payload));
  return VideoEvent{std::move(shared), header.timestamp, kind};
}

}  // namespace ferrowind::stream

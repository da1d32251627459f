#pragma once

// The receiver's one current AirPlay 2 audio stream, across every control connection: each
// buffered stream and each realtime stream with a key that stream SETUP starts takes the slot
// and stops the one before it. The slot outlives the connection that set the stream up; the
// server's shutdown stops what it holds.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "exec/task.hpp"
#include "stream/buffered_audio.hpp"

namespace ferrowind::stream {

class ActiveStream {
 public:
  enum class Kind : std::uint8_t { Buffered, Realtime };

  // stop sends Stop to the stream, then releases the session, which stops its parts when it was
  // the last.
  static ActiveStream buffered(BufferedAudioSession session);
  // stop aborts the realtime task, then releases the handle.
  static ActiveStream realtime(exec::TaskHandle task);

  ActiveStream(ActiveStream&&) noexcept = default;
  ActiveStream& operator=(ActiveStream&&) noexcept = default;
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;

  Kind kind() const { return kind_; }
  // Ends the stream; further calls do nothing.
  void stop();
  // After stop, from a thread that does not run the runtime: true once the stream's tasks
  // (a buffered stream's receive and delivery tasks) have ended, false when the time ran out
  // first.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  ActiveStream(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<BufferedAudioSession> session_;
  std::shared_ptr<const exec::TaskGroup> parts_;
  exec::TaskHandle task_;
};

// A mutex around the optional current stream; taken only to swap it.
class ActiveStreamSlot {
 public:
  std::optional<ActiveStream> exchange(std::optional<ActiveStream> next);
  bool holds_stream() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveStream> current_;
};

// Makes the stream the current one and stops the previous one, after the slot's lock is
// released.
void set_active_stream(ActiveStreamSlot& slot, ActiveStream stream);

// Takes the current stream out, stops it and waits for its end; false when it had not ended
// within the time.
bool stop_active_stream(ActiveStreamSlot& slot, std::chrono::milliseconds grace);

}  // namespace ferrowind::stream

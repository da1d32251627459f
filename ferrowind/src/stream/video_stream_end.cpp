/*
 * Ends a running stream from outside its task: a request records one reason and cancels the socket
 * on the strand that owns it. The task attaches that socket first, and finishing drops it and runs
 * the waiting callbacks. One mutex guards all this state.
 */
#include "stream/video_stream_end.hpp"

#include <asio/post.hpp>

#include <utility>

namespace ferrowind::stream {

std::string_view to_string(VideoStreamEndReason reason) {
  switch (reason) {
    case VideoStreamEndReason::Eof: return "eof";
    case VideoStreamEndReason::ReadError: return "read_error";
    case VideoStreamEndReason::Timeout: return "timeout";
    case VideoStreamEndReason::PayloadTooLarge: return "payload_too_large";
    case VideoStreamEndReason::Teardown: return "teardown";
    case VideoStreamEndReason::Replaced: return "replaced";
  }
  return "read_error";
}

void VideoStreamEnder::end(VideoStreamEndReason reason) {
  std::lock_guard lock(mutex_);
  // The first reason stays: Teardown followed by Replaced still reports teardown.
  if (finished_ || requested_) return;
  requested_ = reason;
  // Before attach there is nothing to cancel; read_packets finds the reason before its next
  // header.
  if (!strand_) return;
  // The socket belongs to the task's strand; the cancel ends the read it is in.
  asio::post(*strand_, [self = shared_from_this()] {
    std::lock_guard inner(self->mutex_);
    // Null if finish() ran before this handler, so a socket already given up is not touched.
    if (self->socket_) {
      std::error_code ignored;
      self->socket_->cancel(ignored);
    }
  });
}

void VideoStreamEnder::when_finished(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      on_finished_.push_back(std::move(done));
      return;
    }
  }
  done();
}

bool VideoStreamEnder::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void VideoStreamEnder::attach(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand) {
  std::lock_guard lock(mutex_);
  socket_ = &socket;
  strand_ = strand;
}

std::optional<VideoStreamEndReason> VideoStreamEnder::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void VideoStreamEnder::finish() {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    socket_ = nullptr;
    done.swap(on_finished_);
  }
  // Run unlocked, since a callback that calls finished() would otherwise deadlock.
  for (auto& f : done) f();
}

}  // namespace ferrowind::stream

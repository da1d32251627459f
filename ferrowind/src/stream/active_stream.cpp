/*
 * Starts, swaps and ends the one current stream. The slot's mutex covers only the exchange of the
 * optional; whoever takes a stream out then owns it, and stops or awaits it with the lock
 * released, so a slow stop does not hold up another exchange.
 */
#include "stream/active_stream.hpp"

#include <utility>

namespace ferrowind::stream {

ActiveStream ActiveStream::buffered(BufferedAudioSession session) {
  ActiveStream s(Kind::Buffered);
  // Taken before the session is moved away: stop drops the session, and wait_for then needs this
  // group to learn when the stream's tasks have ended.
  s.parts_ = session.parts();
  s.session_ = std::move(session);
  return s;
}

ActiveStream ActiveStream::realtime(exec::TaskHandle task) {
  ActiveStream s(Kind::Realtime);
  s.task_ = std::move(task);
  return s;
}

void ActiveStream::stop() {
  if (session_) {
    session_->send({PlayoutCommand::Stop{}});
    session_.reset();
  }
  // The handle is kept so that the end can be awaited; it holds a stopped task only.
  task_.stop();
}

bool ActiveStream::wait_for(std::chrono::milliseconds timeout) const {
  if (kind_ == Kind::Buffered) return !parts_ || parts_->wait_for(timeout);
  return task_.wait_for(timeout);
}

std::optional<ActiveStream> ActiveStreamSlot::exchange(std::optional<ActiveStream> next) {
  std::lock_guard lock(mutex_);
  std::swap(current_, next);
  return next;
}

bool ActiveStreamSlot::holds_stream() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

void set_active_stream(ActiveStreamSlot& slot, ActiveStream stream) {
  if (auto previous = slot.exchange(std::move(stream))) previous->stop();
}

bool stop_active_stream(ActiveStreamSlot& slot, std::chrono::milliseconds grace) {
  auto current = slot.exchange(std::nullopt);
  if (!current) return true;
  current->stop();
  return current->wait_for(grace);
}

}  // namespace ferrowind::stream

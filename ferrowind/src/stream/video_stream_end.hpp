#pragma once

// How one screen-mirroring stream ends: the reasons it reports, the time-out of its reads, and
// the ender through which others end it as its own end does.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "net/activity.hpp"

namespace ferrowind::stream {

// Teardown: the control connection's TEARDOWN. Replaced: its control connection had ended and
// a new sender's mirroring SETUP took the video sink.
enum class VideoStreamEndReason : std::uint8_t { Eof, ReadError, Timeout, PayloadTooLarge, Teardown, Replaced };
// "eof", "read_error", "timeout", "payload_too_large", "teardown", "replaced".
std::string_view to_string(VideoStreamEndReason reason);

struct VideoStreamOptions {
  // A header or a payload read that has not completed this long after it started ends the stream.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  // The control connection's stream activity, marked at the start and at every picture.
  std::shared_ptr<net::StreamActivity> activity = nullptr;
};

// Ends one accepted stream from outside its task as the stream's own end does (logged, the
// sink told), which a stop does not: TEARDOWN, or a new sender taking the video sink. Shared
// by the stream's task and the server's MirroringStreams.
class VideoStreamEnder : public std::enable_shared_from_this<VideoStreamEnder> {
 public:
  // From any thread. A stream reading ends at once; one handing a packet to its sink ends
  // before its next read.
  void end(VideoStreamEndReason reason);
  // Runs `done` once the stream's task has ended, however it ended; at once when it has.
  // `done` runs on the stream's strand and must not block.
  void when_finished(std::function<void()> done);
  bool finished() const;

  // For the stream's task, on its strand.
  void attach(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand);
  std::optional<VideoStreamEndReason> requested() const;
  void finish();

 private:
  mutable std::mutex mutex_;
  asio::ip::tcp::socket* socket_ = nullptr;
  std::optional<asio::any_io_executor> strand_;
  std::optional<VideoStreamEndReason> requested_;
  bool finished_ = false;
  std::vector<std::function<void()>> on_finished_;
};

}  // namespace ferrowind::stream

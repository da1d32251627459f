/*
 * Accepts a mirroring sender's connection and runs its stream, while a registry lets other
 * connections end streams and wait for them. The accept task first waits for the streams it
 * replaces, then takes one connection and starts a second task in another group, which owns the
 * socket and the sink. Each registered stream has an ender shared by the registry, its task and
 * those waiting: a request to end goes in through it, and word of the finish comes out.
 */
#include "stream/video_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "net/sender_gate.hpp"
#include "net/socket.hpp"
#include "stream/video_stream_read.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::video_stream";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn no_video_sink_warn;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

void MirroringStreams::add(const std::shared_ptr<exec::TaskGroup>& connection,
                           std::shared_ptr<VideoStreamEnder> ender) {
  std::lock_guard lock(mutex_);
  prune();
  // The raw pointer serves only as an identity to compare; the connection itself is held weakly,
  // so an entry does not keep it alive.
  entries_.push_back({connection, connection.get(), std::move(ender)});
}

std::size_t MirroringStreams::end_streams_of(const exec::TaskGroup& connection, VideoStreamEndReason reason) {
  std::vector<std::shared_ptr<VideoStreamEnder>> ending;
  {
    std::lock_guard lock(mutex_);
    prune();
    // The expiry test matters because a new group may be allocated at the address of one already
    // destroyed.
    for (const auto& e : entries_)
      if (e.connection_id == &connection && !e.connection.expired()) ending.push_back(e.ender);
  }
  // The enders were copied out under the lock and are ended after it is released, so whatever
  // end() sets off may use the registry again.
  for (const auto& e : ending) e->end(reason);
  return ending.size();
}

// Ends the streams whose connection is gone or stopped, and returns them together with those of
// live connections that were already asked to end. A stream of a live connection that nobody asked
// to end is left running and is not in the result.
std::vector<std::shared_ptr<VideoStreamEnder>> MirroringStreams::end_for_next_sender() {
  std::vector<std::shared_ptr<VideoStreamEnder>> orphaned;
  std::vector<std::shared_ptr<VideoStreamEnder>> ending;
  {
    std::lock_guard lock(mutex_);
    prune();
    for (const auto& e : entries_) {
      const auto connection = e.connection.lock();
      if (!connection || connection->stopped()) {
        orphaned.push_back(e.ender);
      } else if (e.ender->requested()) {
        ending.push_back(e.ender);
      }
    }
  }
  for (const auto& e : orphaned) e->end(VideoStreamEndReason::Replaced);
  orphaned.insert(orphaned.end(), ending.begin(), ending.end());
  return orphaned;
}

// Finished entries may still be listed, since pruning happens only in the calls that change or end
// streams, so they are left out of the count here.
std::size_t MirroringStreams::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ender->finished(); }));
}

// The caller holds the mutex.
void MirroringStreams::prune() {
  std::erase_if(entries_, [](const Entry& e) { return e.ender->finished(); });
}

// --- the stream ---

// Production reads the socket alone.
template asio::awaitable<void> run_video_stream(asio::ip::tcp::socket&, crypto::VideoCipher&, VideoSink&,
                                                const VideoStreamOptions&, const std::shared_ptr<VideoStreamEnder>&);

namespace {

// Waits until every one of `streams` has finished, at most `limit`; a stop ends the wait.
asio::awaitable<void> wait_finished(exec::TaskScope& scope,
                                    const std::vector<std::shared_ptr<VideoStreamEnder>>& streams,
                                    std::chrono::milliseconds limit) {
  // Shared with the callbacks, because one may run after the limit has passed and this coroutine
  // is gone.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  scope.on_stop([timer] { timer->cancel(); });
  // Starts at the full number before any callback is registered, so a stream that finishes during
  // the loop cannot bring it to zero early. With two streams the first finish sees 2 and does
  // nothing, the second sees 1 and cancels the timer.
  auto left = std::make_shared<std::atomic<std::size_t>>(streams.size());
  for (const auto& s : streams) {
    s->when_finished([timer, left] {
      if (left->fetch_sub(1) == 1) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
  }
  // A post never runs inline, so a cancel posted from here on finds the wait started.
  if (left->load() == 0 || scope.stopping()) co_return;
  co_await timer->async_wait(use_tuple);
}

}  // namespace

// With an empty claim there is nothing to wait for, the sink from the setup is kept, and the
// stream is not registered.
asio::awaitable<void> video_stream_loop(exec::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<exec::TaskGroup> streams) {
  co_await video_stream_loop(scope, std::move(setup), std::move(sender), std::move(streams), VideoStreamClaim{});
}

asio::awaitable<void> video_stream_loop(exec::TaskScope& scope, VideoStreamSetup setup, asio::ip::address sender,
                                        std::shared_ptr<exec::TaskGroup> streams, VideoStreamClaim claim) {
  scope.close_on_stop(setup.listener);
  if (!claim.replaced.empty()) {
    co_await wait_finished(scope, claim.replaced, claim.hand_over_wait);
    if (scope.stopping()) co_return;
    // Asked again because the wait also returns when its limit has passed. A stream still running
    // is only logged, and the new one goes on.
    const bool given_up = std::all_of(claim.replaced.begin(), claim.replaced.end(),
                                      [](const auto& s) { return s->finished(); });
    if (!given_up) log::warn(kTarget, "Video stream: an ended sender's stream still holds the video sink");
    // The sink made at SETUP found the application's one taken by the streams just ended.
    if (claim.factory) {
      // Released before the factory is asked: plain assignment would keep the old sink alive while
      // the new one is made.
      setup.sink.reset();
      setup.sink = claim.factory->make_video_sink();
      if (!setup.sink) {
        log::warn_bounded(no_video_sink_warn, kTarget,
                          "Video stream: the application gave no video sink; stream refused");
        co_return;
      }
    }
  }
  net::SenderGate gate(sender, {kTarget, "Video stream connection from another host refused"});
  auto accepted = co_await net::accept_from_sender(scope, setup.listener, gate);
  // Looked at before the result, so that a stop, which closes the listener, is not logged as a
  // failed accept.
  if (scope.stopping()) co_return;
  if (!accepted) {
    log::warn(kTarget, "Video stream accept failed: " + accepted.error().message());
    co_return;
  }
  std::shared_ptr<VideoStreamEnder> ender;
  // The stream is registered before its task starts, so it can be found and ended from its first
  // step. Without a registry or a living connection the ender stays null, and the code below
  // allows for that.
  if (const auto connection = claim.connection.lock(); claim.registry && connection) {
    ender = std::make_shared<VideoStreamEnder>();
    claim.registry->add(connection, ender);
  }
  // Fetched ahead of the call, since the socket is moved into the lambda among the same call's
  // arguments, whose order of evaluation is not fixed.
  const auto executor = accepted->socket.get_executor();
  // Added to `streams`, not to the group that holds the accept task, so the stream does not end
  // with the accept task's group.
  streams->add(exec::spawn_task(executor, "video stream",
                                [socket = std::move(accepted->socket), setup = std::move(setup),
                                 ender](exec::TaskScope& own) mutable -> asio::awaitable<void> {
                                  own.close_on_stop(socket);
                                  own.close_on_stop(setup.listener);
                                  // However the task ends, those waiting for the sink hear of it.
                                  struct Finished {
                                    std::shared_ptr<VideoStreamEnder> ender;
                                    // Runs when the coroutine's locals are destroyed, so an
                                    // exception from the stream also reaches those waiting.
                                    ~Finished() {
                                      if (ender) ender->finish();
                                    }
                                  } finished{ender};
                                  co_await run_video_stream(socket, setup.cipher, *setup.sink, setup.options, ender);
                                  // The sink is given up before anyone hears that the stream has finished.
                                  setup.sink.reset();
                                }));
}

// Returns at once; the accept task belongs to `connection_end`. The lambda copies the sender's
// address, as the reference need not outlive this call.
void spawn_video_stream(const asio::any_io_executor& executor, VideoStreamSetup setup, const asio::ip::address& sender,
                        exec::TaskGroup& connection_end, std::shared_ptr<exec::TaskGroup> streams,
                        VideoStreamClaim claim) {
  connection_end.add(exec::spawn_task(
      executor, "video stream accept",
      [setup = std::move(setup), sender, streams = std::move(streams),
       claim = std::move(claim)](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
        co_await video_stream_loop(scope, std::move(setup), sender, std::move(streams), std::move(claim));
      }));
}

}  // namespace ferrowind::stream

/*
 * Runs a native session from start to end. A start stores a record with the receiving end of a
 * media queue, gives the sending end to a receiver thread and waits for that thread to report
 * itself ready. Reads find the record by its id and take packets from the queue; a stop goes
 * through the same record. The thread's inputs carry a lease, and the exit path first forbids new
 * starts, then stops the current session, then waits for the leases before it waits for the
 * threads.
 */
#include "lib/native_airplay.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log_file.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace orbelune::lib {

namespace {

namespace log = ferrowind::log;
using platform::CommandAnswer;

constexpr std::string_view kTarget = "orbelune::lib::native_airplay";

CommandAnswer error(std::string_view text) { return CommandAnswer::error(std::string(text)); }

bool session_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

bool valid_session_id(std::string_view session_id) {
  if (session_id.size() != kSessionIdLength) return false;
  for (char c : session_id) {
    if (!session_id_char(c)) return false;
  }
  return true;
}

std::optional<std::string> draw_receiver_name() {
  std::array<std::uint8_t, 8> bytes{};
  if (!ferrowind::util::random_bytes(bytes)) return std::nullopt;
  // Bytes 0x0A, 0xB3 and 0x4F give "Orbelune-0AB34F"; the zero padding keeps the name at 15
  // characters.
  return fmt::format("Orbelune-{:02X}{:02X}{:02X}", bytes[0], bytes[1], bytes[2]);
}

// Shared by ReceiverLeases and its tokens, so a lease that outlives the ReceiverLeases object
// still has a mutex and a count to be returned to.
struct ReceiverLeases::State {
  std::mutex mutex;
  std::size_t held = 0;
  // Given when the last lease goes.
  ferrowind::exec::ThreadSignal released;
};

namespace {

// One token counts as one lease however many copies of its shared_ptr exist: the count drops when
// the last copy goes. Copying the token itself would lower the count twice for one take, hence the
// deleted copy operations.
struct LeaseToken {
  explicit LeaseToken(std::shared_ptr<ReceiverLeases::State> s) : state(std::move(s)) {}
  ~LeaseToken() {
    bool last = false;
    {
      std::lock_guard lock(state->mutex);
      last = --state->held == 0;
    }
    // Given after the lock is released, so a woken waiter does not run straight into a held mutex.
    // The token's own pointer keeps the state alive during the call.
    if (last) state->released.notify();
  }
  LeaseToken(const LeaseToken&) = delete;
  LeaseToken& operator=(const LeaseToken&) = delete;
  std::shared_ptr<ReceiverLeases::State> state;
};

}  // namespace

ReceiverLeases::ReceiverLeases() : state_(std::make_shared<State>()) {}

ReceiverLeases::Lease ReceiverLeases::take() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->held;
  }
  return std::make_shared<const LeaseToken>(state_);
}

bool ReceiverLeases::wait_released(std::chrono::steady_clock::duration bound) const {
  const auto none_held = [state = state_.get()] {
    std::lock_guard lock(state->mutex);
    return state->held == 0;
  };
  // One deadline for the whole wait: a wake-up that finds a lease still held does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!none_held()) {
    // The last look catches a lease returned just as the time ran out.
    if (!state_->released.wait_until(deadline)) return none_held();
  }
  return true;
}

NativeAirPlay::NativeAirPlay(NativeAirPlayOptions options) : options_(std::move(options)) {}

asio::awaitable<CommandAnswer> NativeAirPlay::start_native_airplay(platform::AppHandle app, airplay::AirPlayState state,
                                                                   std::string session_id) {
  // The exchange lets just one of several concurrent starts try the log file. It comes before the
  // id check, so a first start refused for its id still sets the log up.
  if (!log_file_tried_.exchange(true) && app) init_log_file(*app);
  if (!valid_session_id(session_id)) co_return error(kAirPlayUnavailable);
  auto name = draw_receiver_name();
  if (!name) {
    airplay::log_start_failure(kTarget, "no random source for the receiver name");
    co_return error(kAirPlayUnavailable);
  }
  // No receiver may start once the program is ending.
  if (exit_.stop_requested()) co_return error(kAirPlayUnavailable);
  // Taken before the session is stored. An early return below gives it back; otherwise it moves
  // into the thread's inputs and lasts as long as they or a copy of it do.
  auto lease = leases_.take();

  auto queue = airplay::MediaPacketQueue::open(airplay::kMediaQueueCapacity);
  auto stop = airplay::new_session_end_reason();
  auto last_read_time = std::make_shared<airplay::LastReadTime>(airplay::SteadyClock::now());
  airplay::BridgeSession session{session_id, stop, airplay::new_shared_media_receiver(std::move(queue.rx)),
                                 last_read_time};
  // A busy answer must leave without stopping anything, as the slot belongs to another session.
  // From here on each failure has to remove the record that was stored.
  if (airplay::store_new_session(state, std::move(session)) == airplay::StoreSessionResult::Busy)
    co_return error(kAirPlayBusy);
  // The exit path may have begun meanwhile and found the slot still empty; its request comes
  // before its stop of the session, so a store that came later sees it here.
  if (exit_.stop_requested()) {
    airplay::stop_session_by_id(state, session_id);
    co_return error(kAirPlayUnavailable);
  }

  auto ready = airplay::ReadyChannel::open(co_await asio::this_coro::executor);
  airplay::ReceiverThreadInputs inputs{.session_id = session_id,
                                       .name = *name,
                                       .state = state,
                                       .stop = stop,
                                       .media_tx = std::move(queue.tx),
                                       .last_read_time = last_read_time,
                                       .ready = std::move(ready.tx),
                                       .lease = std::move(lease)};
  auto receiver = [inputs = std::move(inputs), options = options_.receiver](std::stop_token owner_stop) mutable {
    inputs.owner_stop = std::move(owner_stop);
    airplay::run_receiver_thread(std::move(inputs), std::move(options));
  };
  // A launcher's thread has no owner's stop to hand on: the receiver ends with its session.
  const bool launched = options_.launch ? options_.launch([receiver = std::move(receiver)]() mutable { receiver({}); })
                                        : receivers_.start(std::move(receiver), "airplay session");

  // Empty when the thread was refused or did not report in time, false when it reported a failed
  // start, true when it is ready. Only true answers with the name.
  std::optional<bool> report;
  if (launched) {
    report = co_await ready.rx.async_wait_for(options_.ready_timeout);
    // A false report was logged by the receiver thread with its cause.
    if (!report) airplay::log_start_failure(kTarget, "the receiver reported no readiness in time");
  } else {
    airplay::log_start_failure(kTarget, "the system refused the receiver thread");
  }
  if (report.value_or(false)) co_return CommandAnswer::json(nlohmann::json{{"name", *name}}.dump());

  // The record must not stay behind; removing it also tells a receiver still starting to stop.
  airplay::stop_session_by_id(state, session_id);
  co_return error(kAirPlayUnavailable);
}

asio::awaitable<CommandAnswer> NativeAirPlay::read_native_airplay(airplay::AirPlayState state, std::string session_id) {
  auto handles = airplay::session_for_read(state, session_id);
  if (!handles) co_return error(handles.error());
  // Set before the lock is tried, so a read that is turned away as busy still counts as a read.
  handles->last_read_time->set(airplay::SteadyClock::now());

  // Held until this read returns, across the wait below, so two reads cannot split the packets
  // between them; the second is answered busy at once.
  auto lease = handles->media_rx->try_lock();
  if (!lease) co_return error(kAirPlayBusy);
  auto packet = co_await lease->receiver().async_recv_for(options_.read_wait);
  if (packet) co_return CommandAnswer::binary(airplay::drain_media_batch(std::move(*packet), lease->receiver()));
  // A quiet second is no end of the session: the empty batch tells the client that nothing arrived
  // within read_wait. Other receive errors are answered with the reason for the end.
  if (packet.error() == airplay::RecvError::TimedOut) co_return CommandAnswer::binary({});
  co_return error(airplay::ended_error_text(state, session_id));
}

CommandAnswer NativeAirPlay::stop_native_airplay(const airplay::AirPlayState& state, const std::string& session_id) {
  // The answer is null whatever this call finds, so a repeated stop looks the same to the page.
  airplay::stop_session_by_id(state, session_id);
  return CommandAnswer::json("null");
}

bool NativeAirPlay::stop_for_exit(const airplay::AirPlayState& state) {
  // Must come before the stop: a start that stores its session too late for the stop then sees the
  // request in its second check and removes the record itself.
  exit_.request_stop();
  airplay::stop_current_session(state);
  if (leases_.wait_released(options_.exit_wait)) {
    // With every lease released, each thread is in its last steps: the wait for them is short.
    receivers_.stop_and_wait(options_.exit_wait);
    return true;
  }
  log::warn(kTarget, "receiver threads still running at exit");
  // The bound was already spent on the leases, so this asks the threads to stop without waiting a
  // second time.
  receivers_.stop_and_wait(std::chrono::steady_clock::duration::zero());
  return false;
}

// Covers the threads that receivers_ started; those of a launcher are not waited for here.
NativeAirPlay::~NativeAirPlay() { receivers_.stop_and_wait(options_.exit_wait); }

}  // namespace orbelune::lib

#include "lib/native_airplay.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log_file.hpp"
#include "util/crypto.hpp"

namespace orbelune::lib {

namespace {

using platform::CommandAnswer;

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
  return fmt::format("Orbelune-{:02X}{:02X}{:02X}", bytes[0], bytes[1], bytes[2]);
}

bool launch_detached_thread(std::move_only_function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

NativeAirPlay::NativeAirPlay(NativeAirPlayOptions options) : options_(std::move(options)) {}

asio::awaitable<CommandAnswer> NativeAirPlay::start_native_airplay(platform::AppHandle app, airplay::AirPlayState state,
                                                                  std::string session_id) {
  if (!log_file_tried_.exchange(true) && app) init_log_file(*app);
  if (!valid_session_id(session_id)) co_return error(kAirPlayUnavailable);
  auto name = draw_receiver_name();
  if (!name) co_return error(kAirPlayUnavailable);

  auto queue = airplay::MediaPacketQueue::open(airplay::kMediaQueueCapacity);
  auto stop = airplay::new_session_end_reason();
  auto last_read_time = std::make_shared<airplay::LastReadTime>(airplay::SteadyClock::now());
  airplay::BridgeSession session{session_id, stop, airplay::new_shared_media_receiver(std::move(queue.rx)),
                                 last_read_time};
  if (airplay::store_new_session(state, std::move(session)) == airplay::StoreSessionResult::Busy)
    co_return error(kAirPlayBusy);

  auto ready = airplay::ReadyChannel::open();
  airplay::ReceiverThreadInputs inputs{session_id,          *name, state, stop, std::move(queue.tx),
                                       last_read_time,      std::move(ready.tx)};
  const bool launched =
      options_.launch([inputs = std::move(inputs), receiver = options_.receiver]() mutable {
        airplay::run_receiver_thread(std::move(inputs), std::move(receiver));
      });

  std::optional<bool> report;
  if (launched) report = co_await ready.rx.async_wait_for(options_.ready_timeout);
  if (report.value_or(false)) co_return CommandAnswer::json(nlohmann::json{{"name", *name}}.dump());

  // The record must not stay behind; removing it also tells a receiver still starting to stop.
  airplay::stop_session_by_id(state, session_id);
  co_return error(kAirPlayUnavailable);
}

asio::awaitable<CommandAnswer> NativeAirPlay::read_native_airplay(airplay::AirPlayState state, std::string session_id) {
  auto handles = airplay::session_for_read(state, session_id);
  if (!handles) co_return error(handles.error());
  handles->last_read_time->set(airplay::SteadyClock::now());

  auto lease = handles->media_rx->try_lock();
  if (!lease) co_return error(kAirPlayBusy);
  auto packet = co_await lease->receiver().async_recv_for(options_.read_wait);
  if (packet) co_return CommandAnswer::binary(airplay::drain_media_batch(std::move(*packet), lease->receiver()));
  if (packet.error() == airplay::RecvError::TimedOut) co_return CommandAnswer::binary({});
  co_return error(airplay::ended_error_text(state, session_id));
}

CommandAnswer NativeAirPlay::stop_native_airplay(const airplay::AirPlayState& state, const std::string& session_id) {
  airplay::stop_session_by_id(state, session_id);
  return CommandAnswer::json("null");
}

}  // namespace orbelune::lib

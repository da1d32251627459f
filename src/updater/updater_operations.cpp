/*
 * Answers the pages' update calls by running the network work on worker threads and replying
 * through the responder each job carries. A check stores what it found under a numeric handle tied
 * to the calling window; installing and closing look that handle up again. One mutex guards the
 * map, the handle counter and the two flags. Jobs take it only after the service has returned, so
 * a slow transfer does not hold up other calls.
 */
#include "updater/updater_operations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/page_origin.hpp"

namespace orbelune::updater {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStopped = "the updater has stopped";

// Compact output. Invalid UTF-8 is replaced, where the default handler would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string invalid_argument(std::string_view key, std::string_view operation) {
  return fmt::format("invalid args `{}` for {}", key, operation);
}

// The parser stores integers without a minus sign as unsigned, so 7 is accepted, while -1, 7.0 and
// "7" give nothing.
std::optional<std::uint64_t> rid_of(const Json& body) {
  auto it = body.find("rid");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

UpdaterOperations::UpdaterOperations(std::shared_ptr<const UpdateService> service) : service_(std::move(service)) {}

// The jobs use this object, so they have to be over before its members are destroyed.
UpdaterOperations::~UpdaterOperations() { stop(); }

void UpdaterOperations::stop() {
  {
    // Orders the flag against start_worker: a call that got the mutex first has its worker waited
    // for below, and a later one is refused.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // The jobs take the mutex themselves; no new one starts once stopped.
  workers_.stop_and_wait();
}

bool UpdaterOperations::start_worker(std::function<void(std::stop_token)> job) {
  if (stopped_) return false;
  return workers_.start([job = std::move(job)](std::stop_token stop) { job(std::move(stop)); }, "updater");
}

// True means the call was recognised, even when it was answered with a rejection; false leaves it
// unanswered.
bool UpdaterOperations::handle(platform::OperationCall& call) {
  if (call.operation == "updater|check")
    check(call);
  else if (call.operation == "updater|download_and_install")
    download_and_install(call);
  else if (call.operation == "resources|close")
    close(call);
  else if (call.operation == "updater|download" || call.operation == "updater|install")
    call.responder.reject(fmt::format("{} is not offered: use updater|download_and_install", call.operation));
  else
    return false;
  return true;
}

void UpdaterOperations::check(platform::OperationCall& call) {
  std::lock_guard lock(mutex_);
  // The job may outlive this call, so it takes copies of the label and the responder. Its own lock
  // further down is taken on the worker thread, after this one is released or while waiting for
  // it.
  const bool started = start_worker(
      [this, label = call.window_label, responder = call.responder](std::stop_token stop) {
        auto found = service_->check(std::move(stop));
        if (!found) return (void)responder.reject(found.error());
        if (!*found) return (void)responder.resolve_json("null");
        Json answer = {{"currentVersion", service_->current_version()},
                       {"version", (*found)->manifest.version.to_string()},
                       {"body", (*found)->manifest.notes}};
        answer["date"] = (*found)->manifest.pub_date.empty() ? Json() : Json((*found)->manifest.pub_date);
        // A raw text that does not parse becomes null in the answer instead of failing the whole
        // check.
        answer["rawJson"] = Json::parse((*found)->raw_json, nullptr, false);
        if (answer["rawJson"].is_discarded()) answer["rawJson"] = Json();
        {
          std::lock_guard held(mutex_);
          const std::uint64_t rid = next_rid_++;
          // Moves the update away, so the answer's fields had to be filled from it before. Handles
          // only grow, which makes the first entry the oldest: with 1 to 16 held, adding 17 drops
          // 1.
          updates_.emplace(rid, Held{label, std::move(**found)});
          while (updates_.size() > kUpdatesKept) updates_.erase(updates_.begin());
          answer["rid"] = rid;
        }
        responder.resolve_json(dump(answer));
      });
  if (!started) call.responder.reject(std::string(kStopped));
}

void UpdaterOperations::download_and_install(platform::OperationCall& call) {
  const std::string_view operation = call.operation;
  Json body = Json::parse(call.args_json, nullptr, false);
  auto rid = body.is_object() ? rid_of(body) : std::nullopt;
  if (!rid) return (void)call.responder.reject(invalid_argument("rid", operation));
  auto event = body.find("onEvent");
  // A bad event name is turned away here, before a thread is started or anything is downloaded.
  if (event == body.end() || !event->is_string() || !platform::valid_event_name(event->get_ref<const std::string&>()))
    return (void)call.responder.reject(invalid_argument("onEvent", operation));

  std::lock_guard lock(mutex_);
  auto it = updates_.find(*rid);
  // Another window's handle gets the same text as one that does not exist.
  if (it == updates_.end() || it->second.window_label != call.window_label)
    return (void)call.responder.reject(fmt::format("the update handle {} is not known", *rid));
  if (installing_) return (void)call.responder.reject(std::string("an update is being installed already"));
  // One install at a time for all windows. Set under the mutex before the thread starts, so two
  // quick calls cannot both pass the test above.
  installing_ = true;
  // The update is copied because its map entry may go while the download runs, through a close or
  // through newer checks pushing it out.
  const bool started = start_worker([this, app = call.app, label = call.window_label, responder = call.responder,
                                     update = it->second.update, rid = *rid,
                                     event = event->get<std::string>()](std::stop_token stop) {
    auto send = [&](const Json& payload) { (void)app->emit(event, dump(payload), label); };
    // Bytes received but not yet reported. With pieces of 16 KiB, a package of 100 KiB gives one
    // event of 65536 after the fourth piece and one of 36864 from the flush before "Finished".
    std::uint64_t unsent = 0;
    auto flush = [&] {
      if (unsent == 0) return;
      send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
      unsent = 0;
    };
    DownloadProgress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
      send({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
    };
    progress.progress = [&](std::uint64_t n) {
      unsent += n;
      if (unsent >= kProgressEventBytes) flush();
    };
    progress.finished = [&] {
      flush();
      send({{"event", "Finished"}});
    };
    auto installed = service_->download_and_install(update, progress, std::move(stop));
    {
      std::lock_guard held(mutex_);
      // Cleared before the answer goes out, so a page that retries as soon as it hears of the
      // failure is not told that an install is running.
      installing_ = false;
      // A failed attempt keeps the handle, so the page may try again.
      if (installed) updates_.erase(rid);
    }
    if (installed)
      responder.resolve_json("null");
    else
      responder.reject(installed.error());
  });
  if (!started) {
    // No job exists that would clear the flag, so it is taken back here, still under the lock it
    // was set under.
    installing_ = false;
    call.responder.reject(std::string(kStopped));
  }
}

void UpdaterOperations::close(platform::OperationCall& call) {
  Json body = Json::parse(call.args_json, nullptr, false);
  auto rid = body.is_object() ? rid_of(body) : std::nullopt;
  if (!rid) return (void)call.responder.reject(invalid_argument("rid", call.operation));
  std::lock_guard lock(mutex_);
  auto it = updates_.find(*rid);
  if (it == updates_.end() || it->second.window_label != call.window_label)
    return (void)call.responder.reject(fmt::format("the resource {} is not known", *rid));
  // Does not stop an install under way, which works on its own copy; that job's later erase then
  // finds nothing to remove.
  updates_.erase(it);
  call.responder.resolve_json("null");
}

// The handler shares ownership, so the operations live at least as long as any copy of it.
platform::OperationHandler operation_handler(std::shared_ptr<UpdaterOperations> operations) {
  return [operations = std::move(operations)](platform::OperationCall& call) { return operations->handle(call); };
}

}  // namespace orbelune::updater

#pragma once

// The updater plugin's operations as pages call them, once the gate has let them through:
//   updater|check {}  -> null, or {rid, currentVersion, version, date, body, rawJson}
//   updater|download_and_install {rid, onEvent}  -> null once installed; meanwhile the
//     calling window hears the event named by onEvent: {"event":"Started","data":
//     {"contentLength":N|null}}, then {"event":"Progress","data":{"chunkLength":n}} (the
//     lengths add up to the package's), then {"event":"Finished"} before the install
//   resources|close {rid}  -> null; the update is forgotten
// The handle (rid) belongs to the window that checked. Checks and installs run on threads of
// their own, so the UI thread never waits for the network.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "exec/threads.hpp"
#include "platform/platform.hpp"
#include "updater/updater.hpp"

namespace orbelune::updater {

// Updates found and not yet installed or closed; the oldest are forgotten first.
inline constexpr std::size_t kUpdatesKept = 16;
// Progress events carry at least this much, except the last before "Finished".
inline constexpr std::uint64_t kProgressEventBytes = 64 * 1024;

class UpdaterOperations {
 public:
  explicit UpdaterOperations(std::shared_ptr<const UpdateService> service);
  ~UpdaterOperations();
  UpdaterOperations(const UpdaterOperations&) = delete;
  UpdaterOperations& operator=(const UpdaterOperations&) = delete;

  // False for an operation that is none of these.
  bool handle(platform::OperationCall& call);
  // Stops the threads, which ends their transfers, and waits for them; later calls fail. The
  // exit path's step.
  void stop();

 private:
  struct Held {
    std::string window_label;
    AvailableUpdate update;
  };
  void check(platform::OperationCall& call);
  void download_and_install(platform::OperationCall& call);
  void close(platform::OperationCall& call);
  // Caller holds mutex_; false once stopped or when the system refuses the thread. The job's
  // transfers end on the thread's stop.
  bool start_worker(std::function<void(std::stop_token)> job);

  std::shared_ptr<const UpdateService> service_;
  std::mutex mutex_;
  ferrowind::exec::OwnedThreads workers_;
  std::map<std::uint64_t, Held> updates_;
  std::uint64_t next_rid_ = 1;
  bool installing_ = false;
  bool stopped_ = false;
};

platform::OperationHandler operation_handler(std::shared_ptr<UpdaterOperations> operations);

}  // namespace orbelune::updater

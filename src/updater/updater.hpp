#pragma once

// The updater: asks the update endpoints for the manifest, compares its version with the
// running one, downloads the package, verifies it against the configured key and only then
// puts it in place of the program's own file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "updater/https_client.hpp"
#include "updater/update_manifest.hpp"

namespace orbelune::updater {

inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct UpdaterConfig {
  // Asked in this order; a later one only when an earlier one fails.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file the packages must verify with.
  std::string public_key;
  config::SemanticVersion current_version;
  std::string target = std::string(update_target());
  // The program's own file, as it was when the program started.
  std::filesystem::path executable;
  HttpsOptions https;
};

struct AvailableUpdate {
  UpdateManifest manifest;
  std::string raw_json;
};

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// What the pages' updater operations need of an updater. The stop is the token of the thread
// that asks; a stop ends the transfer under way.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual std::string current_version() const = 0;
  virtual std::expected<std::optional<AvailableUpdate>, std::string> check(std::stop_token stop) const = 0;
  virtual std::expected<void, std::string> download_and_install(const AvailableUpdate& update,
                                                                const DownloadProgress& progress,
                                                                std::stop_token stop) const = 0;
};

class Updater final : public UpdateService {
 public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }
  std::string current_version() const override { return config_.current_version.to_string(); }

  // Nothing when the manifest's version is not later than the running one (or an endpoint
  // answers 204); the last endpoint's failure when none answers with a manifest.
  std::expected<std::optional<AvailableUpdate>, std::string> check(std::stop_token stop = {}) const override;

  // Downloads the package into memory, verifies its signature with the key, then replaces
  // the program's file. Nothing is written before the signature has verified.
  std::expected<void, std::string> download_and_install(const AvailableUpdate& update, const DownloadProgress& progress,
                                                        std::stop_token stop = {}) const override;

 private:
  UpdaterConfig config_;
};

}  // namespace orbelune::updater

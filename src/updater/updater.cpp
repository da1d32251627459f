/*
 * Finds an update and installs it in two separate calls that share only the configuration, which
 * both merely read. The check goes through the endpoints until one gives a usable answer and
 * returns the manifest with its raw text; the caller hands that result back for the install. The
 * install decodes the key, downloads, verifies and replaces the file, and leaves at the first
 * failure with its text.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include "config/update_signature.hpp"
#include "updater/self_install.hpp"
#include "util/log.hpp"

namespace orbelune::updater {

namespace log = ferrowind::log;

namespace {

constexpr std::string_view kTarget = "orbelune::updater";

}  // namespace

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check(std::stop_token stop) const {
  // Without this the loop would not run at all and the error returned would be an empty text.
  if (config_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  // A copy, so that each kind of transfer sets its own cap: 1 MiB for a manifest, 512 MiB for a
  // package.
  HttpsOptions options = config_.https;
  options.max_bytes = kMaxManifestBytes;
  // Keeps the latest failure only; the earlier ones are found in the log.
  std::string failure;
  for (const std::string& endpoint : config_.endpoints) {
    auto response = https_get(endpoint, options, {}, stop);
    if (!response) {
      failure = response.error();
      log::warn(kTarget, "update check failed", log::kv("endpoint", endpoint), log::kv("error", failure));
      continue;
    }
    // Tested before parsing, since a 204 answer has no body and would be refused as malformed
    // JSON.
    if (response->status == 204) return std::nullopt;
    std::string json(response->body.begin(), response->body.end());
    auto manifest = parse_update_manifest(json, config_.target);
    if (!manifest) {
      failure = fmt::format("{}: {}", endpoint, manifest.error());
      log::warn(kTarget, "update manifest refused", log::kv("endpoint", endpoint), log::kv("error", manifest.error()));
      continue;
    }
    // With 0.1.5 running, a manifest for 0.1.5 or 0.1.4 ends the check with nothing, and 0.1.6
    // goes on.
    if (config::compare_precedence(manifest->version, config_.current_version) <= 0) return std::nullopt;
    log::info(kTarget, "update available", log::kv("version", manifest->version.to_string()),
              log::kv("current", config_.current_version.to_string()));
    return AvailableUpdate{std::move(*manifest), std::move(json)};
  }
  return std::unexpected(std::move(failure));
}

std::expected<void, std::string> Updater::download_and_install(const AvailableUpdate& update,
                                                               const DownloadProgress& progress,
                                                               std::stop_token stop) const {
  // Decoded before the download, so a bad key setting costs no transfer.
  auto key = config::decode_update_public_key(config_.public_key);
  if (!key) return std::unexpected(std::string("the updater's public key setting is not a minisign public key"));
  HttpsOptions options = config_.https;
  options.max_bytes = kMaxPackageBytes;
  TransferObserver observer;
  observer.started = [&](std::optional<std::uint64_t> length) {
    // Each callback may be left empty, and calling an empty std::function throws.
    if (progress.started) progress.started(length);
  };
  observer.received = [&](std::size_t n) {
    if (progress.progress) progress.progress(n);
  };
  auto package = https_get(update.manifest.url, options, observer, std::move(stop));
  if (!package) {
    log::warn(kTarget, "update download failed", log::kv("error", package.error()));
    return std::unexpected(package.error());
  }
  // Means downloaded, not installed: it is called before the signature check, so a package refused
  // below has been reported as finished too.
  if (progress.finished) progress.finished();
  if (auto verified = config::verify_update_signature(*key, package->body, update.manifest.signature); !verified) {
    log::warn(kTarget, "update package refused", log::kv("version", update.manifest.version.to_string()),
              log::kv("error", verified.error()));
    return std::unexpected(fmt::format("the update package's signature is not valid: {}", verified.error()));
  }
  // Installs the same buffer that was verified above. The running process keeps its old code; the
  // new file takes effect at the next start.
  if (auto installed = replace_program_file(config_.executable, package->body); !installed) {
    log::warn(kTarget, "update not installed", log::kv("error", installed.error()));
    return std::unexpected(installed.error());
  }
  log::info(kTarget, "update installed", log::kv("version", update.manifest.version.to_string()),
            log::kv("file", config_.executable.string()));
  return {};
}

}  // namespace orbelune::updater

#pragma once

// Fetches one resource over HTTPS (libcurl) with the peer's certificate and host name always
// verified: redirects may only lead to HTTPS again, and the body has a size cap.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orbelune::updater {

struct HttpsOptions {
  // A PEM file of the certificate authorities to trust instead of the system's. Empty: the
  // system's. Only tests give one; nothing turns verification off.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves nothing for this long is given up.
  std::chrono::milliseconds stall_timeout{60'000};
  std::uint64_t max_bytes = 1024 * 1024;
};

struct TransferObserver {
  // Once, when the response's body begins (or, for an empty body, when it has ended), with
  // its announced length.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // For every piece of the body as it arrives.
  std::function<void(std::size_t bytes)> received;
};

struct HttpsResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// A successful (2xx) answer, or why there is none. A stop requested on `stop` ends the
// transfer at its next progress step.
std::expected<HttpsResponse, std::string> https_get(std::string_view url, const HttpsOptions& options,
                                                    const TransferObserver& observer = {}, std::stop_token stop = {});

}  // namespace orbelune::updater

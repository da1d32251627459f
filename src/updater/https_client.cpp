/*
 * Downloads one HTTPS address into memory through libcurl, blocking the caller until it ends.
 * https_get keeps the state of the call in a Transfer, which libcurl hands back to on_body with
 * each piece of data and to on_progress for a chance to cancel. In a successful transfer the
 * observer hears of the start once, before any bytes, even when the body is empty. A failure, a
 * stop or a body over the limit gives an error text and no partial data.
 */
#include "updater/https_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace orbelune::updater {
namespace {

constexpr long kMaxRedirects = 5;

struct Transfer {
  CURL* curl = nullptr;
  const HttpsOptions* options = nullptr;
  const TransferObserver* observer = nullptr;
  std::stop_token stop;
  std::vector<std::uint8_t> body;
  bool started = false;
  bool too_large = false;

  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    // The length is known only once the headers have arrived, so this waits for the first piece of
    // the body. A value of -1 means the server gave none and becomes nullopt.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (observer->started)
      observer->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so body never passes the limit: with a limit of 100 and 90 bytes
  // held, 10 more are taken and 20 are refused. too_large tells https_get the reason, as libcurl
  // reports just a write error.
  if (t->body.size() + n > t->options->max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->start();
  t->body.insert(t->body.end(), data, data + n);
  if (t->observer->received && n > 0) t->observer->received(n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpsResponse, std::string> https_get(std::string_view url, const HttpsOptions& options,
                                                    const TransferObserver& observer, std::stop_token stop) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot start an HTTPS transfer"));
  Transfer transfer{curl.get(), &options, &observer, std::move(stop), {}, false, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string address(url);
  CURL* c = curl.get();
  // Whole seconds, rounded down: a count of 2500 gives 2. The minimum of 1 matters because 0 would
  // turn the stall check off.
  const long stall_seconds = std::max<long>(1, static_cast<long>(options.stall_timeout.count() / 1000));
  // A redirect must stay on HTTPS too. Connecting and stalling are limited but the total time is
  // not, so a slow download that keeps moving goes on. libcurl calls on_progress only with
  // NOPROGRESS at 0. MAXFILESIZE_LARGE refuses a declared length over the limit before the body is
  // read.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, address.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, "Orbelune-updater") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
  if (ok && !options.ca_file.empty()) ok = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("cannot set up an HTTPS transfer"));

  CURLcode rc = curl_easy_perform(c);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fmt::format("{} is larger than {} bytes", address, options.max_bytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("the transfer was cancelled"));
  if (rc != CURLE_OK)
    return std::unexpected(fmt::format("{}: {}", address, error[0] ? std::string(error) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR already turns 400 and above into an error; this refuses the rest outside 200 to
  // 299, such as a 304.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("{}: HTTP status {}", address, status));
  transfer.start();
  return HttpsResponse{status, std::move(transfer.body)};
}

}  // namespace orbelune::updater

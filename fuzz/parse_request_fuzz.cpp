// Feeds one run of bytes to the request parser whole and in pieces; both must agree, and the
// bytes left after a complete request go to the next parser as the connection task does it.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/http.hpp"

using ferrowind::proto::RequestParser;

namespace {

struct Run {
  bool failed = false;
  RequestParser parser;
};

Run feed(std::span<const std::uint8_t> bytes, std::size_t piece) {
  Run run;
  for (std::size_t pos = 0; pos < bytes.size() && !run.failed && !run.parser.complete; pos += piece) {
    const auto n = std::min(piece, bytes.size() - pos);
    run.failed = !ferrowind::proto::parse_request(run.parser, bytes.subspan(pos, n));
  }
  if (!run.failed) run.failed = !ferrowind::proto::parse_request(run.parser, std::span<const std::uint8_t>());
  return run;
}

void check_same(const Run& a, const Run& b) {
  if (a.failed != b.failed) std::abort();
  if (a.failed) return;
  const auto& p = a.parser;
  const auto& q = b.parser;
  if (p.complete != q.complete || p.headers_complete != q.headers_complete || p.method != q.method ||
      p.path != q.path || p.headers != q.headers || p.body != q.body || p.content_length != q.content_length)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  // A bounded number of pipelined requests.
  for (int request = 0; request < 8 && !bytes.empty(); ++request) {
    const Run whole = feed(bytes, bytes.size());
    check_same(whole, feed(bytes, piece));
    if (whole.failed || !whole.parser.complete) break;
    const auto& p = whole.parser;
    const auto used = p.content_length.value_or(0);
    if (p.body && p.body->size() != used) std::abort();
    if (p.buffer.size() < used) std::abort();
    // What follows the body in the buffer is the rest of the input.
    const auto rest = p.buffer.size() - used;
    if (rest > bytes.size()) std::abort();
    bytes = bytes.subspan(bytes.size() - rest);
  }
  return 0;
}

/*
 * Parses a request that arrives in pieces and builds the bytes of a reply. parse_request gathers
 * input in the parser's buffer, where scan_head checks each line once and remembers its position;
 * when the head is whole, store_head copies it into the parser and the body is awaited by its
 * length. A reply grows by appending, so the calls must keep their order: new_response, the
 * headers, then finish_response. Only set_status goes back, to replace the first line.
 */
#include "proto/http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "proto/plist.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::proto {

namespace {

constexpr std::string_view kTarget = "ferrowind::proto::http";

std::unexpected<ReceiverError> invalid(std::string text) {
  return std::unexpected(ReceiverError(ProtocolError::invalid_request(std::move(text))));
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_target_char(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// The parameter must be unsigned: as a signed char, bytes from 0x80 would be negative and UTF-8
// values would be refused. Control characters other than tab fail.
bool is_field_char(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The views here and in HeaderLine point into the scanned bytes and must not outlive a change to
// the buffer.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// Both line checks answer a fault description, or nothing when the line is well formed.
std::optional<std::string> read_request_line(std::string_view line, RequestLine& out) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !is_token(line.substr(0, sp1))) return "invalid token";
  // The target ends at the very next space, so two spaces after the method give an empty target
  // and are refused, and in "GET /a b HTTP/1.1" the version would be "b HTTP/1.1", which matches
  // none.
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return "invalid token";
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return is_target_char(static_cast<unsigned char>(c)); }))
    return "invalid token";
  // RTSP/1.0 is taken as a version of its own: the buffered bytes are never rewritten.
  const auto version = line.substr(sp2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1" && version != "RTSP/1.0") return "invalid HTTP version";
  out = {line.substr(0, sp1), target};
  return std::nullopt;
}

std::optional<std::string> read_header_line(std::string_view line, HeaderLine& out) {
  const auto colon = line.find(':');
  // The name is not trimmed, so "Host : x" is refused for its space, and so is a continuation line
  // that begins with one.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return "invalid header name";
  auto value = line.substr(colon + 1);
  if (!std::all_of(value.begin(), value.end(), [](char c) { return is_field_char(static_cast<unsigned char>(c)); }))
    return "invalid header value";
  while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
  out = {line.substr(0, colon), value};
  return std::nullopt;
}

// Three outcomes: a fault, a length above 0 for a whole head, or neither when more bytes are
// needed. The length counts from the start of the buffer, with leading empty lines and the closing
// one included.
struct HeadEnd {
  std::size_t length = 0;  // 0 while the head is incomplete
  std::optional<std::string> fault;
};

// Checks the complete lines not yet checked, so that a head arriving in small pieces is
// scanned once in all, not again from its start on every piece.
HeadEnd scan_head(std::string_view buffered, HeadScan& scan) {
  while (scan.offset < buffered.size()) {
    const auto nl = buffered.find('\n', scan.offset);
    // The offset stays at the start of the unfinished line, which is searched again when more
    // bytes come.
    if (nl == std::string_view::npos) return {};
    auto line = buffered.substr(scan.offset, nl - scan.offset);
    // One CR before the newline is dropped, so CRLF and a bare LF both end a line; a CR anywhere
    // else is a fault.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return {0, "invalid new line"};
    scan.offset = nl + 1;
    if (!scan.request_line_seen) {
      if (line.empty()) continue;  // empty lines before the request line are ignored
      RequestLine rl;
      if (auto fault = read_request_line(line, rl)) return {0, std::move(fault)};
      scan.request_line_seen = true;
      continue;
    }
    if (line.empty()) return {scan.offset, std::nullopt};
    // The closing empty line is tested first, so a head with exactly kMaxHeaders headers passes
    // and one more is refused.
    if (scan.header_lines == kMaxHeaders) return {0, "too many headers"};
    HeaderLine hl;
    if (auto fault = read_header_line(line, hl)) return {0, std::move(fault)};
    ++scan.header_lines;
  }
  return {};
}

// The lines of a head already checked by `scan_head`.
void store_head(RequestParser& parser, std::string_view head) {
  bool request_line = false;
  std::size_t pos = 0;
  while (pos < head.size()) {
    // Every line of a checked head ends in a newline, so the search cannot fail here, and the
    // results of the two line readers below need no check.
    const auto nl = head.find('\n', pos);
    auto line = head.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (request_line) break;
      continue;
    }
    if (!request_line) {
      RequestLine rl;
      read_request_line(line, rl);
      parser.method = std::string(rl.method);
      parser.path = std::string(rl.target);
      request_line = true;
      continue;
    }
    HeaderLine hl;
    read_header_line(line, hl);
    // Names are stored in lower case, which get_header relies on; a repeated header keeps its last
    // value.
    parser.headers.insert_or_assign(util::ascii_lower(hl.name), util::utf8_lossy(hl.value));
  }
}

// An optional plus sign, then one or more ASCII digits and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // std::from_chars takes no plus sign, so it is removed first: "+12" gives 12, while "++12" fails
  // the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, this catches overflow: 18446744073709551616 is one too large for 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Success means only that nothing was wrong so far; the caller must look at parser.complete to
// learn whether the request is whole.
Result<void> parse_request(RequestParser& parser, std::span<const std::uint8_t> bytes) {
  if (parser.complete) return {};
  parser.buffer.insert(parser.buffer.end(), bytes.begin(), bytes.end());

  if (!parser.headers_complete) {
    // The limit is on the head: a head that ends within the first 64 KiB is accepted however
    // much of the body arrived in the same piece.
    const std::string_view buffered(reinterpret_cast<const char*>(parser.buffer.data()),
                                    std::min(parser.buffer.size(), kMaxHeadBytes));
    auto end = scan_head(buffered, parser.scan);
    if (end.fault) {
      parser.error = *end.fault;
      return invalid(std::move(*end.fault));
    }
    if (end.length == 0) {
      // The scan sees at most kMaxHeadBytes, so the whole buffer's size is tested here: a head of
      // exactly that size without an end still waits, and one byte more is refused.
      if (parser.buffer.size() > kMaxHeadBytes) return invalid("request headers exceed 64 KiB");
      return {};
    }
    // The view points into parser.buffer, so the head has to be copied out before the erase below
    // invalidates it.
    store_head(parser, buffered.substr(0, end.length));
    if (auto it = parser.headers.find("content-length"); it != parser.headers.end())
      parser.content_length = parse_content_length(it->second);
    // The declared length is enough to refuse, before any of the body is waited for.
    if (parser.content_length && *parser.content_length > kMaxBodyBytes) return invalid("request body exceeds 32 MiB");
    parser.headers_complete = true;
    // From here the buffer starts at the body, so its size can be compared with the content length
    // directly.
    parser.buffer.erase(parser.buffer.begin(), parser.buffer.begin() + static_cast<std::ptrdiff_t>(end.length));
  }

  const std::uint64_t length = parser.content_length.value_or(0);
  // With a length of 10 and 4 bytes buffered, this returns success with complete still false, and
  // the next piece continues from here.
  if (parser.buffer.size() < length) return {};
  // A length of 0 leaves body unset rather than empty. Bytes beyond the length stay in the buffer.
  if (length > 0)
    parser.body.emplace(parser.buffer.begin(), parser.buffer.begin() + static_cast<std::ptrdiff_t>(length));
  parser.complete = true;
  return {};
}

Result<void> parse_request(RequestParser& parser, std::string_view bytes) {
  return parse_request(parser, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string_view> get_header(const RequestParser& parser, std::string_view name) {
  const auto it = parser.headers.find(util::ascii_lower(name));
  if (it == parser.headers.end()) return std::nullopt;
  // The view refers to the parser's own string and is good only while that header stays in place.
  return std::string_view(it->second);
}

// Replaces the text between the protocol and the first CRLF, so "RTSP/1.0 200 OK" can become
// "RTSP/1.0 404 Not Found". Headers and body are untouched, so it also works on a finished reply.
void set_status(Response& response, std::uint16_t status, std::string_view reason) {
  const std::string_view data(reinterpret_cast<const char*>(response.data.data()), response.data.size());
  const auto protocol_end = data.find(' ');
  const auto line_end = data.find("\r\n");
  // Data without a status line is left alone, and so is response.status, which keeps the two in
  // step.
  if (protocol_end == std::string_view::npos || line_end == std::string_view::npos || protocol_end > line_end) return;
  // The new line is built apart because data views the very bytes that are erased below.
  std::vector<std::uint8_t> line;
  append(line, data.substr(0, protocol_end));
  append(line, " ");
  append(line, std::to_string(status));
  append(line, " ");
  append(line, reason);
  response.data.erase(response.data.begin(), response.data.begin() + static_cast<std::ptrdiff_t>(line_end));
  response.data.insert(response.data.begin(), line.begin(), line.end());
  response.status = status;
}

Response new_response(std::string_view protocol, std::uint16_t status, std::string_view reason) {
  Response r;
  r.data.reserve(1024);
  append(r.data, protocol);
  append(r.data, " ");
  append(r.data, std::to_string(status));
  append(r.data, " ");
  append(r.data, reason);
  append(r.data, "\r\n");
  r.status = status;
  return r;
}

void add_header(Response& response, std::string_view name, std::string_view value) {
  append(response.data, name);
  append(response.data, ": ");
  append(response.data, value);
  append(response.data, "\r\n");
}

// Adds only the Content-Type and returns the body, which the caller passes to finish_response. On
// a failure no header is added, so the reply can still be finished without a body.
std::optional<std::vector<std::uint8_t>> set_plist_body(Response& response, const plist::Value& value) {
  auto written = plist::write_binary(value);
  if (!written) {
    log::warn(kTarget, "Property list body not written", log::kv("error", written.error()));
    return std::nullopt;
  }
  add_header(response, "Content-Type", "application/x-apple-binary-plist");
  return std::move(*written);
}

// Must come last: the empty line written here ends the headers, and anything appended later would
// land in the body. An empty body gets no Content-Length.
void finish_response(Response& response, std::span<const std::uint8_t> body) {
  if (!body.empty()) {
    append(response.data, "Content-Length: ");
    append(response.data, std::to_string(body.size()));
    append(response.data, "\r\n");
  }
  append(response.data, "\r\n");
  response.data.insert(response.data.end(), body.begin(), body.end());
  response.finished = true;
}

void finish_response(Response& response, const std::vector<std::uint8_t>& body) {
  finish_response(response, std::span<const std::uint8_t>(body));
}

// Takes the result of set_plist_body as it is; nothing and an empty body finish alike.
void finish_response(Response& response, const std::optional<std::vector<std::uint8_t>>& body) {
  finish_response(response, body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>());
}

}  // namespace ferrowind::proto

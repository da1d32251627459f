#pragma once

// Incremental parsing of RTSP and HTTP/1.x requests, and the building of replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ferrowind::proto {

namespace plist {
class Value;
}

// Bytes buffered while the head is still incomplete; one more fails the request.
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::uint64_t kMaxBodyBytes = 33554432;

// Where the head scan of `parse_request` stands; only `parse_request` reads or writes it.
struct HeadScan {
  std::size_t offset = 0;  // start of the first line not yet checked
  bool request_line_seen = false;
  std::size_t header_lines = 0;
};

// One request being received; once `complete`, the request itself. A fresh parser is made
// for each request.
struct RequestParser {
  std::optional<std::uint64_t> content_length;
  // Before the head is complete, everything received; after, everything after the head
  // (the body, then any bytes of the next request).
  std::vector<std::uint8_t> buffer;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<std::string> error;
  // Names lower-cased (A-Z only); a later header of the same name replaces the earlier one.
  std::map<std::string, std::string> headers;
  bool headers_complete = false;
  bool complete = false;
  HeadScan scan;
};

// Takes a run of bytes of any length. Success means only that the bytes were taken; read
// `complete` afterwards. Fails with ProtocolError::InvalidRequest.
Result<void> parse_request(RequestParser& parser, std::span<const std::uint8_t> bytes);
Result<void> parse_request(RequestParser& parser, std::string_view bytes);

// The value stored under the name, matched without regard to ASCII letter case. The view
// lives as long as the parser's headers.
std::optional<std::string_view> get_header(const RequestParser& parser, std::string_view name);

struct Response {
  // Status line, header lines in the order added, and after `finish_response` the blank
  // line and the body.
  std::vector<std::uint8_t> data;
  std::uint16_t status = 0;
  bool finished = false;
  bool close_after_reply = false;
  // Written only this long after the handler returned: a refusal a peer may ask for again at
  // once is slowed down, so that asking again and again costs the receiver little.
  std::chrono::milliseconds hold_back{0};
};

Response new_response(std::string_view protocol, std::uint16_t status, std::string_view reason);
void add_header(Response& response, std::string_view name, std::string_view value);
// Replaces the status line's code and reason, keeping its protocol and the headers added so far.
void set_status(Response& response, std::uint16_t status, std::string_view reason);
// Writes the value as a binary property list and adds its Content-Type header; returns the
// body for the handler to return. When the value cannot be written, the response is left
// unchanged, a warning is logged and nothing is returned.
std::optional<std::vector<std::uint8_t>> set_plist_body(Response& response, const plist::Value& value);
// A non-empty body gets a Content-Length line; the blank line follows in any case.
void finish_response(Response& response, std::span<const std::uint8_t> body);
void finish_response(Response& response, const std::vector<std::uint8_t>& body);
void finish_response(Response& response, const std::optional<std::vector<std::uint8_t>>& body);

}  // namespace ferrowind::proto

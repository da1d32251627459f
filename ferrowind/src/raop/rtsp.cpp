#include "raop/rtsp.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "proto/digest.hpp"
#include "proto/plist.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace {
constexpr std::string_view kTarget = "ferrowind::raop::rtsp";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn not_plist_warn;
log::BoundedWarn unreadable_teardown_warn;
constexpr std::string_view kServer = "AirTunes/105.1";

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

const Route* find_route(const RouteTable& table, std::string_view method, std::string_view path) {
  const std::string_view match_path = without_query(path);
  for (const auto& row : table.rows) {
    if (row.method == method && (row.path == "*" || row.path == match_path)) return &row;
  }
  return nullptr;
}

bool has_plist_body(const proto::RequestParser& request) {
  static constexpr std::string_view kMagic = "bplist";
  if (!request.body || request.body->size() < kMagic.size()) return false;
  return std::equal(kMagic.begin(), kMagic.end(), request.body->begin());
}

// A TEARDOWN that names its streams ends the mirroring stream only when it names it; one that
// names none, or whose body cannot be read, tears the whole session down.
bool tears_down_mirroring(const std::optional<proto::plist::Value>& body) {
  const auto* dict = body ? body->as_dictionary() : nullptr;
  const auto* list = dict ? dict->find_array("streams") : nullptr;
  if (!list) return true;
  return std::any_of(list->begin(), list->end(), [](const proto::plist::Value& stream) {
    const auto* entry = stream.as_dictionary();
    return entry && entry->find_unsigned("type") == 110u;
  });
}

proto::Response unauthorised(std::string_view cseq, std::string_view nonce) {
  proto::Response reply = proto::new_response("RTSP/1.0", 401, "Unauthorized");
  proto::add_header(reply, "CSeq", cseq);
  proto::add_header(reply, "Server", kServer);
  proto::add_header(
      reply, "WWW-Authenticate",
      std::string("Digest realm=\"") + std::string(kDigestRealm) + "\", nonce=\"" + std::string(nonce) + "\"");
  proto::finish_response(reply, std::nullopt);
  return reply;
}

// Another sender holds the receiver and plays: the claimant is told so, and may claim again.
proto::Response busy(std::string_view cseq) {
  proto::Response reply = proto::new_response("RTSP/1.0", 453, "Not Enough Bandwidth");
  proto::add_header(reply, "CSeq", cseq);
  proto::add_header(reply, "Server", kServer);
  proto::finish_response(reply, std::nullopt);
  return reply;
}

proto::Response not_found(std::string_view cseq) {
  proto::Response reply = proto::new_response("RTSP/1.0", 404, "Not Found");
  proto::add_header(reply, "CSeq", cseq);
  proto::add_header(reply, "Server", kServer);
  proto::finish_response(reply, std::nullopt);
  return reply;
}
}  // namespace

std::optional<proto::plist::Value> read_plist_body(const proto::RequestParser& request, proto::Response& response,
                                                   std::string_view target) {
  std::string reason;
  if (!request.body || request.body->empty()) {
    reason = "no body";
  } else if (auto value = proto::plist::read_binary(*request.body)) {
    return std::move(*value);
  } else {
    const auto* protocol = value.error().get<ProtocolError>();
    reason = protocol ? protocol->to_string() : value.error().to_string();
  }
  log::warn_bounded(not_plist_warn, target, "Request body is no property list; answered 400 Bad Request",
                    log::kv("method", log::peer(request.method.value_or(std::string()))), log::kv("reason", reason));
  proto::set_status(response, 400, "Bad Request");
  return std::nullopt;
}

bool open_without_password(std::string_view method, std::string_view path) {
  const std::string_view p = without_query(path);
  if (method == "OPTIONS") return true;
  if (method == "GET") return p == "/info";
  if (method == "POST") return p == "/pair-setup" || p == "/pair-verify" || p == "/pair-pin-start";
  return false;
}

std::optional<std::int32_t> parse_rtp_info_seq(std::string_view value) {
  static constexpr std::string_view kPrefix = "seq=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view number = value.substr(kPrefix.size());
  number = number.substr(0, number.find(';'));
  // from_chars takes a leading minus but not a plus.
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                            : static_cast<std::int64_t>(magnitude));
}

proto::Response handle_rtsp_request(RtspSession& session, const proto::RequestParser& request,
                                    const RouteTable& table) {
  const std::string method = request.method.value_or(std::string());
  const std::string path = request.path.value_or(std::string());
  const std::string cseq(proto::get_header(request, "CSeq").value_or("0"));

  proto::Response reply = proto::new_response("RTSP/1.0", 200, "OK");
  proto::add_header(reply, "CSeq", cseq);
  proto::add_header(reply, "Server", kServer);
  proto::add_header(reply, "Apple-Jack-Status", "connected; type=analog");

  const std::string& password = session.shared->password;
  if (!password.empty() && !session.digest_authorised && !open_without_password(method, path)) {
    const auto authorization = proto::get_header(request, "Authorization");
    if (!proto::verify_digest(kDigestRealm, password, session.digest_nonce, method, path, authorization)) {
      return unauthorised(cseq, session.digest_nonce);
    }
    session.digest_authorised = true;
  }

  const Route* row = find_route(table, method, path);
  RouteHandler handler = row ? row->handler : nullptr;
  if (!row) {
    if (method == "SETUP") {
      handler = session.paired || has_plist_body(request) ? table.setup : table.setup_ap1;
    } else if (method == "RECORD") {
      handler = session.paired ? table.record : table.record_ap1;
    } else if (method == "TEARDOWN") {
      handler = handle_teardown;
    } else if (method == "FLUSH") {
      // The sequence number is where the session's AirPlay 1 stream resumes.
      const auto seq = parse_rtp_info_seq(proto::get_header(request, "RTP-Info").value_or(""));
      if (seq && session.streams.audio_stream) stream::flush_ap1_rtp(*session.streams.audio_stream, *seq);
      if (session.realtime_flush) session.realtime_flush->store(true);
      proto::finish_response(reply, std::nullopt);
      return reply;
    }
  }
  if (!handler) {
    log::debug(kTarget, "Unhandled RTSP request", log::kv("method", log::peer(method)),
               log::kv("url", log::peer(path)));
    return not_found(cseq);
  }
  // The handlers that set up a stream claim the receiver themselves, once their request is
  // known to succeed (claim_receiver); the rest a visitor may ask for, whoever holds it.
  session.claim_refused = false;
  auto body = handler(session, request, reply);
  if (std::exchange(session.claim_refused, false)) return busy(cseq);
  proto::finish_response(reply, body);
  return reply;
}

std::optional<std::vector<std::uint8_t>> handle_teardown(RtspSession& session, const proto::RequestParser& request,
                                                         proto::Response& response) {
  // The body is optional; one that is there names the streams. A sender that ends its session
  // with a body the receiver cannot read still means to end it: a refusal would leave its
  // streams running and the receiver held.
  std::optional<proto::plist::Value> body;
  if (request.body && !request.body->empty()) {
    auto read = proto::plist::read_binary(*request.body);
    if (read) {
      body = std::move(*read);
    } else {
      const auto* protocol = read.error().get<ProtocolError>();
      log::warn_bounded(unreadable_teardown_warn, kTarget,
                        "TEARDOWN body is no property list; the whole session is torn down",
                        log::kv("reason", protocol ? protocol->to_string() : read.error().to_string()));
    }
  }
  proto::add_header(response, "Connection", "close");
  response.close_after_reply = true;
  if (auto stream = std::exchange(session.streams.audio_stream, std::nullopt)) stream::stop_ap1_rtp(*stream);
  // The handle stays: a later command finds the stream stopped and does nothing.
  if (session.streams.buffered_audio) session.streams.buffered_audio->send({stream::PlayoutCommand::Stop{}});
  if (tears_down_mirroring(body)) end_video_streams(session);
  return std::nullopt;
}

}  // namespace ferrowind::raop

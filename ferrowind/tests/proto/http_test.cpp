/*
 * Drives the incremental request parser and the response builder with literal bytes. A
 * RequestParser is carried from one parse_request call to the next until complete is set or a call
 * fails, so many tests feed the same request whole and in pieces and compare the resulting state.
 * Others pin the limits on head, body and header count, the accepted syntax and what remains in
 * the buffer for a following request. Responses are built in order: new_response, then headers,
 * then finish_response, which closes the head and appends the body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/http.hpp"
#include "proto/plist.hpp"
#include "util/log.hpp"

namespace ferrowind::proto {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Everything a caller can read of a parser, to compare the outcome of different feeds.
struct Outcome {
  // Turns false at the first failed call, and error_text then holds that call's message.
  bool ok = true;
  std::string error_text;
  RequestParser parser;
};

// Feeds the request in steps of piece bytes, the last of which may be shorter because substr stops
// at the end. The piece size must not be zero, or the loop would never advance. Feeding ends at
// the first error, so the parser is left as that error left it.
Outcome feed_in_pieces(std::string_view request, std::size_t piece) {
  Outcome out;
  for (std::size_t pos = 0; pos < request.size() && out.ok; pos += piece) {
    auto r = parse_request(out.parser, request.substr(pos, piece));
    if (!r) {
      out.ok = false;
      out.error_text = r.error().to_string();
    }
  }
  return out;
}

// Compares the results of two feeds field by field. For the buffer only the body part of a
// completed request is compared.
void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.error_text, b.error_text);
  EXPECT_EQ(a.parser.method, b.parser.method);
  EXPECT_EQ(a.parser.path, b.parser.path);
  EXPECT_EQ(a.parser.headers, b.parser.headers);
  EXPECT_EQ(a.parser.body, b.parser.body);
  // Pieces after completion are ignored and a failure stops the feeding, so only the body
  // part of the buffer is the same whatever the piece size.
  if (a.ok && a.parser.complete) {
    // Without a Content-Length the part is empty; the minimum keeps the end iterator inside a
    // buffer shorter than the stated length.
    const auto body_part = [](const RequestParser& p) {
      const auto n = std::min<std::size_t>(p.buffer.size(), p.content_length.value_or(0));
      return std::vector<std::uint8_t>(p.buffer.begin(), p.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    };
    EXPECT_EQ(body_part(a.parser), body_part(b.parser));
  }
  EXPECT_EQ(a.parser.content_length, b.parser.content_length);
  EXPECT_EQ(a.parser.headers_complete, b.parser.headers_complete);
  EXPECT_EQ(a.parser.complete, b.parser.complete);
  EXPECT_EQ(a.parser.error, b.parser.error);
}

TEST(RequestParser, OptionsRequestInOnePiece) {
  RequestParser p;
  ASSERT_TRUE(parse_request(p, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_TRUE(p.complete);
  EXPECT_TRUE(p.headers_complete);
  EXPECT_EQ(p.method, "OPTIONS");
  EXPECT_EQ(p.path, "*");
  // Header names are stored in lower case, while the value keeps its text.
  EXPECT_EQ(p.headers, (std::map<std::string, std::string>{{"cseq", "1"}}));
  EXPECT_FALSE(p.body);
  EXPECT_FALSE(p.content_length);
  // The head is removed from the buffer once it is parsed, so a request without a body leaves
  // nothing behind.
  EXPECT_TRUE(p.buffer.empty());
}

TEST(RequestParser, PieceSizeDoesNotChangeTheOutcome) {
  // The second request carries version text in a header and in its 12-byte body, with the start of
  // another request behind it. The others cover bare line feeds with binary body bytes, blank
  // lines before the request line, and heads with a bad name or version. The test requires only
  // that the outcomes agree, not what they are.
  const std::string requests[] = {
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "SETUP rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 12\r\nX-Apple: RTSP/1.0\r\n\r\n"
      "RTSP/1.0 abc\r\n\r\nGET / HTTP/1.1\r\n",
      "post /pair-setup HTTP/1.1\nContent-Length: 4\nContent-Type: application/octet-stream\n\n\x01\x02\x03\x04",
      "\r\n\r\nGET /info RTSP/1.0\r\nCSeq: 7\r\n\r\n",
      "GET /info RTSP/1.0\r\nBad Header: 1\r\n\r\n",
      "GET /info RTSP/2.0\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    const auto whole = feed_in_pieces(request, request.size());
    // With a piece of 1, each CR is separated from its LF; 64 is longer than some of these
    // requests and so feeds them whole.
    for (std::size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(piece);
      expect_same(whole, feed_in_pieces(request, piece));
    }
  }
}

TEST(RequestParser, OneByteAtATimeIsIncompleteUntilTheLastByte) {
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  RequestParser p;
  // Stops one byte short, so that only the final line feed of the blank line can complete the
  // request.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    ASSERT_TRUE(parse_request(p, request.substr(i, 1)));
    ASSERT_FALSE(p.complete) << i;
  }
  ASSERT_TRUE(parse_request(p, request.substr(request.size() - 1)));
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.method, "OPTIONS");
  EXPECT_EQ(get_header(p, "CSeq"), "1");
}

TEST(RequestParser, ContentLengthGrammar) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> length;
  };
  // An unusable length is not an error: the request parses as if it had no body. One leading plus,
  // surrounding blanks and leading zeros are accepted. The value 18446744073709551616 is 2^64, one
  // more than 64 bits can hold.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {" 5 ", 5},
      {"\t5", 5},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"5 5", std::nullopt},
      {"0x5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", 0},
      {"00005", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    RequestParser p;
    // The body has five bytes, to match the lengths in the table that read as 5.
    ASSERT_TRUE(parse_request(p, "POST /x RTSP/1.0\r\nContent-Length:" + c.value + "\r\n\r\nhello"));
    EXPECT_EQ(p.content_length, c.length);
    EXPECT_TRUE(p.complete);
    if (c.length.value_or(0) > 0) {
      EXPECT_EQ(p.body, bytes_of("hello"));
    } else {
      // No body, absent rather than empty; the bytes are left for the next request.
      EXPECT_FALSE(p.body);
      EXPECT_EQ(text_of(p.buffer), "hello");
    }
  }
}

// 2^64 - 1 still fits, so unlike the next larger number it is not dropped as unreadable but
// reaches the size check and fails there. Adding anything to such a length would wrap, so the
// limit has to be checked first.
TEST(RequestParser, LargestLengthOfSixtyFourBitsIsTooLarge) {
  RequestParser p;
  auto r = parse_request(p, "POST /x RTSP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: invalid RTSP request: request body exceeds 32 MiB");
  EXPECT_EQ(p.content_length, 18446744073709551615ull);
}

TEST(RequestParser, BodyLimit) {
  // 33554432 is 32 * 1024 * 1024, exactly the limit, which is still allowed.
  const std::string head = "POST /x RTSP/1.0\r\nContent-Length: 33554432\r\n\r\n";
  RequestParser ok;
  ASSERT_TRUE(parse_request(ok, head));
  EXPECT_TRUE(ok.headers_complete);
  EXPECT_FALSE(ok.complete);
  // The whole body comes in one call, far above the head limit, which no longer applies once the
  // head is complete.
  ASSERT_TRUE(parse_request(ok, std::string(33554432, 'b')));
  ASSERT_TRUE(ok.complete);
  EXPECT_EQ(ok.body->size(), 33554432u);

  RequestParser over;
  // One byte over the limit is refused from the header alone, before any of the body has arrived.
  auto r = parse_request(over, "POST /x RTSP/1.0\r\nContent-Length: 33554433\r\n\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: invalid RTSP request: request body exceeds 32 MiB");
  EXPECT_EQ(over.content_length, 33554433u);
  // The stated length is kept but the head does not count as complete. The parser's own error
  // field stays empty too; this refusal is reported only through the returned result, unlike a
  // malformed head.
  EXPECT_FALSE(over.headers_complete);
  EXPECT_FALSE(over.error);
}

TEST(RequestParser, HeadLimit) {
  // A long header value without its line end: the head stays incomplete.
  const std::string start = "GET / RTSP/1.0\r\nX-Long: ";
  // The padding brings the text to exactly kMaxHeadBytes. With the 24 bytes of start and a limit
  // of 64 KiB, that is 65512 letters.
  const std::string at_limit = start + std::string(kMaxHeadBytes - start.size(), 'a');
  for (std::size_t piece : {at_limit.size(), std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    auto outcome = feed_in_pieces(at_limit, piece);
    ASSERT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.parser.headers_complete);
    // The head is at the limit and still has no end, so a single further byte must fail, whichever
    // way the earlier bytes arrived.
    auto r = parse_request(outcome.parser, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "protocol error: invalid RTSP request: request headers exceed 64 KiB");
  }
}

TEST(RequestParser, HeadEndingAtTheLimitIsAccepted) {
  const std::string start = "GET / RTSP/1.0\r\nX-Long: ";
  // The 4 makes room for the line end and the blank line, so the complete head fills the limit
  // exactly. The limit is therefore inclusive.
  const std::string head = start + std::string(kMaxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHeadBytes);
  RequestParser p;
  ASSERT_TRUE(parse_request(p, head));
  EXPECT_TRUE(p.complete);
}

TEST(RequestParser, BodyArrivingWithTheHeadDoesNotCountAgainstTheHeadLimit) {
  // 100000 bytes are more than the 64 KiB allowed for a head. Fed in one piece, head and body
  // together exceed that limit before the head is parsed, so the check must look at the head's
  // size and not at all the bytes received.
  const std::string body(100000, 'z');
  const std::string request = "POST /x RTSP/1.0\r\nContent-Length: 100000\r\n\r\n" + body;
  for (std::size_t piece : {request.size(), std::size_t{4096}}) {
    auto outcome = feed_in_pieces(request, piece);
    ASSERT_TRUE(outcome.ok) << outcome.error_text;
    ASSERT_TRUE(outcome.parser.complete);
    EXPECT_EQ(outcome.parser.body, bytes_of(body));
  }
}

TEST(RequestParser, HeaderCountLimit) {
  // Gives each header its own name, H0, H1 and so on, since equal names would merge into one map
  // entry and hide the count.
  auto head_with = [](int n) {
    std::string s = "GET / RTSP/1.0\r\n";
    for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  };
  RequestParser ok;
  ASSERT_TRUE(parse_request(ok, head_with(64)));
  EXPECT_TRUE(ok.complete);
  EXPECT_EQ(ok.headers.size(), 64u);

  RequestParser over;
  auto r = parse_request(over, head_with(65));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol error: invalid RTSP request: too many headers");
  // Here the short reason is also stored in the parser, without the prefix that the returned error
  // adds.
  EXPECT_EQ(over.error, "too many headers");
}

TEST(RequestParser, MalformedHeadsFail) {
  // Each head is complete, so a failure means that the syntax was refused and not that more bytes
  // were awaited. The reason must then be stored in the parser, and headers_complete must stay
  // false.
  const char* heads[] = {
      "GET  / RTSP/1.0\r\n\r\n",      // two spaces
      "GET / RTSP/1.0 \r\n\r\n",      // trailing space
      "GET /\r\n\r\n",                // no version
      "GET / RTSP/2.0\r\n\r\n",       // unknown version
      "GET / HTTP/1.2\r\n\r\n",       // unknown version
      "GET / rtsp/1.0\r\n\r\n",       // version is case-sensitive
      "G(T / RTSP/1.0\r\n\r\n",       // method is not a token
      "GET /a\x01 RTSP/1.0\r\n\r\n",  // control byte in the target
      "GET / RTSP/1.0\r\nNo Colon\r\n\r\n",
      "GET / RTSP/1.0\r\nName : v\r\n\r\n",  // white space before the colon
      "GET / RTSP/1.0\r\n: v\r\n\r\n",       // empty name
      "GET / RTSP/1.0\r\nA: 1\r\n folded\r\n\r\n",
      "GET / RTSP/1.0\r\nA: 1\r2\r\n\r\n",  // bare CR
      "GET / RTSP/1.0\r\nA: \x7f\r\n\r\n",  // DEL in a value
  };
  for (const char* head : heads) {
    const std::string h = head;
    SCOPED_TRACE(h);
    RequestParser p;
    auto r = parse_request(p, h);
    EXPECT_FALSE(r);
    EXPECT_TRUE(p.error);
    EXPECT_FALSE(p.headers_complete);
  }
  // An array rather than a pointer, so that sizeof counts the bytes behind the embedded zero; the
  // 1 subtracted is the literal's own terminator. Through a const char* the text would end at the
  // zero byte.
  constexpr char nul_in_value[] = "GET / RTSP/1.0\r\nA: x\0y\r\n\r\n";
  RequestParser p;
  EXPECT_FALSE(parse_request(p, std::string_view(nul_in_value, sizeof nul_in_value - 1)));
}

TEST(RequestParser, VersionsAndLineEndings) {
  // Line ends may even be mixed within one head, as in the last entry, which also leaves out the
  // space after the colon.
  const char* requests[] = {
      "GET /info RTSP/1.0\r\nCSeq: 2\r\n\r\n",
      "GET /info HTTP/1.1\r\nCSeq: 2\r\n\r\n",
      "GET /info HTTP/1.0\nCSeq: 2\n\n",
      "GET /info RTSP/1.0\r\nCSeq:2\r\n\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RequestParser p;
    ASSERT_TRUE(parse_request(p, request));
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.path, "/info");
    EXPECT_EQ(get_header(p, "cseq"), "2");
  }
  RequestParser lower;
  // The method keeps its case and the target is stored whole, query included, so callers must do
  // any normalizing themselves.
  ASSERT_TRUE(parse_request(lower, "setup rtsp://x/1?q=1 RTSP/1.0\r\n\r\n"));
  EXPECT_EQ(lower.method, "setup");
  EXPECT_EQ(lower.path, "rtsp://x/1?q=1");
}

TEST(RequestParser, VersionTextElsewhereIsLeftAlone) {
  // The text is 8 + 1 + 8 = 17 bytes, as the Content-Length below states. A parser that rewrote
  // version text anywhere but in the request line would alter the header or the body.
  const std::string body = "RTSP/1.0 RTSP/1.0";
  RequestParser p;
  ASSERT_TRUE(parse_request(p, "POST /x HTTP/1.1\r\nX-V: RTSP/1.0\r\nContent-Length: 17\r\n\r\n" + body));
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(get_header(p, "x-v"), "RTSP/1.0");
  EXPECT_EQ(p.body, bytes_of(body));
  // The body is copied to p.body but also stays at the front of the buffer.
  EXPECT_EQ(text_of(p.buffer), body);
}

TEST(RequestParser, PipelinedRequests) {
  // The first 12 characters, "OPTIONS * RT", travel with the first request, which cuts the second
  // one inside its version.
  const std::string second = "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  RequestParser first;
  ASSERT_TRUE(
      parse_request(first, "SET_PARAMETER /x RTSP/1.0\r\nContent-Length: 10\r\n\r\n0123456789" + second.substr(0, 12)));
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.body, bytes_of("0123456789"));
  EXPECT_EQ(text_of(first.buffer), "0123456789" + second.substr(0, 12));

  RequestParser next;
  // The buffer holds the body followed by the surplus, so the next request starts content_length
  // bytes in. The optional may be dereferenced because this request had a valid length; without
  // one the surplus would start at 0. The span only views first.buffer, so first must stay alive
  // and unchanged until it has been parsed.
  const std::span<const std::uint8_t> rest(first.buffer.data() + *first.content_length,
                                           first.buffer.size() - *first.content_length);
  ASSERT_TRUE(parse_request(next, rest));
  EXPECT_FALSE(next.complete);
  ASSERT_TRUE(parse_request(next, second.substr(12)));
  ASSERT_TRUE(next.complete);
  EXPECT_EQ(next.method, "OPTIONS");
  EXPECT_EQ(get_header(next, "CSEQ"), "9");
}

TEST(RequestParser, HeadersAreLowerCasedAndLaterOnesWin) {
  RequestParser p;
  ASSERT_TRUE(parse_request(
      p, "GET / RTSP/1.0\r\nX-A: 1\r\nx-a: 2\r\nX-Empty:\r\nX-Pad: \t a  b \t\r\nX-Bin: \xff\xfe\r\n\r\n"));
  // Five header lines give four entries, because X-A and x-a are the same name.
  EXPECT_EQ(p.headers.size(), 4u);
  EXPECT_EQ(p.headers.at("x-a"), "2");
  EXPECT_EQ(get_header(p, "X-A"), "2");
  EXPECT_EQ(get_header(p, "x-empty"), "");
  // Blanks are trimmed at both ends, while the two spaces inside the value remain.
  EXPECT_EQ(get_header(p, "x-pad"), "a  b");
  // Each invalid byte is replaced by its own U+FFFD, and the request is not refused.
  EXPECT_EQ(get_header(p, "x-bin"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A missing header gives no value, which differs from the empty text of x-empty above.
  EXPECT_FALSE(get_header(p, "missing"));
}

TEST(RequestParser, BytesAfterCompletionAreIgnored) {
  RequestParser p;
  ASSERT_TRUE(parse_request(p, "GET / RTSP/1.0\r\n\r\n"));
  // Bytes passed in a later call succeed but are dropped. Only surplus that arrives in the same
  // call as the end of the request is kept, so a caller must start a new parser before feeding
  // more.
  ASSERT_TRUE(parse_request(p, "garbage that is not a request"));
  EXPECT_TRUE(p.complete);
  EXPECT_TRUE(p.buffer.empty());
}

TEST(Response, BytesWithoutBody) {
  auto r = new_response("RTSP/1.0", 200, "OK");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.finished);
  EXPECT_FALSE(r.close_after_reply);
  // Unlike the parser, the response keeps the case, the order and the repeats of header names:
  // CSeq and cseq both appear.
  add_header(r, "CSeq", "3");
  add_header(r, "Server", "AirTunes/366.0");
  add_header(r, "cseq", "4");
  finish_response(r, std::nullopt);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(text_of(r.data), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: AirTunes/366.0\r\ncseq: 4\r\n\r\n");

  auto empty = new_response("RTSP/1.0", 404, "Not Found");
  // An empty body is treated like none, so no Content-Length is written.
  finish_response(empty, std::vector<std::uint8_t>{});
  EXPECT_EQ(text_of(empty.data), "RTSP/1.0 404 Not Found\r\n\r\n");
}

TEST(Response, BytesWithBody) {
  auto r = new_response("RTSP/1.0", 200, "OK");
  add_header(r, "CSeq", "1");
  // Content-Length is added here, after the caller's headers and before the blank line, so callers
  // need not add it.
  finish_response(r, bytes_of("abc"));
  EXPECT_EQ(text_of(r.data), "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(Response, PlistBody) {
  auto r = new_response("RTSP/1.0", 200, "OK");
  // Adds the Content-Type header and returns the encoded bytes without appending them; they take
  // effect only when passed on to finish_response.
  auto body = set_plist_body(r, plist::Dictionary{{"a", 1}});
  ASSERT_TRUE(body);
  EXPECT_EQ(plist::read_binary(*body)->as_dictionary()->find("a")->as_unsigned(), 1u);
  finish_response(r, body);
  const std::string head = "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                           std::to_string(body->size()) + "\r\n\r\n";
  EXPECT_EQ(text_of(r.data), head + text_of(*body));
}

TEST(Response, UnwritablePlistBodyLeavesTheResponseAndWarns) {
  log::ScopedCapture capture(log::Level::Warn);
  auto r = new_response("RTSP/1.0", 200, "OK");
  // A snapshot from before the failing call: a Content-Type must not be left behind when there is
  // no body to go with it.
  const auto before = r.data;
  // A lone 0xff is not valid UTF-8, which the plist writer refuses.
  EXPECT_FALSE(set_plist_body(r, plist::Dictionary{{"name", std::string("\xff")}}));
  EXPECT_EQ(r.data, before);
  // Exactly one event is expected, so the failure is not reported twice.
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "ferrowind::proto::http");
}

}  // namespace
}  // namespace ferrowind::proto

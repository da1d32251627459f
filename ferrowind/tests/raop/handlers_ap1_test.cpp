/*
 * Sends RTSP requests as text through dispatch and checks what the handlers make of them: the
 * reply in last_, the streams and flags of session_, what the sinks recorded and what was logged.
 * ANNOUNCE describes a stream and puts it in session_.streams, SETUP opens its ports and starts
 * it, FLUSH acts on it while it runs, and TEARDOWN lets it go. Streams and browses for the remote
 * control go on beside the handlers, so tests wait on sinks_ or session_.streams before they check
 * a final result.
 */
#include "raop/handlers_ap1.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dacp/dacp_client.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "support/control_session.hpp"
#include "support/fake_mdns.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

// The fmtp numbers that the tests vary are the 352 frames of a packet, the 16 bits of a sample and
// the final 44100 Hz.
constexpr std::string_view kAlacSdp =
    "v=0\r\no=iTunes 3413821438 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";

// Every request carries CSeq 5, which the refusal tests look for in the reply. Each line given in
// headers must bring its own line end, because the blank line is added straight after them.
std::string request(std::string_view method, std::string_view body = "", std::string_view headers = "") {
  std::string text = std::string(method) + " rtsp://127.0.0.1/3413821438 RTSP/1.0\r\nCSeq: 5\r\n" +
                     std::string(headers);
  // An empty body sends no Content-Length at all, so an ANNOUNCE with an empty description arrives
  // as a request without a body.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// The fmtp line stays the Apple Lossless one whatever codec rtpmap names, so a case can change one
// thing at a time. Lines in extra follow it and need their own line ends.
std::string sdp_with(std::string_view extra, std::string_view rtpmap = "96 AppleLossless") {
  return "v=0\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:" + std::string(rtpmap) +
         "\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n" + std::string(extra);
}

// Gives each test a server and a session whose peer is the loopback address. The browser for the
// remote control is replaced by a fake that finds one service on port 5555 and counts in browses_
// how often it was asked for.
class Ap1HandlersTest : public test::ControlSessionTest {
 protected:
  void SetUp() override {
    auto config = default_server_config();
    // Differs from the 44100 Hz of the descriptions, so the streams have to pass through the
    // resampler.
    config.output_sample_rate = 48000;
    ASSERT_TRUE(make_server(std::move(config)));
    shared_->dacp_browser = [this](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
      ++browses_;
      return std::make_unique<testing::FakeBrowser>(
          std::deque<net::ResolvedService>{{"iTunes_Ctrl_ABCD._dacp._tcp.local.", 5555}});
    };
    session_ = make_session("127.0.0.1");
  }
  // The tests await their streams' ends where they check them; here the stream is only let go.
  void TearDown() override {
    session_.streams.audio_stream.reset();
    runtime_.stop();
  }

  // Returns the value of a header of the last reply, or an empty string when the header is absent,
  // which the refusal tests rely on. The search starts with a line end so that a name cannot match
  // in the middle of a line.
  std::string header(std::string_view name) {
    const std::string text = test::to_text(last_.data);
    const auto at = text.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    // Skips the line end and the colon with its space, two characters each, besides the name.
    const auto start = at + name.size() + 4;
    return text.substr(start, text.find("\r\n", start) - start);
  }

  int browses_ = 0;
};

// Both requests are answered without an ANNOUNCE before them. The OPTIONS reply is compared whole,
// so the order of its headers counts as well.
TEST_F(Ap1HandlersTest, OptionsAndRecord) {
  EXPECT_EQ(dispatch("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n"
            "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, FLUSHBUFFERED, TEARDOWN, OPTIONS, POST, GET, PUT\r\n\r\n");
  dispatch(request("RECORD"));
  EXPECT_EQ(header("Audio-Latency"), "0");
}

// Takes one session through its whole life. The reply to SETUP must name the receiver's own ports,
// while the log shows the ports the sender gave.
TEST_F(Ap1HandlersTest, AnnounceSetupUdpFlushTeardown) {
  log::ScopedCapture capture(log::Level::Info);
  dispatch(request("ANNOUNCE", kAlacSdp, "Content-Type: application/sdp\r\n"));
  EXPECT_FALSE(last_.close_after_reply);
  ASSERT_TRUE(session_.streams.audio_stream);
  EXPECT_EQ(session_.streams.audio_stream->sample_rate, 44100u);
  EXPECT_EQ(session_.streams.audio_stream->output_rate, 48000u);

  dispatch(
      request("SETUP", "",
              "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002\r\n"));
  const auto& s = *session_.streams.audio_stream;
  EXPECT_EQ(header("Transport"), "RTP/AVP/UDP;unicast;mode=record;timing_port=" + std::to_string(s.timing_port) +
                                     ";events;control_port=" + std::to_string(s.control_port) +
                                     ";server_port=" + std::to_string(s.server_port));
  EXPECT_EQ(header("Session"), "1");
  EXPECT_TRUE(session_.session_set_up);
  const auto started = capture.sink().find("AP1 RTP starting");
  ASSERT_EQ(started.size(), 1u);
  // The log fields are read by position: 1 is the sender's control port, 2 its timing port and 3
  // the connection line, with quotation marks around it. Adding a field before them would shift
  // these checks.
  EXPECT_EQ(started[0].fields[1].value, "6001");
  EXPECT_EQ(started[0].fields[2].value, "6002");
  EXPECT_EQ(started[0].fields[3].value, "\"IN IP4 127.0.0.1\"");
  const auto formats = sinks_->snapshot().audio_formats;
  ASSERT_EQ(formats.size(), 1u);
  // The sink is told the format it will be fed, 32-bit samples at the output rate of 48000, not
  // the 16 bits at 44100 Hz of the description.
  EXPECT_EQ(formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));

  // The last two values cannot be read as a number, so they post nothing new and the 123 of the
  // row before remains the expected request.
  for (const auto& [info, posted] : std::vector<std::pair<std::string, std::int32_t>>{
           {"seq=65000", 65000}, {"seq=-1", -1}, {"seq=123;rtptime=99", 123}, {"seq=", 123}, {"seq=1x", 123}}) {
    dispatch(request("FLUSH", "", "RTP-Info: " + info + "\r\n"));
    EXPECT_EQ(last_.status, 200);
    // The running stream may take the request before the test looks, which leaves kNoFlush, so
    // both values pass. The posted value is compared first: in the other order, a request taken
    // between the two loads would match neither.
    EXPECT_EQ(session_.streams.audio_stream->shared->flush_request.load() == posted ||
                  session_.streams.audio_stream->shared->flush_request.load() == stream::kNoFlush,
              true)
        << info;
  }

  dispatch(request("TEARDOWN"));
  // The answer still goes out before the connection closes, and the session lets go of the stream
  // at once, though its work may not have ended yet.
  EXPECT_TRUE(last_.close_after_reply);
  EXPECT_FALSE(session_.streams.audio_stream);
  // The stopped stream is left to the connection's end signal, which awaits its last write.
  EXPECT_TRUE(session_.streams.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(session_.streams.running(), 0u);
}

// A stereo L16 packet of 352 frames of a 1 kHz tone at 44.1 kHz, the index-th of its stream.
std::vector<std::uint8_t> tone_packet(std::uint16_t seq, std::size_t index) {
  // A 12-byte RTP header: version 2, payload type 96 as in the descriptions, the sequence number
  // with its high byte first, a timestamp left at 0 and source 1. With 352 frames of two 16-bit
  // samples the packet is 12 + 1408 = 1420 bytes long.
  std::vector<std::uint8_t> p = {
      0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1};
  for (std::size_t f = 0; f < 352; ++f) {
    // The time counts from the start of the stream, so the tone runs on across packets without a
    // jump at their borders.
    const double t = static_cast<double>(index * 352 + f) / 44100.0;
    const auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t)));
    for (int ch = 0; ch < 2; ++ch) {
      // L16 samples travel with the high byte first. Both channels get the same value.
      p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
      p.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return p;
}

// The output frames of a stream of `frames` input frames at 44.1 kHz, played at 48 kHz.
std::size_t at_48k(std::size_t frames) { return (frames * 48000 + 44099) / 44100; }

// The whole stream reaches the sink at its end, resampler's last frames included; a FLUSH
// discards what the resampler held of the audio before it.
TEST_F(Ap1HandlersTest, AStreamEndsWithEveryFrameItsSourceMakes) {
  // The first case plays 40 packets straight through. The second sends 25, flushes, and sends 30
  // more under new sequence numbers.
  const struct {
    std::size_t before_flush;  // packets, 0: no FLUSH
    std::size_t packets;
  } cases[] = {{0, 40}, {25, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_flush);
    // A fresh sink for each case keeps the frames and flushes of the case before out of the
    // counts. It is put in place before the session is made and the stream announced.
    sinks_ = testing::RecordingSinks::create();
    shared_->event_sink = sinks_;
    session_ = make_session("127.0.0.1");
    // L16 is uncompressed, so the test can write the packets itself without an encoder.
    dispatch(request("ANNOUNCE", sdp_with("", "96 L16/44100/2")));
    dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP;unicast;mode=record\r\n"));
    ASSERT_EQ(last_.status, 200);
    const auto port = session_.streams.audio_stream->server_port;
    asio::io_context io;
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    // Once every input frame has been fed, the resampler holds less than a step and half its
    // taps, and less than one packet: output beyond that bound means the last packet was taken.
    auto wait_fed = [&](std::size_t input_frames, std::size_t earlier_output) {
      // For 40 packets, 14080 frames, the bound is 13920 * 48000 / 44100 - 1 = 15150 output
      // frames. The first 39 packets can make at most 14943, so reaching the bound proves that the
      // last one was taken. Frames are half of pcm.size() because the samples are interleaved
      // stereo.
      const std::size_t bound = earlier_output + (input_frames - 128 - 32) * 48000 / 44100 - 1;
      return sinks_->wait_for([bound](const testing::Recording& r) { return r.pcm.size() / 2 >= bound; });
    };
    std::uint16_t seq = 1000;
    std::size_t flushed_output = 0;
    if (c.before_flush > 0) {
      for (std::size_t i = 0; i < c.before_flush; ++i) sender.send_to(asio::buffer(tone_packet(seq++, i)), to);
      ASSERT_TRUE(wait_fed(c.before_flush * 352, 0));
      // What has been played before the FLUSH stays counted. It has to be read before the request,
      // as the base to which the output of the later packets is added.
      flushed_output = sinks_->snapshot().pcm.size() / 2;
      seq = 5000;
      // The packets sent so far are numbered 1000 to 1024. The FLUSH names 5000, the number the
      // next packet will carry, so the audio after it is kept.
      dispatch(request("FLUSH", "", "RTP-Info: seq=5000;rtptime=0\r\n"));
    }
    for (std::size_t i = 0; i < c.packets; ++i) sender.send_to(asio::buffer(tone_packet(seq++, i)), to);
    ASSERT_TRUE(wait_fed(c.packets * 352, flushed_output));
    EXPECT_EQ(sinks_->snapshot().flushes, c.before_flush > 0 ? 1u : 0u);
    dispatch(request("TEARDOWN"));
    // The resampler's last frames reach the sink only while the stream ends, so the total is
    // compared after that end has been awaited.
    ASSERT_TRUE(session_.streams.wait_for(std::chrono::seconds(10)));
    // The 40 packets of the first case give 14080 * 48000 / 44100, rounded up to 15326 frames. The
    // 30 after the FLUSH give 11494 on top of what was played before.
    EXPECT_EQ(sinks_->snapshot().pcm.size() / 2, flushed_output + at_48k(c.packets * 352));
  }
}

TEST_F(Ap1HandlersTest, SetupTransportForms) {
  log::ScopedCapture capture(log::Level::Info);
  // Each row gives the control and timing ports the log must show. A plus sign is accepted, a
  // value that is negative, empty or above 65535 becomes 0, and the later of two equal names
  // counts. The lower-case TCP form is answered as UDP and keeps its port, while the upper-case
  // one ignores the port.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"RTP/AVP/UDP;unicast;control_port=+6001;timing_port=6002", {"6001", "6002"}},
      {"RTP/AVP/UDP;control_port=70000;timing_port=-5", {"0", "0"}},
      {"control_port=7;timing_port=;control_port=8", {"8", "0"}},
      {"rtp/avp/tcp;unicast;control_port=9", {"9", "0"}},
      {"RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;control_port=9", {"0", "0"}},
  };
  dispatch(request("ANNOUNCE", kAlacSdp));
  for (const auto& [transport, expected] : cases) {
    // All rows use the one stream announced above, so the earlier start messages are cleared and
    // exactly one must come from this SETUP.
    capture.sink().clear();
    dispatch(request("SETUP", "", "Transport: " + transport + "\r\n"));
    const auto started = capture.sink().find("AP1 RTP starting");
    ASSERT_EQ(started.size(), 1u) << transport;
    EXPECT_EQ(started[0].fields[1].value, expected.first) << transport;
    EXPECT_EQ(started[0].fields[2].value, expected.second) << transport;
    if (transport.starts_with("RTP/AVP/TCP")) {
      EXPECT_EQ(header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=" +
                                         std::to_string(session_.streams.audio_stream->server_port));
    } else {
      EXPECT_TRUE(header("Transport").starts_with("RTP/AVP/UDP;unicast;mode=record;timing_port=")) << transport;
    }
  }
  // None of these requests carried the remote control headers, so nothing was handed to the
  // application.
  EXPECT_EQ(sinks_->snapshot().remote_controls.size(), 0u);
}

// Three ways for SETUP to start nothing: no announced stream, which also closes the connection, no
// Transport header, and sockets that fail to open. The last two leave the connection open.
TEST_F(Ap1HandlersTest, SetupRefusals) {
  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\n"));
  EXPECT_TRUE(last_.close_after_reply);
  EXPECT_EQ(header("Transport"), "");
  dispatch(request("SETUP"));
  EXPECT_FALSE(last_.close_after_reply);
  // A SETUP that started nothing does not let the connection stay idle.
  EXPECT_FALSE(session_.session_set_up);

  // A local address the sockets cannot bind on.
  dispatch(request("ANNOUNCE", kAlacSdp));
  // This address belongs to a range reserved for documentation, so the machine is not expected to
  // have it and the bind fails. It is set after ANNOUNCE, which creates the stream it belongs to.
  session_.streams.audio_stream->local_ip = {192, 0, 2, 1};
  log::ScopedCapture capture(log::Level::Warn);
  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\n"));
  EXPECT_FALSE(last_.close_after_reply);
  EXPECT_EQ(header("Transport"), "");
  // The failure is reported twice, once to the application and once in the log.
  ASSERT_EQ(sinks_->snapshot().errors.size(), 1u);
  ASSERT_EQ(capture.sink().events().size(), 1u);
  EXPECT_TRUE(capture.sink().events()[0].message.starts_with("AP1 SETUP rtp.start failed: "));
  EXPECT_FALSE(session_.session_set_up);
}

// A description the receiver cannot read is malformed: 400 and the connection's end, like every
// refusal, and no claim. The stream announced before stays until then. One WARN says why, at
// most one every interval, however many connections send one.
TEST_F(Ap1HandlersTest, UnreadableDescriptionsAreRefusedAsMalformed) {
  int claims = 0;
  // Counts the claims and grants each one, so a refused description that still claimed the
  // receiver would show in the count.
  session_.claim = [&] {
    ++claims;
    return net::ClaimResult::Holder;
  };
  dispatch(request("ANNOUNCE", kAlacSdp));
  ASSERT_TRUE(session_.streams.audio_stream);
  EXPECT_EQ(claims, 1);
  // The address of the shared state serves as the identity of the stream: if a refused ANNOUNCE
  // replaced the stream, the pointer would differ even with an equal description.
  const auto* first = &*session_.streams.audio_stream->shared;
  log::ScopedCapture capture(log::Level::Warn);
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "no description"},
      {"v=0\r\na=rtpmap:96 L16/44100/2\r\n", "no connection line"},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\n", "no rtpmap"},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 \xff\r\n", "not UTF-8"},
  };
  for (const auto& [body, reason] : cases) {
    const std::string reply = dispatch(request("ANNOUNCE", body));
    EXPECT_TRUE(reply.starts_with("RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n")) << reply;
    EXPECT_TRUE(last_.close_after_reply) << reason;
    ASSERT_TRUE(session_.streams.audio_stream) << reason;
    EXPECT_EQ(&*session_.streams.audio_stream->shared, first) << reason;
  }
  const auto warned = capture.sink().find("ANNOUNCE refused: malformed session description");
  // Four refusals leave one warning, and its reason is that of the first row because the later
  // ones fall within the same interval.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, "no description");
  EXPECT_EQ(capture.sink().events().size(), 1u);
}

// A visitor (a connection whose claim was refused) is answered as the holder is, but what it
// says about the playing session goes nowhere: no volume, progress, metadata or artwork reaches
// the application, and no remote control is looked for. Once it holds the receiver it does.
TEST_F(Ap1HandlersTest, OnlyTheHoldersParametersReachTheApplication) {
  // The claim reads this variable by reference, so changing it further down turns the same session
  // from a visitor into the holder.
  auto answer = net::ClaimResult::Busy;
  session_.claim = [&] { return answer; };
  const auto set_parameters = [&] {
    dispatch(request("SET_PARAMETER", "volume: -144\r\n", "Content-Type: text/parameters\r\n"));
    dispatch(request("SET_PARAMETER", "progress: 1/2/3\r\n", "Content-Type: text/parameters\r\n"));
    // The length is given because the text holds zero bytes: 8 bytes of outer header, 8 of inner
    // header and 3 of title make 19. The literal is split before abc because those letters are hex
    // digits and would be read as part of the escape.
    dispatch(request("SET_PARAMETER",
                     std::string("mlit\0\0\0\x0b"
                                 "minm\0\0\0\x03"
                                 "abc",
                                 19),
                     "Content-Type: application/x-dmap-tagged\r\n"));
    dispatch(request("SET_PARAMETER", std::string(4096, '\xff'), "Content-Type: image/jpeg\r\n"));
    EXPECT_EQ(last_.status, 200);
  };
  EXPECT_TRUE(dispatch(request("ANNOUNCE", kAlacSdp)).starts_with("RTSP/1.0 453 Not Enough Bandwidth\r\n"));
  EXPECT_FALSE(session_.streams.audio_stream);
  set_parameters();
  // Both remote control headers are present, so it is the refused claim alone that keeps the
  // browse from starting.
  dispatch(
      request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: 14413BE4996FEA4D\r\nActive-Remote: 2543110914\r\n"));
  auto r = sinks_->snapshot();
  EXPECT_TRUE(r.volumes.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_TRUE(r.artwork.empty());
  EXPECT_EQ(browses_, 0);

  answer = net::ClaimResult::Holder;
  dispatch(request("ANNOUNCE", kAlacSdp));
  ASSERT_TRUE(session_.streams.audio_stream);
  set_parameters();
  r = sinks_->snapshot();
  // One entry of each kind, from the second round alone. Had the visitor's values merely been held
  // back, they would show up here too.
  EXPECT_EQ(r.volumes, std::vector<float>{-144.0f});
  EXPECT_EQ(r.progress.size(), 1u);
  EXPECT_EQ(r.metadata.size(), 1u);
  EXPECT_EQ(r.artwork.size(), 1u);
}

// Each refusal is answered with an RTSP error status the sender can report, the reason in a
// user's words in the log, and the connection closed after the answer.
TEST_F(Ap1HandlersTest, AnnounceRefusalsAnswerAnErrorStatus) {
  // Status 400 stands for a description that contradicts itself or cannot be read, 415 for one
  // that is clear but not supported. The key checks come before the old stream is dropped, the
  // format checks after it, which is what keeps_stream records.
  const struct {
    std::string body;
    int status;
    const char* warning;
    bool keeps_stream;  // the announced stream before stays (checks before the description)
  } cases[] = {
      {sdp_with("a=rsaaeskey:AAAA\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA\r\n"), 415,
       "ANNOUNCE refused: RSA-wrapped AES keys are not supported", true},
      {sdp_with("a=fpaeskey:AAAA\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA\r\n"), 415,
       "ANNOUNCE refused: FairPlay-wrapped AES keys are not supported", true},
      {sdp_with("a=aesiv:AAAAAAAAAAAAAAAAAAAAAA\r\n"), 400,
       "ANNOUNCE refused: an AES IV is announced without an AES key", true},
      {sdp_with("", "96 opus/48000/2"), 415, "ANNOUNCE refused: the audio codec is not supported", false},
      {sdp_with("", "96 mpeg4-generic/44100/2"), 415, "ANNOUNCE refused: the audio codec is not supported", false},
      {sdp_with("", "96 L16/188/2"), 415, "ANNOUNCE refused: the sample rate is outside 8000 to 384000 Hz", false},
      {sdp_with("", "96 L16/768000/2"), 415, "ANNOUNCE refused: the sample rate is outside 8000 to 384000 Hz", false},
      {sdp_with("", "96 L16/44100/16"), 415, "ANNOUNCE refused: more than 8 audio channels are not supported", false},
      {sdp_with("", "96 L16/44100/x"), 400, "ANNOUNCE refused: the audio format description is malformed", false},
      {sdp_with("", "96"), 400, "ANNOUNCE refused: the audio format description is malformed", false},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 AppleLossless\r\n", 400,
       "ANNOUNCE refused: the audio format description is malformed", false},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 8192 0 16 40 10 14 2 255 0 0 44100\r\n", 415,
       "ANNOUNCE refused: packets of more than 4096 frames are not supported", false},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 32 40 10 14 2 255 0 0 44100\r\n", 415,
       "ANNOUNCE refused: only 16- and 24-bit Apple Lossless is supported", false},
      {"v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 4000\r\n", 415,
       "ANNOUNCE refused: the sample rate is outside 8000 to 384000 Hz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every row starts from a good stream, so there is one to keep or to lose. The capture opens
    // after this and sees only the refusal.
    dispatch(request("ANNOUNCE", kAlacSdp));
    ASSERT_TRUE(session_.streams.audio_stream);
    const auto* before = &*session_.streams.audio_stream->shared;
    log::ScopedCapture capture(log::Level::Warn);
    const std::string reply = dispatch(request("ANNOUNCE", c.body));
    EXPECT_EQ(last_.status, c.status);
    EXPECT_TRUE(reply.starts_with(c.status == 400 ? "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n"
                                                  : "RTSP/1.0 415 Unsupported Media Type\r\nCSeq: 5\r\n"))
        << reply;
    EXPECT_TRUE(last_.close_after_reply);
    // Neighbouring rows expect the same message again, so these warnings are not held back by an
    // interval as those for unreadable descriptions are.
    ASSERT_EQ(capture.sink().events().size(), 1u);
    EXPECT_EQ(capture.sink().events()[0].message, c.warning);
    EXPECT_EQ(session_.streams.audio_stream.has_value(), c.keeps_stream);
    // The second condition avoids reading an empty optional when the check above has failed, since
    // EXPECT does not stop the test.
    if (c.keeps_stream && session_.streams.audio_stream) {
      EXPECT_EQ(&*session_.streams.audio_stream->shared, before);
    }
  }
}

// The application is given the rtpmap and fmtp text of the refused description, so that it can
// tell what the sender offered.
TEST_F(Ap1HandlersTest, ARefusedDescriptionReachesTheApplication) {
  log::ScopedCapture capture(log::Level::Warn);
  dispatch(request("ANNOUNCE", sdp_with("", "96 opus/48000/2")));
  EXPECT_FALSE(session_.streams.audio_stream);
  const auto warned = capture.sink().find("ANNOUNCE refused: the audio codec is not supported");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, "96 opus/48000/2");
  const auto errors = sinks_->snapshot().errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ANNOUNCE rtpmap=96 opus/48000/2 fmtp=96 352 0 16 40 10 14 2 255 0 0 44100"),
            std::string::npos);

  // With no fmtp line the report says so in its place. The newest error is the last one, as the
  // first ANNOUNCE has already left one.
  dispatch(request("ANNOUNCE", "v=0\r\nc=IN IP4 1.2.3.4\r\na=rtpmap:96 AppleLossless\r\n"));
  EXPECT_NE(sinks_->snapshot().errors.back().find("fmtp=<missing>"), std::string::npos);
}

TEST_F(Ap1HandlersTest, RemoteControlNeedsBothHeadersAndAUsableToken) {
  dispatch(request("ANNOUNCE", kAlacSdp));
  // A DACP-ID without an Active-Remote starts no browse.
  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: abcd\r\n"));
  EXPECT_EQ(browses_, 0);

  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: ABCD\r\nActive-Remote: 1986535575\r\n"));
  // The remote control arrives after the SETUP reply, so the test waits for it before it counts
  // the browses.
  ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return !r.remote_controls.empty(); }));
  EXPECT_EQ(browses_, 1);
  const auto remotes = sinks_->snapshot().remote_controls;
  ASSERT_EQ(remotes.size(), 1u);
  const auto* client = dynamic_cast<const dacp::DacpClient*>(remotes[0].get());
  ASSERT_NE(client, nullptr);
  // The address is the session's own peer, and the port is the one the fake browser found.
  EXPECT_EQ(*client->peer_addr(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5555));
  EXPECT_EQ(client->active_remote(), "1986535575");

  // A token with a space in it is not usable, so this SETUP must not start a second browse.
  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: ABCD\r\nActive-Remote: 1 2\r\n"));
  // Every browse started has ended once the connection's end has awaited it.
  session_.streams.stop();
  ASSERT_TRUE(session_.streams.wait_for(std::chrono::seconds(10)));
  // Checked after the wait, so a second browse or remote control that came late would still be
  // seen.
  EXPECT_EQ(browses_, 1);
  EXPECT_EQ(sinks_->snapshot().remote_controls.size(), 1u);
}

// A browse that finds the service only once the test opens its gate, or never: until then
// it waits out every time-out it is given.
class GatedBrowser final : public net::MdnsBrowser {
 public:
  // Shared by the test and the browser, so it stays valid whichever of the two goes first.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void open() {
      // The flag changes under the mutex that the waiting side holds while it tests it, so the
      // opening cannot slip in between its test and its wait.
      std::lock_guard lock(mutex);
      opened = true;
      opened_cv.notify_all();
    }
  };
  GatedBrowser(std::shared_ptr<Gate> gate, net::ResolvedService service)
      : gate_(std::move(gate)), service_(std::move(service)) {}
  // Gives the service once, when the gate is open, and nothing at each later call, after waiting
  // the time-out.
  std::optional<net::ResolvedService> next_resolved(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(gate_->mutex);
    // The wait tests the flag itself, so a gate opened before the call answers at once and a stray
    // wake-up is not taken for an answer.
    if (answered_ || !gate_->opened_cv.wait_for(lock, timeout, [this] { return gate_->opened; })) {
      if (answered_) std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    answered_ = true;
    return service_;
  }

 private:
  std::shared_ptr<Gate> gate_;
  net::ResolvedService service_;
  bool answered_ = false;
};

// The SETUP answer never waits for the browse: it has gone out while the browse still waits,
// and the remote control reaches the application when the browse has an answer, or with port
// 3689 when it has none.
TEST_F(Ap1HandlersTest, SetupIsAnsweredWhileTheRemoteControlIsLookedFor) {
  // The first pass leaves the gate shut until the browse gives up, the second opens it.
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers);
    // The second pass needs an empty sink, or its wait would be met by the remote control of the
    // first.
    sinks_ = testing::RecordingSinks::create();
    shared_->event_sink = sinks_;
    auto gate = std::make_shared<GatedBrowser::Gate>();
    shared_->dacp_browser = [gate](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
      return std::make_unique<GatedBrowser>(gate, net::ResolvedService{"iTunes_Ctrl_ABCD._dacp._tcp.local.", 5555});
    };
    dispatch(request("ANNOUNCE", kAlacSdp));
    const auto before = std::chrono::steady_clock::now();
    dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: ABCD\r\nActive-Remote: 77\r\n"));
    // Far less than the browse's 2 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(last_.status, 200);
    EXPECT_EQ(header("Session"), "1");
    // The browse cannot have ended: its gate is shut and its time-out is 2 s away.
    EXPECT_TRUE(sinks_->snapshot().remote_controls.empty());
    if (answers) gate->open();

    // With the gate shut this lasts until the browse has run out of time.
    ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return !r.remote_controls.empty(); }));
    const auto remotes = sinks_->snapshot().remote_controls;
    ASSERT_EQ(remotes.size(), 1u);
    const auto* client = dynamic_cast<const dacp::DacpClient*>(remotes[0].get());
    ASSERT_NE(client, nullptr);
    // The port tells the two passes apart: 5555 can come only from the browse, and the default is
    // used when it found nothing.
    EXPECT_EQ(*client->peer_addr(),
              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), answers ? 5555 : dacp::kDefaultDacpPort));
  }
}

// The browse ends with the connection, long before its own time-out, and hands nothing on.
TEST_F(Ap1HandlersTest, TheBrowseEndsWithTheConnection) {
  shared_->dacp_browser = [](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
    // Nothing else holds this gate, so it is never opened and the browse cannot find the service.
    return std::make_unique<GatedBrowser>(std::make_shared<GatedBrowser::Gate>(), net::ResolvedService{});
  };
  dispatch(request("ANNOUNCE", kAlacSdp));
  dispatch(request("SETUP", "", "Transport: RTP/AVP/UDP\r\nDACP-ID: ABCD\r\nActive-Remote: 77\r\n"));
  session_.streams.stop();
  // The browse's own time-out is 2 s; a connection's end does not wait for it.
  EXPECT_TRUE(session_.streams.wait_for(std::chrono::seconds(1)));
  // A browse that was stopped does not even hand on a client with the default port, unlike one
  // that ran out of time.
  EXPECT_TRUE(sinks_->snapshot().remote_controls.empty());
}

TEST_F(Ap1HandlersTest, GetParameterAnswersOnlyVolumeQueries) {
  // The content type has to match exactly, so one with a charset gets no volume. The body is
  // matched more loosely, since volumes is answered as well.
  const struct {
    std::string headers;
    std::string body;
    bool answered;
  } cases[] = {
      {"Content-Type: text/parameters\r\n", "volume\r\n", true},
      {"Content-Type: text/parameters\r\n", "volumes\r\n", true},
      {"Content-Type: text/parameters; charset=utf-8\r\n", "volume\r\n", false},
      {"Content-Type: text/parameters\r\n", "progress\r\n", false},
      {"", "volume\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string reply = dispatch(request("GET_PARAMETER", c.body, c.headers));
    // Compares the match with the expectation, so a row that must not be answered fails if the
    // volume appears. The length of 18 is 16 characters and a line end.
    EXPECT_EQ(reply.ends_with("Content-Type: text/parameters\r\nContent-Length: 18\r\n\r\nvolume: 0.000000\r\n"),
              c.answered)
        << c.headers << c.body;
  }
}

TEST_F(Ap1HandlersTest, SetParameterReportsWhatTheSenderSends) {
  // Most of these are dropped without a report: volumes that are no finite float, a body with two
  // parameters, progress without exactly three parts, and an image that is not JPEG.
  const std::pair<std::string, std::string> cases[] = {
      {"text/parameters", "volume: -20.5\r\n"},
      {"text/parameters", "volume: abc\r\n"},
      {"text/parameters", "volume: inf\r\n"},
      {"text/parameters", "volume: nan\r\n"},
      {"text/parameters", "volume: 1e40\r\n"},
      {"text/parameters", "volume: +0\r\n"},
      {"text/parameters", "volume: -20.5\r\nprogress: 1/2/3\r\n"},
      {"text/parameters", "progress: 1/2/3\r\n"},
      {"text/parameters", "progress: 1/x/3\r\n"},
      {"text/parameters", "progress: 1/2\r\n"},
      {"text/parameters", "progress: 1/2/3/4\r\n"},
      {"image/jpeg", "\xff\xd8\xff"},
      {"image/gif", "GIF8"},
      {"application/x-dmap-tagged", std::string("mlit\0\0\0\x0b"
                                                "minm\0\0\0\x03"
                                                "abc",
                                                19)},
  };
  for (const auto& [type, body] : cases) dispatch(request("SET_PARAMETER", body, "Content-Type: " + type + "\r\n"));
  const auto r = sinks_->snapshot();
  // The two volumes come from the first row and from +0. 1e40 is a number but lies beyond the
  // range of a float.
  EXPECT_EQ(r.volumes, (std::vector<float>{-20.5f, 0.0f}));
  // A part that cannot be read becomes 0, so 1/x/3 arrives as 1, 0, 3, whereas a wrong number of
  // parts drops the whole line.
  EXPECT_EQ(r.progress, (std::vector<std::array<std::uint32_t, 3>>{{1, 2, 3}, {1, 0, 3}}));
  ASSERT_EQ(r.artwork.size(), 1u);
  // Three bytes is the length of the JPEG body, while the GIF one has four, so the size shows
  // which of them came through.
  EXPECT_EQ(r.artwork[0].size(), 3u);
  ASSERT_EQ(r.metadata.size(), 1u);
  EXPECT_EQ(r.metadata[0].title, "abc");
}

}  // namespace
}  // namespace ferrowind::raop

#include "raop/stream_setup.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <cmath>
#include <sstream>

#include "raop/server.hpp"
#include "stream/active_stream.hpp"
#include "stream/buffered_audio.hpp"
#include "support/control_session.hpp"
#include "support/loopback.hpp"
#include "support/media_tools.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

namespace plist = proto::plist;
using Bytes = std::vector<std::uint8_t>;

// Keys come in the dictionary's own iteration order, and the tests compare that order too: "type"
// before "streamID" is not alphabetical. A value that is no dictionary gives an empty list, so the
// comparison fails instead of crashing.
std::vector<std::string> keys(const plist::Value& value) {
  std::vector<std::string> out;
  if (const auto* dict = value.as_dictionary())
    for (const auto& [key, v] : *dict) out.push_back(key);
  return out;
}

// A newline at the end of the text adds no empty last entry, so output of four lines counts as
// four whether or not the last one is terminated.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StreamConnectionId, AnySignedOrUnsigned64BitIntegerIsUsedAsItsPattern) {
  // Negative numbers keep their two's complement bits: -9 becomes 2^64 - 9. Text and
  // floating-point values give 0 even when they read as 42, and 0 is also the result for a missing
  // key, so the return value alone does not tell these apart.
  const std::pair<plist::Value, std::uint64_t> cases[] = {
      {plist::Value(std::int64_t{-1}), ~std::uint64_t{0}},
      {plist::Value(std::uint64_t{1} << 63), std::uint64_t{1} << 63},
      {plist::Value(~std::uint64_t{0} - 1), ~std::uint64_t{0} - 1},
      {plist::Value(std::uint64_t{42}), 42},
      {plist::Value(std::int64_t{-9}), static_cast<std::uint64_t>(-9)},
      {plist::Value("42"), 0},
      {plist::Value(42.0), 0},
  };
  for (const auto& [value, expected] : cases) {
    // Here the value still has the signedness it was built with; the second check below sees what
    // the binary reader makes of it.
    EXPECT_EQ(read_stream_connection_id(plist::Dictionary{{"streamConnectionID", value}}), expected);
    // Through the reader, which keeps every non-negative integer as unsigned.
    const auto bytes = plist::write_binary(plist::Dictionary{{"streamConnectionID", value}});
    ASSERT_TRUE(bytes);
    const auto read = plist::read_binary(*bytes);
    ASSERT_TRUE(read && read->as_dictionary());
    EXPECT_EQ(read_stream_connection_id(*read->as_dictionary()), expected);
  }
  EXPECT_EQ(read_stream_connection_id(plist::Dictionary{}), 0u);
}

class StreamSetupTest : public test::ControlSessionTest {
 protected:
  void SetUp() override {
    auto config = default_server_config();
    // The playback tests send 44100 Hz audio and compare floats for equality, which a rate
    // conversion on the way to the sink would break.
    config.output_sample_rate = 44100;
    ASSERT_TRUE(make_server(std::move(config)));
    session_ = make_session("127.0.0.1");
  }

  // The answer of one stream, or none when the SETUP failed.
  std::optional<plist::Dictionary> setup_one(RtspSession& session, plist::Dictionary stream) {
    // The error status is lost in the optional, so tests that care which status was given call
    // handle_stream_setup themselves.
    auto answer = handle_stream_setup(session, plist::Array{plist::Value(std::move(stream))});
    if (!answer) return std::nullopt;
    const auto* streams = answer->find("streams");
    EXPECT_TRUE(streams && streams->as_array() && streams->as_array()->size() == 1);
    return *streams->as_array()->front().as_dictionary();
  }
};

TEST_F(StreamSetupTest, ArrayElementsTypesAndAnswers) {
  // A request without entries is no error: it succeeds with an empty "streams" array.
  EXPECT_EQ(plist::Value(*handle_stream_setup(session_, {})),
            plist::Value(plist::Dictionary{{"streams", plist::Array{}}}));

  log::ScopedCapture capture(log::Level::Info);
  // An unknown type does not fail the request. Its entry is answered with the type alone, and the
  // extra key "x" is not echoed.
  const auto unknown = handle_stream_setup(session_, plist::Array{plist::Dictionary{{"type", 120u}, {"x", 1u}}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(plist::Value(*unknown),
            plist::Value(plist::Dictionary{{"streams", plist::Array{plist::Dictionary{{"type", 120u}}}}}));
  const auto warned = capture.sink().find("Unknown AP2 stream type");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, "120");
  const auto logged = capture.sink().find("Stream SETUP");
  ASSERT_EQ(logged.size(), 1u);
  // The second field lists the keys of the requested stream, not their values.
  EXPECT_EQ(logged[0].fields[1].value, "[type, x]");

  // Each bad element follows an entry that would be accepted alone, and the request still fails as
  // a whole. The four are a number in place of a dictionary, a type given as text, a negative type
  // and a missing type.
  for (const plist::Value& element :
       {plist::Value(5u), plist::Value(plist::Dictionary{{"type", "96"}}),
        plist::Value(plist::Dictionary{{"type", -96}}), plist::Value(plist::Dictionary{})}) {
    EXPECT_FALSE(handle_stream_setup(session_, plist::Array{plist::Dictionary{{"type", 120u}}, element}));
  }

  // Remote-control data: a data port only with a numeric seed; the port takes one client and
  // closes it at once.
  const auto no_seed = setup_one(session_, {{"type", 130u}, {"seed", "7"}});
  // A seed of the wrong type is no failure: the text "7" still earns a "streamID", just no
  // "dataPort".
  ASSERT_TRUE(no_seed);
  EXPECT_EQ(keys(*no_seed), (std::vector<std::string>{"type", "streamID"}));
  const auto seeded = setup_one(session_, {{"type", 130u}, {"seed", 7u}});
  ASSERT_TRUE(seeded);
  EXPECT_EQ(keys(*seeded), (std::vector<std::string>{"type", "streamID", "dataPort"}));
  EXPECT_EQ(*seeded->find("streamID"), plist::Value(1u));
  const auto port = static_cast<std::uint16_t>(*seeded->find("dataPort")->as_unsigned());
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->wait_closed());
  EXPECT_EQ(capture.sink().find("RC data channel client connected").size(), 1u);
}

TEST_F(StreamSetupTest, RealtimeRatesAreBounded) {
  struct Case {
    // Keys added to a bare type-96 entry, so that each case names just what it tests.
    plist::Dictionary extra;
    const char* refusal;  // the WARN of the bound, or nullptr
  };
  // Both ranges include their ends: rates from 8000 to 384000 and frame counts from 1 to 4096. The
  // pair 8000 and 16384 has a valid rate, so only the frame count can refuse it; the case with
  // "shk" shows that the bound also holds with a stream key; and the 64-bit maximum must not be
  // narrowed into range. A negative rate and a textual frame count are not treated as out of
  // range, although a plain 0 is.
  const Case cases[] = {
      {{{"sr", 7999u}}, "Stream SETUP: sample rate out of range; stream refused"},
      {{{"sr", 384001u}}, "Stream SETUP: sample rate out of range; stream refused"},
      {{{"sr", 0u}}, "Stream SETUP: sample rate out of range; stream refused"},
      {{{"spf", 0u}}, "Stream SETUP: samples per frame out of range; stream refused"},
      {{{"spf", 4097u}}, "Stream SETUP: samples per frame out of range; stream refused"},
      {{{"sr", 8000u}, {"spf", 16384u}}, "Stream SETUP: samples per frame out of range; stream refused"},
      {{{"shk", plist::Data(32, 1)}, {"spf", 4097u}}, "Stream SETUP: samples per frame out of range; stream refused"},
      {{{"spf", ~std::uint64_t{0}}}, "Stream SETUP: samples per frame out of range; stream refused"},
      {{{"sr", 8000u}, {"spf", 1u}}, nullptr},
      {{{"sr", 384000u}, {"spf", 4096u}}, nullptr},
      {{{"sr", -44100}, {"spf", "352"}}, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps its warning count apart from the earlier cases, several of
    // which expect the same message.
    log::ScopedCapture capture(log::Level::Warn);
    plist::Dictionary stream{{"type", 96u}};
    for (const auto& [key, value] : c.extra) stream.insert(key, value);
    const auto answer = setup_one(session_, stream);
    if (c.refusal) {
      EXPECT_FALSE(answer);
      EXPECT_EQ(capture.sink().find(c.refusal).size(), 1u) << c.refusal;
    } else {
      // For accepted numbers only the absence of the two range warnings is checked, not that the
      // SETUP succeeded.
      EXPECT_TRUE(capture.sink().find("Stream SETUP: sample rate out of range; stream refused").empty());
      EXPECT_TRUE(capture.sink().find("Stream SETUP: samples per frame out of range; stream refused").empty());
    }
  }
}

// A type-96 stream without a stream key is an AirPlay 1 RTP stream: ALAC from ffmpeg, sent in
// clear without a media key and encrypted with it when the session has one.
TEST_F(StreamSetupTest, RealtimeWithoutStreamKeyPlaysInClearOrUnderTheMediaKey) {
  // The encoder's own frame length, which it does not let the command line change.
  constexpr unsigned kFrames = 4096;
  constexpr unsigned kPackets = 4;
  test::ScratchDir dir;
  Bytes pcm;
  std::vector<float> expected;
  // Makes 4096 * 4 = 16384 stereo frames, or 32768 interleaved samples. The two channels carry
  // different tones, so swapped or mixed channels would not match.
  for (unsigned i = 0; i < kFrames * kPackets; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto s = static_cast<std::int16_t>(std::lround(9000 * std::sin(i * (ch ? 0.05 : 0.031))));
      // Low byte first, as the "s16le" input format below demands: a sample of -2 is written as
      // 0xFE 0xFF.
      pcm.push_back(static_cast<std::uint8_t>(s));
      pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      // ALAC is lossless and dividing a 16-bit sample by 32768 is exact in a float (8192 becomes
      // 0.25), so the played samples can be compared for equality without a tolerance.
      expected.push_back(static_cast<float>(s) / 32768.0f);
    }
  }
  ASSERT_TRUE(test::write_file(dir / "in.raw", pcm));
  // Raw PCM has no header, so sample format, rate and channel count have to be given before the
  // input file.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", (dir / "in.raw").string(), "-c:a",
                                "alac", "-f", "caf", (dir / "out.caf").string()}));
  const auto file = test::read_file(dir / "out.caf");
  ASSERT_TRUE(file);
  const auto caf = test::parse_caf_alac(*file);
  ASSERT_TRUE(caf);
  // More packets than needed are fine: only the first four are sent.
  ASSERT_GE(caf->packets.size(), kPackets);

  const Bytes key = util::random_vector(16);
  const Bytes iv = util::random_vector(16);
  // The peer takes the mode, the key, the IV and then the packets, all bytes in hex, and must
  // print one line of hex per packet in the same order, since sealed[n] is later sent in place of
  // packet n.
  std::vector<std::string> args{"cbc", util::hex_encode(key), util::hex_encode(iv)};
  for (unsigned n = 0; n < kPackets; ++n) args.push_back(util::hex_encode(caf->packets[n]));
  const auto sealed_text = test::run_python_peer("stream_setup_peer.py", args);
  ASSERT_TRUE(sealed_text);
  const auto sealed = lines(*sealed_text);
  ASSERT_EQ(sealed.size(), kPackets);

  // The same four packets go out twice, first in clear and then encrypted, and must give the same
  // sound. Each pass has its own session, so the clear pass runs without a media key.
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    session_ = make_session("127.0.0.1");
    if (with_key) {
      // The session's media key sits in the fields named for video, but the keyless audio stream
      // decrypts with it as well.
      session_.video_key = util::SecretBytes(key);
      session_.video_iv = util::SecretBytes(iv);
    }
    // The sinks keep recording across both passes, so this pass's sound starts at the size reached
    // so far.
    const std::size_t before = sinks_->snapshot().pcm.size();
    const auto answer = setup_one(session_, {{"type", 96u}, {"ct", 2u}, {"spf", kFrames}, {"sr", 44100u}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(keys(*answer), (std::vector<std::string>{"type", "dataPort", "controlPort"}));
    ASSERT_TRUE(session_.streams.audio_stream);
    const auto data_port = static_cast<std::uint16_t>(*answer->find("dataPort")->as_unsigned());

    asio::io_context io;
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (unsigned n = 0; n < kPackets; ++n) {
      // RTP timestamps count frames, not bytes or samples: packet 2 starts at 2 * 4096 = 8192,
      // which goes into the header high byte first as 00 00 20 00.
      const std::uint32_t ts = n * kFrames;
      // A 12-byte RTP header: version 2, payload type 96, a 16-bit sequence number, the timestamp
      // and a source identifier of 1. It stays in clear in both passes; only the payload after it
      // is encrypted.
      Bytes datagram{0x80,
                     0x60,
                     0,
                     static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>(ts >> 24),
                     static_cast<std::uint8_t>(ts >> 16),
                     static_cast<std::uint8_t>(ts >> 8),
                     static_cast<std::uint8_t>(ts),
                     0,
                     0,
                     0,
                     1};
      const Bytes payload = with_key ? *util::hex_decode(sealed[n]) : caf->packets[n];
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      sender.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), data_port));
    }
    // Playback runs apart from this thread, so the test waits until at least the expected number
    // of samples has arrived. Anything recorded beyond that is left out of the comparison below.
    ASSERT_TRUE(
        sinks_->wait_for([&](const testing::Recording& r) { return r.pcm.size() >= before + expected.size(); }));
    const auto played = sinks_->snapshot().pcm;
    EXPECT_EQ(std::vector<float>(played.begin() + static_cast<std::ptrdiff_t>(before),
                                 played.begin() + static_cast<std::ptrdiff_t>(before + expected.size())),
              expected);
    session_.streams.audio_stream.reset();
  }

  // A compression type the receiver does not know fails the SETUP, with its value in the WARN.
  ASSERT_TRUE(setup_one(session_, {{"type", 96u}}));
  {
    log::ScopedCapture capture(log::Level::Warn);
    EXPECT_FALSE(setup_one(session_, {{"type", 96u}, {"ct", 3u}}));
    const auto warned = capture.sink().find(
        "Stream SETUP: compression type and audioFormat not supported; stream refused");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields[0].value, "3");
  }
  // The refusal of compression type 3 left the earlier stream in place. The failure below differs:
  // its compression type is known, and the old stream is already gone when making the new one
  // fails.
  EXPECT_TRUE(session_.streams.audio_stream);
  // A format it cannot make ends the previous stream.
  EXPECT_FALSE(setup_one(session_, {{"type", 96u}, {"ct", 4u}, {"spf", 4000u}}));
  EXPECT_FALSE(session_.streams.audio_stream);
}

// Compression type 1 without a stream key is AirPlay 1's L16: big-endian samples, played as
// they were sent, at the rate and channels of "audioFormat".
TEST_F(StreamSetupTest, RealtimePcmWithoutStreamKeyPlaysAsL16) {
  constexpr unsigned kFrames = 352;
  // This format value means one channel at 44100 Hz, so every frame below is a single sample, and
  // the request needs no "sr".
  const auto answer = setup_one(session_, {{"type", 96u}, {"ct", 1u}, {"audioFormat", 0x400u}, {"spf", kFrames}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(keys(*answer), (std::vector<std::string>{"type", "dataPort", "controlPort"}));
  const auto data_port = static_cast<std::uint16_t>(*answer->find("dataPort")->as_unsigned());
  asio::io_context io;
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<float> expected;
  for (unsigned n = 0; n < 3; ++n) {
    // The timestamp stays 0 in all three packets, so only the sequence number in the fourth byte
    // tells their order.
    Bytes datagram{0x80, 0x60, 0, static_cast<std::uint8_t>(n), 0, 0, 0, 0, 0, 0, 0, 1};
    for (unsigned i = 0; i < kFrames; ++i) {
      // The phase runs on across packets, with packet 1 starting at sample 352, so a lost or
      // misplaced packet changes the recorded wave.
      const auto s = static_cast<std::int16_t>(std::lround(12000 * std::sin((n * kFrames + i) * 0.02)));
      // High byte first, the reverse of the ffmpeg input in the test above: 0x1234 is sent as 12
      // 34.
      datagram.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      datagram.push_back(static_cast<std::uint8_t>(s));
      expected.push_back(static_cast<float>(s) / 32768.0f);
    }
    sender.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), data_port));
  }
  ASSERT_TRUE(sinks_->wait_for([&](const testing::Recording& r) { return r.pcm.size() >= expected.size(); }));
  const auto rec = sinks_->snapshot();
  // The sink is told 32 bits because it receives floats, although the samples travelled as 16
  // bits.
  EXPECT_EQ(rec.audio_formats.back(), (AudioFormat{AudioCodec::Pcm, 32, 1, 44100}));
  EXPECT_EQ(std::vector<float>(rec.pcm.begin(), rec.pcm.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

// A keyless stream is the connection's: one that a later SETUP replaces, and the last one, are
// stopped and awaited by the connection's end, which then has closed their sockets.
TEST_F(StreamSetupTest, KeylessRealtimeStreamsEndWithTheirConnection) {
  // Holds four ports in the end, a data and a control port for both the replaced stream and the
  // last one.
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 2; ++i) {
    const auto answer = setup_one(session_, {{"type", 96u}, {"ct", 2u}});
    ASSERT_TRUE(answer);
    ports.push_back(static_cast<std::uint16_t>(*answer->find("dataPort")->as_unsigned()));
    ports.push_back(static_cast<std::uint16_t>(*answer->find("controlPort")->as_unsigned()));
  }
  // What the connection does when it ends.
  session_.streams.stop();
  // stop() only asks the streams to end. The ports may be probed once the wait has succeeded, as a
  // stream still winding down could hold its sockets.
  ASSERT_TRUE(session_.streams.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(session_.streams.running(), 0u);
  // Binding a UDP port that another socket still holds fails with an error, so a successful bind
  // shows that the stream's socket was closed.
  for (const auto port : ports) {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << "port " << port << " is still held";
  }
}

// One SETUP takes one entry of each type and at most a few in all, whatever it asks for; the
// rest are refused with one WARN, and the connection's sockets stay few.
TEST_F(StreamSetupTest, AThousandEntriesOpenAFewSockets) {
  plist::Array streams;
  for (int i = 0; i < 1000; ++i) {
    // The first five entries all differ in type. Type 122 is therefore no repeat when it first
    // comes up, and its refusal shows the limit on the total.
    const std::uint64_t types[] = {130, 96, 120, 121, 122};
    plist::Dictionary stream{{"type", types[i % 5]}, {"seed", 1u}};
    streams.emplace_back(std::move(stream));
  }
  log::ScopedCapture capture(log::Level::Warn);
  const auto answer = handle_stream_setup(session_, streams);
  ASSERT_TRUE(answer);
  std::vector<std::uint64_t> answered;
  for (const auto& a : *answer->find("streams")->as_array())
    answered.push_back(*a.as_dictionary()->find("type")->as_unsigned());
  // Four entries get through and the request as a whole succeeds, which leaves 1000 - 4 = 996 for
  // the single refusal warning.
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{130, 96, 120, 121}));
  const auto refused = capture.sink().find("Stream SETUP: repeated or surplus stream entries refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].fields[0].value, "996");
  // Only the accepted unknown types, 120 and 121, are warned about; the refused entries get no
  // line of their own, so a huge request cannot flood the log.
  EXPECT_EQ(capture.sink().find("Unknown AP2 stream type").size(), 2u);
}

// The connection's listeners are bounded, and one that closes (its client came) gives its
// place back.
TEST_F(StreamSetupTest, AListenerThatClosesGivesItsPlaceBack) {
  std::vector<std::uint16_t> ports;
  // No client connects to these ports yet, so each listener stays open and keeps its place until
  // the limit is reached.
  for (std::size_t i = 0; i < stream::ListenerClaims::kMaxListeners; ++i) {
    const auto answer = setup_one(session_, {{"type", 130u}, {"seed", 1u}});
    ASSERT_TRUE(answer) << i;
    ports.push_back(static_cast<std::uint16_t>(*answer->find("dataPort")->as_unsigned()));
  }
  {
    log::ScopedCapture capture(log::Level::Warn);
    EXPECT_FALSE(setup_one(session_, {{"type", 130u}, {"seed", 1u}}));
    EXPECT_EQ(capture.sink()
                  .find("Stream SETUP: RC data channel refused; the connection holds too many listening sockets")
                  .size(),
              1u);
  }
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), ports[0]});
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->wait_closed());
  // The place is given back on the server's side, possibly a moment after the client sees its
  // connection close, hence the polling before the next SETUP.
  ASSERT_TRUE(test::eventually([&] { return session_.listeners.held() < stream::ListenerClaims::kMaxListeners; }));
  EXPECT_TRUE(setup_one(session_, {{"type", 130u}, {"seed", 1u}}));
}

// A connection runs one mirroring stream: a second entry of one request, and a second request
// while the first stream runs, are refused.
TEST_F(StreamSetupTest, OneMirroringStreamPerConnection) {
  // Replaces the fixture's server with one that has a video sink factory, so that the number of
  // sinks made can be counted. The session is made again to belong to the new server.
  ASSERT_TRUE(make_server(set_video_sink_factory(default_server_config(), sinks_)));
  session_ = make_session("127.0.0.1");
  // Without a media key the mirroring SETUP would be declined for that reason, before the rule
  // under test could show.
  session_.video_key = util::SecretBytes(util::random_vector(16));
  log::ScopedCapture capture(log::Level::Warn);
  const auto answer = handle_stream_setup(session_,
                                          plist::Array{plist::Dictionary{{"type", 110u}, {"streamConnectionID", 1u}},
                                                       plist::Dictionary{{"type", 110u}, {"streamConnectionID", 2u}}});
  ASSERT_TRUE(answer);
  // A surplus entry inside one request is merely dropped and the request succeeds, whereas the
  // later request, whose only entry is refused, fails with Busy.
  EXPECT_EQ(answer->find("streams")->as_array()->size(), 1u);
  EXPECT_EQ(capture.sink().find("Stream SETUP: repeated or surplus stream entries refused").size(), 1u);
  const auto third = handle_stream_setup(session_,
                                         plist::Array{plist::Dictionary{{"type", 110u}, {"streamConnectionID", 3u}}});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), SetupStatus::Busy);
  EXPECT_EQ(
      capture.sink().find("Stream SETUP: a mirroring stream already runs on this connection; stream refused").size(),
      1u);
  EXPECT_EQ(sinks_->snapshot().video_sinks_made, 1u);
}

// An ALAC stream whose "audioFormat" is none of the four ALAC bits plays at the SETUP's rate, 16
// bits, stereo, and says so after the stream's own line; one of the four plays as it says,
// without a word. A stream without a key reads no "audioFormat", so it has nothing to say.
TEST_F(StreamSetupTest, RealtimeAlacFallsBackToTheSetupRateWithAWarning) {
  const plist::Data shk(32, 9);
  // 0x48000 has two bits set and so equals no single format, and 0 has none. 0x200000 is known and
  // wins over the request: it gives 48000 Hz and 24 bits although "sr" says 44100.
  const struct {
    std::uint64_t audio_format;
    codec::AlacFormat picked;
    bool warned;
  } cases[] = {{0x48000, {44100, 16, 2}, true}, {0, {44100, 16, 2}, true}, {0x200000, {48000, 24, 2}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio_format);
    // Info rather than Warn, because the line that reports the started stream is needed too.
    log::ScopedCapture capture(log::Level::Info);
    const auto answer = setup_one(
        session_,
        {{"type", 96u}, {"shk", shk}, {"ct", 2u}, {"audioFormat", c.audio_format}, {"sr", 44100u}, {"spf", 352u}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("dataPort"));
    const auto started = capture.sink().find("AP2 realtime ALAC (ChaCha20)");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields[4].name, "alac_format");
    EXPECT_EQ(started[0].fields[4].value, codec::to_string(c.picked));
    const auto warned = capture.sink().find(
        "Unknown AP2 realtime ALAC audioFormat; falling back to SETUP sr and 16-bit stereo");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      // The format is logged in decimal, so 0x48000 appears as 294912.
      EXPECT_EQ(warned[0].fields[0].value, std::to_string(c.audio_format));
      EXPECT_EQ(warned[0].fields[1].value, "44100");
      // Gathers just these two messages in the order they were logged, so unrelated events in
      // between do not matter.
      std::vector<std::string> order;
      for (const auto& event : capture.sink().events())
        if (event.message == started[0].message || event.message == warned[0].message) order.push_back(event.message);
      EXPECT_EQ(order, (std::vector<std::string>{started[0].message, warned[0].message}));
    }
  }
  log::ScopedCapture capture(log::Level::Info);
  const auto keyless = setup_one(session_,
                                 {{"type", 96u}, {"ct", 2u}, {"audioFormat", 0x48000u}, {"sr", 44100u}, {"spf", 352u}});
  ASSERT_TRUE(keyless);
  EXPECT_TRUE(keyless->contains("dataPort"));
  EXPECT_TRUE(
      capture.sink().find("Unknown AP2 realtime ALAC audioFormat; falling back to SETUP sr and 16-bit stereo").empty());
}

TEST_F(StreamSetupTest, ARefusedEntryAnswersItsStatus) {
  const plist::Data shk(32, 9);
  // Well-formed requests that cannot be played are Unsupported, and so is a rate below the lower
  // bound such as 188. A key of the wrong length or a missing type is a BadRequest. Format 0x800
  // with compression type 2 is refused, unlike 0x48000 in the test above, which falls back with a
  // warning.
  const struct {
    plist::Dictionary stream;
    SetupStatus status;
  } cases[] = {
      {{{"type", 96u}, {"shk", shk}, {"ct", 5u}, {"sr", 44100u}, {"spf", 352u}}, SetupStatus::Unsupported},
      {{{"type", 96u}, {"shk", shk}, {"ct", 2u}, {"audioFormat", 0x800u}, {"sr", 44100u}, {"spf", 352u}},
       SetupStatus::Unsupported},
      {{{"type", 96u}, {"shk", shk}, {"ct", 1u}, {"sr", 188u}, {"spf", 352u}}, SetupStatus::Unsupported},
      {{{"type", 103u}, {"shk", plist::Data(5, 1)}, {"audioFormat", 0x1000000u}, {"spf", 352u}},
       SetupStatus::BadRequest},
      {{{"streamConnectionID", 1u}}, SetupStatus::BadRequest},
  };
  for (const auto& c : cases) {
    const auto answer = handle_stream_setup(session_, plist::Array{plist::Value(c.stream)});
    ASSERT_FALSE(answer);
    // On a failure the number of keys hints at the entry concerned: 6 is the second case, 1 the
    // last.
    EXPECT_EQ(answer.error(), c.status) << keys(plist::Value(c.stream)).size();
  }
  EXPECT_EQ(setup_status_reason(SetupStatus::Unsupported), "Unsupported Media Type");
}

TEST_F(StreamSetupTest, AudioStreamsTakeTheReceiversOneSlot) {
  const plist::Data shk(32, 9);
  const auto buffered = setup_one(session_, {{"type", 103u}, {"shk", shk}, {"audioFormat", 0x1000000u}, {"spf", 352u}});
  ASSERT_TRUE(buffered);
  EXPECT_EQ(keys(*buffered), (std::vector<std::string>{"type", "dataPort", "audioBufferSize"}));
  EXPECT_EQ(*buffered->find("audioBufferSize"), plist::Value(0x100000u));
  ASSERT_TRUE(session_.streams.buffered_audio);
  // Keeps hold of the first stream's store, so that its closing can still be observed after the
  // stream has been replaced.
  const auto first_store = session_.streams.buffered_audio->store();
  EXPECT_TRUE(shared_->active_stream.holds_stream());

  // A realtime stream of another connection replaces it; the first one stops.
  RtspSession other = make_session("127.0.0.1");
  const auto realtime = setup_one(other, {{"type", 96u}, {"shk", shk}, {"audioFormat", 0x40000u}});
  ASSERT_TRUE(realtime);
  EXPECT_EQ(keys(*realtime), (std::vector<std::string>{"type", "dataPort", "controlPort"}));
  EXPECT_NE(*realtime->find("dataPort"), *realtime->find("controlPort"));
  const auto stopped = [&] {
    // The replaced stream closes on its own time, so this polls for up to 500 * 10 ms, or 5
    // seconds.
    for (int i = 0; i < 500 && !first_store->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return first_store->closed();
  };
  EXPECT_TRUE(stopped());
  // The slot is never left empty by the swap: it now holds the realtime stream.
  EXPECT_TRUE(shared_->active_stream.holds_stream());
  other.streams.stop();
}

// The session's one owner ends what its connection started, the keyless stream and the wait
// for a remote-control client among it, while the buffered stream plays on in the server's
// slot until the server's streams are stopped.
TEST_F(StreamSetupTest, TheSessionEndsWhatItStartedAndTheSlotKeepsTheBufferedStream) {
  ASSERT_TRUE(setup_one(session_, {{"type", 103u}, {"shk", plist::Data(32, 9)}}));
  ASSERT_TRUE(setup_one(session_, {{"type", 96u}, {"ct", 2u}}));
  ASSERT_TRUE(setup_one(session_, {{"type", 130u}, {"seed", 7u}}));
  // Both are fetched before stop(), which clears the session's buffered_audio; afterwards the
  // session offers no way to reach them.
  const auto store = session_.streams.buffered_audio->store();
  const auto parts = session_.streams.buffered_audio->parts();
  EXPECT_EQ(session_.streams.running(), 1u) << "the remote-control data channel's wait";

  session_.streams.stop();
  ASSERT_TRUE(session_.streams.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(session_.streams.running(), 0u);
  EXPECT_FALSE(session_.streams.audio_stream);
  EXPECT_FALSE(session_.streams.buffered_audio);
  // The session has let go of the buffered stream, but its store is still open and its two tasks
  // still run, since the server's slot holds it.
  EXPECT_FALSE(store->closed());
  EXPECT_EQ(parts->running(), 2u) << "the receive task and the delivery task";

  // Ending the server's streams is what finally closes the store and brings the two tasks down to
  // none.
  EXPECT_TRUE(stop_server_streams(*shared_, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(store->closed());
  EXPECT_EQ(parts->running(), 0u);
}

TEST_F(StreamSetupTest, BufferedStreamThatCannotStartLeavesNothingBehind) {
  ASSERT_TRUE(make_server(default_server_config(), nullptr));
  session_ = make_session("127.0.0.1");
  log::ScopedCapture capture(log::Level::Info);
  // The port is opened before the start fails, so the failure path has to undo it and leave
  // neither the session nor the slot with a stream.
  EXPECT_FALSE(setup_one(session_, {{"type", 103u}, {"shk", plist::Data(32, 9)}}));
  EXPECT_FALSE(session_.streams.buffered_audio);
  EXPECT_FALSE(shared_->active_stream.holds_stream());
  // A failed SETUP returns no port, so the number is taken from the log to check that nothing
  // listens there any more.
  const auto opened = capture.sink().find("Buffered audio TCP port opened");
  ASSERT_EQ(opened.size(), 1u);
  const auto port = static_cast<std::uint16_t>(std::stoi(opened[0].fields[0].value));
  EXPECT_FALSE(test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port}));
  const auto events = capture.sink().events();
  // Only the start of the message is compared, because the text after the colon depends on the
  // error.
  EXPECT_EQ(std::count_if(
                events.begin(), events.end(),
                [](const log::Event& e) { return e.message.starts_with("Buffered audio stream could not start: "); }),
            1);
}

TEST_F(StreamSetupTest, BufferedAudioNeedsAThirtyTwoByteKey) {
  // The second number is the length reported: 0 for a missing key, 16 for a short one, and 0 again
  // for the text "key", since a value that is not binary data counts as empty rather than as three
  // bytes.
  for (const auto& [shk, len] : std::vector<std::pair<std::optional<plist::Value>, std::size_t>>{
           {std::nullopt, 0}, {plist::Value(plist::Data(16, 1)), 16}, {plist::Value("key"), 0}}) {
    log::ScopedCapture capture(log::Level::Warn);
    plist::Dictionary stream{{"type", 103u}, {"audioFormat", 0x40000u}};
    if (shk) stream.insert("shk", *shk);
    EXPECT_FALSE(setup_one(session_, stream));
    const auto warned = capture.sink().find("Invalid shk length");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields[0].value, std::to_string(len));
    // Errors pile up over the loop, so the last one belongs to the current case.
    const auto errors = sinks_->snapshot().errors;
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "protocol error: invalid RTSP request: buffered (type 103) SETUP: invalid shk length " +
                                 std::to_string(len));
  }
}

TEST_F(StreamSetupTest, MirroringKeyComesFromTheSessionOrTheSameSendersSlot) {
  log::ScopedCapture capture(log::Level::Debug);
  // No key anywhere, without and with a pair-verify secret.
  EXPECT_FALSE(setup_one(session_, {{"type", 110u}, {"streamConnectionID", -1}}));
  EXPECT_EQ(capture.sink().find("Video stream: no encryption keys available").size(), 1u);
  // With a pair-verify secret but still no media key the stream is declined as before, only with a
  // different message. The secret does not stand in for the key.
  session_.pair_verify_secret = util::SecretBytes(util::random_vector(32));
  EXPECT_FALSE(setup_one(session_, {{"type", 110u}}));
  EXPECT_EQ(
      capture.sink().find("Video stream: no media key was supplied for this paired session; stream declined").size(),
      1u);
  auto errors = sinks_->snapshot().errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "crypto error: AES error: video stream key derivation: no encryption keys available");

  // A key another sender (127.0.0.2) left in the slot is not handed out.
  std::array<std::uint8_t, 16> key{};
  key.fill(0x5A);
  shared_->video_key_slot.write(key, asio::ip::make_address("127.0.0.2"));
  EXPECT_FALSE(setup_one(session_, {{"type", 110u}}));
  EXPECT_EQ(capture.sink().find("Video key: the stored media key belongs to another sender; not used").size(), 1u);

  // The same sender's other connection takes it (no sink factory: the port is answered, nothing
  // serves it).
  RtspSession other = make_session("127.0.0.2");
  const auto answer = setup_one(other, {{"type", 110u}, {"streamConnectionID", std::uint64_t{1} << 63}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(keys(*answer), (std::vector<std::string>{"type", "dataPort"}));
  const auto setup_events = capture.sink().find("AP2 video stream setup");
  // The identifier is logged as a signed number, so 2^63 shows up as the lowest 64-bit value
  // although it was sent as unsigned.
  EXPECT_EQ(setup_events.back().fields[1].value, "-9223372036854775808");
  EXPECT_EQ(capture.sink().find("Video key: Stage 3 derivation from aeskey_audio").size(), 1u);

  // The session's own key comes first.
  session_.video_key = util::SecretBytes(util::random_vector(16));
  // The slot's key came from another sender, which made this same session fail above; success now
  // shows that its own key is used.
  EXPECT_TRUE(setup_one(session_, {{"type", 110u}}));
}

TEST_F(StreamSetupTest, MirroringStreamReachesTheVideoSink) {
  ASSERT_TRUE(make_server(set_video_sink_factory(default_server_config(), sinks_)));
  session_ = make_session("127.0.0.1");
  session_.video_key = util::SecretBytes(util::random_vector(16));
  const auto answer = setup_one(session_, {{"type", 110u}, {"streamConnectionID", 3u}});
  ASSERT_TRUE(answer);
  const auto port = static_cast<std::uint16_t>(*answer->find("dataPort")->as_unsigned());
  auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(client);
  // A property-list packet travels in clear.
  Bytes packet(128 + 4, 0);
  packet[0] = 4;
  packet[4] = 5;
  packet[8] = 42;
  std::fill(packet.begin() + 128, packet.end(), 0x77);
  ASSERT_TRUE(client->send(packet));
  // The packet is handled apart from this thread, so front() below may be read only once an event
  // has been recorded.
  ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return !r.video_events.empty(); }));
  const auto event = sinks_->snapshot().video_events.front();
  EXPECT_EQ(event.kind, MirrorPacketKind::plist());
  EXPECT_EQ(event.timestamp, 42u);
  EXPECT_EQ(event.payload, Bytes(4, 0x77));
}

}  // namespace
}  // namespace ferrowind::raop

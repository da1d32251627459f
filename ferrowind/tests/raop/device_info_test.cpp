/*
 * Checks the binary plist in which the receiver describes itself, and an updateInfo command that
 * carries part of the same values. The dictionaries are built directly from DeviceFacts or fetched
 * with GET /info from a server on loopback. Python's plistlib decodes them, so the project's
 * writer is not judged by a reader of its own. The decoded lines are compared, order included,
 * with the list from expected_info, which some tests edit by position before they use it.
 */
#include "raop/device_info.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "raop/server.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "support/seeded_store.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

// RFC 8032, section 7.1, test 1.
const auto kSeed = *util::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const auto kMac = *util::hex_decode("021a2b3c4d5e");

// The body travels to the peer as hex text in an argument. A failed run becomes a one-line list,
// so the comparison fails and prints the marker instead of dereferencing an empty result.
std::vector<std::string> decoded_by_plistlib(std::span<const std::uint8_t> body) {
  auto out = test::run_python_peer("plist_peer.py", {util::hex_encode(body)});
  if (!out) return {"<plistlib failed>"};
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> info_lines(const DeviceFacts& facts) {
  auto body = proto::plist::write_binary(build_info_dictionary(facts));
  if (!body) return {"<write failed>"};
  return decoded_by_plistlib(*body);
}

// The values fill DeviceFacts by position, so their order must follow its members. The seed is the
// private key of the RFC's test, so the pk line must show that test's public key.
DeviceFacts facts(bool has_pin, bool has_pairings, bool video) {
  return {kMac, "3f2a9b1c-0d4e-4f5a-8b6c-7d8e9f0a1b2c", "Living Room", has_pin, has_pairings, kSeed, video};
}

// The first line counts the top-level entries, ten here, so a test that adds an entry must raise
// it too. The flags come as decimal text, to be joined to the line as they are.
std::vector<std::string> expected_info(std::string_view flags) {
  return {
      "$ dict 10",
      "deviceID str 02:1a:2b:3c:4d:5e",
      "macAddress str 02:1a:2b:3c:4d:5e",
      "pi str 3f2a9b1c-0d4e-4f5a-8b6c-7d8e9f0a1b2c",
      "name str Living Room",
      "features int 1384120038",
      "model str AppleTV2,1",
      "protocolVersion str 1.1",
      "sourceVersion str 366.0",
      "statusFlags int " + std::string(flags),
      "pk str d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
  };
}

TEST(DeviceInfo, InfoDictionaryAsPlistlibReadsIt) {
  struct Case {
    bool has_pin, has_pairings;
    const char* flags;
  };
  // A PIN adds 512 to the base of 4, giving 516, and a pairing adds 1024 more, giving 1540. The
  // first row shows that pairings without a PIN add nothing.
  const Case cases[] = {{false, true, "4"}, {true, false, "516"}, {true, true, "1540"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(info_lines(facts(c.has_pin, c.has_pairings, false)), expected_info(c.flags));
  }
}

TEST(DeviceInfo, DisplaysOnlyWithAVideoSinkFactory) {
  auto expected = expected_info("4");
  // The displays list is one more top-level entry, so 10 becomes 11. Its five members are counted
  // by their own dictionary.
  expected[0] = "$ dict 11";
  for (const char* line : {"displays list 1", "displays[0] dict 5", "displays[0].widthPixels int 1920",
                           "displays[0].heightPixels int 1080", "displays[0].uuid str ferrowind_display",
                           "displays[0].maxFPS int 30", "displays[0].features int 2"})
    expected.emplace_back(line);
  EXPECT_EQ(info_lines(facts(false, false, true)), expected);
}

TEST(DeviceInfo, UpdateInfoRequest) {
  const auto request = build_update_info(true, true);
  ASSERT_TRUE(request.has_value());
  const std::string text(request->begin(), request->end());
  const auto blank = text.find("\r\n\r\n");
  // Without this stop, npos + 4 would wrap round to 3 and the body would start inside the request
  // line.
  ASSERT_NE(blank, std::string::npos);
  const std::span<const std::uint8_t> body(request->data() + blank + 4, request->size() - blank - 4);
  // Content-Length is compared with the number of bytes that really follow the blank line, so a
  // length that disagrees with the body fails here.
  EXPECT_EQ(text.substr(0, blank + 4), "POST /command RTSP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\nContent-Type: application/x-apple-binary-plist\r\nCSeq: 0\r\n\r\n");
  EXPECT_EQ(decoded_by_plistlib(body), (std::vector<std::string>{
                                           "$ dict 2",
                                           "type str updateInfo",
                                           "value dict 5",
                                           "value.statusFlags int 1540",
                                           "value.features int 1384120038",
                                           "value.model str AppleTV2,1",
                                           "value.sourceVersion str 366.0",
                                           "value.protocolVersion str 1.1",
                                       }));
}

// The head of a reply and its body.
struct Reply {
  std::string head;
  std::vector<std::uint8_t> body;
};

// Opens a new connection for each request, and a failure at any step gives nullopt. The head keeps
// its blank line, so a search for a header between two line ends also finds the last header.
std::optional<Reply> ask(const asio::ip::tcp::endpoint& to, std::string_view request) {
  auto client = test::TestClient::connect(to);
  if (!client || !client->send(request)) return std::nullopt;
  auto reply = client->read_reply();
  if (!reply) return std::nullopt;
  const auto blank = reply->find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  return Reply{reply->substr(0, blank + 4), test::to_bytes(std::string_view(*reply).substr(blank + 4))};
}

TEST(DeviceInfo, GetInfoOverTheControlConnection) {
  struct Case {
    const char* what;
    bool video;
    std::optional<std::string> pin;
    bool paired;
    std::vector<std::string> expected;
  };
  auto with_display = expected_info("4");
  with_display[0] = "$ dict 11";
  with_display.insert(
      with_display.end(),
      {"displays list 1", "displays[0] dict 5", "displays[0].widthPixels int 1920", "displays[0].heightPixels int 1080",
       "displays[0].uuid str ferrowind_display", "displays[0].maxFPS int 30", "displays[0].features int 2"});
  const Case cases[] = {
      {"no video sink factory", false, std::nullopt, false, expected_info("4")},
      {"with a video sink factory", true, std::nullopt, false, with_display},
      {"PIN, nobody paired", false, "1234", false, expected_info("516")},
      {"PIN and a paired controller", false, "1234", true, expected_info("1540")},
  };
  // The query, the extra header and the body of the second request must not change the answer.
  const std::string requests[] = {
      "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n",
      "GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\nCSeq: 3\r\nX-Apple-ProtocolVersion: 1\r\nContent-Length: 4\r\n\r\nbody",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestRuntime runtime;
    auto config = default_server_config();
    config.name = "Living Room";
    config.hardware_address = kMac;
    config.listen_addresses = {asio::ip::make_address("127.0.0.1")};
    config.port = 0;
    config.pin = c.pin;
    auto store = std::make_shared<testing::SeededStore>();
    config.pairing_store = store;
    auto sinks = testing::RecordingSinks::create();
    if (c.video) config.video_sink_factory = sinks;
    auto server = new_raop_server(std::move(config), sinks);
    ASSERT_TRUE(server.has_value());
    auto port = start_server(*server, runtime.executor(), 0);
    ASSERT_TRUE(port.has_value());
    // The controller is stored after the server has started, so 1540 comes out only if the store
    // is consulted later than that.
    if (c.paired) store->insert("controller", crypto::ControllerKey{});

    auto expected = c.expected;
    // Element 3 is the pi line. The configuration sets no such id, so the expected one is made
    // from the hardware address and replaces the fixed one that facts() uses.
    expected[3] = "pi str " + make_pairing_id(kMac);
    for (const auto& request : requests) {
      auto reply = ask({asio::ip::make_address("127.0.0.1"), *port}, request);
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->head.starts_with("RTSP/1.0 200 OK\r\n")) << reply->head;
      EXPECT_NE(reply->head.find("\r\nCSeq: 3\r\n"), std::string::npos) << reply->head;
      EXPECT_NE(reply->head.find("\r\nContent-Type: application/x-apple-binary-plist\r\n"), std::string::npos)
          << reply->head;
      EXPECT_EQ(decoded_by_plistlib(reply->body), expected);
    }
    shutdown_server(*server);
  }
}

}  // namespace
}  // namespace ferrowind::raop

/*
 * Checks the device description that clients receive: the info dictionary, its optional displays
 * part and the update request. The code under test writes a binary plist, and Python's plistlib
 * reads it back and prints a line for each entry, so an error in our writer cannot be hidden by a
 * matching error in our own reader. Tests build a DeviceFacts value, run it through both steps and
 * compare the lines in order.
 */
#include "raop/device_info.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/python_peer.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

// RFC 8032, section 7.1, test 1.
const auto kSeed = *util::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const auto kMac = *util::hex_decode("021a2b3c4d5e");

// A failed script run yields a single marker line that no expected list contains, so the
// comparison fails and names the reason.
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

// The values are matched by position, so their order has to follow the declaration of DeviceFacts.
DeviceFacts facts(bool has_pin, bool has_pairings, bool video) {
  return {kMac, "3f2a9b1c-0d4e-4f5a-8b6c-7d8e9f0a1b2c", "Living Room", has_pin, has_pairings, kSeed, video};
}

// The first line announces the number of entries, and ten follow. The pk line is the public key
// belonging to kSeed, not the seed itself; flags is the one value that changes between cases.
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
  // The value 4 is in every row. A PIN adds 512, giving 516, and pairings beside a PIN add another
  // 1024, giving 1540. Pairings without a PIN add nothing.
  const Case cases[] = {{false, true, "4"}, {true, false, "516"}, {true, true, "1540"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(info_lines(facts(c.has_pin, c.has_pairings, false)), expected_info(c.flags));
  }
}

TEST(DeviceInfo, DisplaysOnlyWithAVideoSinkFactory) {
  auto expected = expected_info("4");
  // The displays list is one more top-level entry, so 10 becomes 11; its five fields are counted
  // in the nested dictionary.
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
  // The head contains no blank line of its own, so the first match is where it ends, whatever
  // bytes the binary body holds. The 4 added below skips the two line breaks.
  const auto blank = text.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  const std::span<const std::uint8_t> body(request->data() + blank + 4, request->size() - blank - 4);
  EXPECT_EQ(text.substr(0, blank + 4), "POST /command RTSP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\nContent-Type: application/x-apple-binary-plist\r\nCSeq: 0\r\n\r\n");
  // Both arguments are true, so statusFlags is the 1540 that the info dictionary shows for a PIN
  // with pairings.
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

}  // namespace
}  // namespace ferrowind::raop

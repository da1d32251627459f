/*
 * Pins the default server configuration, the order and wording of the validation errors, and the
 * text forms of the AirPlay 1 codec and encryption lists. The tests mostly change a default
 * configuration one aspect at a time and pass it to validate_server_config, comparing the full
 * error text. A last test checks the ownership of the video sink factory.
 */
#include "raop/config.hpp"

#include <gtest/gtest.h>

namespace ferrowind::raop {
namespace {

using Codecs = std::optional<std::vector<std::uint8_t>>;
using Encryptions = std::optional<std::vector<EncryptionType>>;

// Used to build passwords from a multi-byte character, where the number of characters and the
// number of bytes differ.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ServerConfig, Defaults) {
  auto c = default_server_config();
  EXPECT_EQ(c.name, "Ferrowind");
  EXPECT_TRUE(c.listen_addresses.empty());
  EXPECT_EQ(c.port, 5000);
  EXPECT_TRUE(c.port_fallback);
  EXPECT_EQ(c.max_clients, 10u);
  EXPECT_EQ(c.max_visitors, 4u);
  EXPECT_EQ(c.replace_after_stream_idle, std::chrono::milliseconds(5000));
  EXPECT_EQ(c.mode, AirPlayMode::AirPlay2);
  EXPECT_EQ(c.setup_code, "3939");
  // The bound is 64 MiB, that is 64 * 2^20 = 67108864 bytes.
  EXPECT_EQ(c.buffered_store_max_bytes, std::size_t{64} << 20);
  EXPECT_FALSE(c.password || c.pin || c.hardware_address || c.ap1_codecs || c.ap1_encryption_types ||
               c.output_sample_rate || c.max_channels || c.pairing_store || c.video_sink_factory);
}

// Some rows break two rules at once to fix which error is reported first: the client limit comes
// before the password length, and codec duplicates come before an empty encryption list.
TEST(ServerConfig, ChecksRunInOrder) {
  struct Case {
    const char* what;
    std::size_t max_clients;
    std::optional<std::string> password;
    AirPlayMode mode;
    Codecs codecs;
    Encryptions encryption;
    std::optional<std::vector<std::uint8_t>> hardware_address;
    std::string expected;  // empty: accepted
  };
  const std::string e = "server error: invalid server configuration: ";
  // For the optional members, {} means not given, whereas Codecs or Encryptions around an empty
  // vector means given but empty. The first is accepted, the second refused. The 22 euro signs
  // take 3 bytes each, so that password counts as 66 and exceeds the limit of 64. An encryption
  // list holding just the default value is still refused in AirPlay 2 mode, because being given is
  // what counts.
  const Case cases[] = {
      {"max_clients 0 before a long password",
       0,
       std::string(65, 'p'),
       AirPlayMode::AirPlay2,
       {},
       {},
       {},
       "server error: max clients reached (0)"},
      {"64-byte password", 1, std::string(64, 'p'), AirPlayMode::AirPlay2, {}, {}, {}, ""},
      {"65-byte password",
       1,
       std::string(65, 'p'),
       AirPlayMode::AirPlay2,
       {},
       {},
       {},
       "server error: invalid password length: 65"},
      {"length in UTF-8 bytes",
       1,
       repeat("\u20ac", 22),
       AirPlayMode::AirPlay2,
       {},
       {},
       {},
       "server error: invalid password length: 66"},
      {"AirPlay 1 list in AirPlay 2 mode",
       1,
       {},
       AirPlayMode::AirPlay2,
       Codecs(std::vector<std::uint8_t>{0, 1}),
       {},
       {},
       e + "AP1 advertisement options require AirPlayMode::AirPlay1"},
      {"defaulted encryption list in AirPlay 2 mode",
       1,
       {},
       AirPlayMode::AirPlay2,
       {},
       Encryptions(std::vector<EncryptionType>{EncryptionType::None}),
       {},
       e + "AP1 advertisement options require AirPlayMode::AirPlay1"},
      {"empty codec list",
       1,
       {},
       AirPlayMode::AirPlay1,
       Codecs(std::vector<std::uint8_t>{}),
       {},
       {},
       e + "AP1 codec advertisement cannot be empty"},
      {"codec duplicates before empty encryption",
       1,
       {},
       AirPlayMode::AirPlay1,
       Codecs(std::vector<std::uint8_t>{1, 0, 1}),
       Encryptions(std::vector<EncryptionType>{}),
       {},
       e + "AP1 codec advertisement contains duplicates"},
      {"empty encryption list",
       1,
       {},
       AirPlayMode::AirPlay1,
       {},
       Encryptions(std::vector<EncryptionType>{}),
       {},
       e + "AP1 encryption advertisement cannot be empty"},
      {"encryption duplicates",
       1,
       {},
       AirPlayMode::AirPlay1,
       {},
       Encryptions(std::vector<EncryptionType>{EncryptionType::Rsa, EncryptionType::Rsa}),
       {},
       e + "AP1 encryption advertisement contains duplicates"},
      {"5-byte hardware address",
       1,
       {},
       AirPlayMode::AirPlay2,
       {},
       {},
       std::vector<std::uint8_t>(5, 1),
       "server error: invalid hardware address length: 5"},
      {"6-byte hardware address", 1, {}, AirPlayMode::AirPlay2, {}, {}, std::vector<std::uint8_t>(6, 1), ""},
  };
  for (const auto& c : cases) {
    auto config = default_server_config();
    config.max_clients = c.max_clients;
    config.password = c.password;
    config.mode = c.mode;
    config.ap1_codecs = c.codecs;
    config.ap1_encryption_types = c.encryption;
    config.hardware_address = c.hardware_address;
    auto result = validate_server_config(config);
    if (c.expected.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().to_string(), c.expected) << c.what;
    }
  }
  // No visitors' place would leave no sender a way in.
  auto no_visitors = default_server_config();
  no_visitors.max_visitors = 0;
  const auto refused = validate_server_config(no_visitors);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), e + "max visitors cannot be 0");
  // Nor would a buffered stream's store that holds nothing.
  auto no_store = default_server_config();
  no_store.buffered_store_max_bytes = 0;
  const auto empty_store = validate_server_config(no_store);
  ASSERT_FALSE(empty_store);
  EXPECT_EQ(empty_store.error().to_string(), e + "buffered audio store bound cannot be 0 bytes");
}

// Lists that are not given fall back to "0,1" for codecs and "0" for encryption. Given lists keep
// their order and are not sorted: codecs {3, 0} become "3,0", and {Rsa, None} becomes "1,0".
TEST(Ap1Advertisement, TextsFollowListOrder) {
  struct Case {
    Codecs codecs;
    Encryptions encryption;
    const char* codec_text;
    const char* encryption_text;
  };
  const Case cases[] = {
      {{}, {}, "0,1", "0"},
      {Codecs(std::vector<std::uint8_t>{3, 0}),
       Encryptions(std::vector<EncryptionType>{EncryptionType::Rsa, EncryptionType::None}), "3,0", "1,0"},
      {Codecs(std::vector<std::uint8_t>{2}), Encryptions(std::vector<EncryptionType>{EncryptionType::FairPlay}), "2",
       "3"},
      // Codes of 10 and more are written as their decimal numbers.
      {Codecs(std::vector<std::uint8_t>{10, 11, 255}), {}, "10,11,255", "0"},
  };
  for (const auto& c : cases) {
    auto ad = validate_ap1_advertisement(c.codecs, c.encryption);
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->codecs, c.codec_text);
    EXPECT_EQ(ad->encryption_types, c.encryption_text);
  }
  // The formatter itself accepts an empty list; refusing one is left to the validation.
  EXPECT_EQ(format_codec_list({}), "");
}

TEST(ServerConfig, SetVideoSinkFactoryReplacesTheOldOne) {
  // The test needs only the identity and reference count of the factory, so a null sink is enough.
  struct Factory : VideoSinkFactory {
    std::unique_ptr<VideoSink> make_video_sink() override { return nullptr; }
  };
  auto first = std::make_shared<Factory>();
  auto second = std::make_shared<Factory>();
  auto config = set_video_sink_factory(default_server_config(), first);
  config = set_video_sink_factory(std::move(config), second);
  EXPECT_EQ(config.video_sink_factory, second);
  // A count of 1 means that the local pointer is the last owner: the configuration released the
  // first factory when it took the second.
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace ferrowind::raop

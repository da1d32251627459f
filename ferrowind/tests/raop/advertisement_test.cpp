/*
 * Checks the TXT records built for the two AirPlay profiles and the way they are registered over
 * mDNS. The first group of tests compares records, flag texts and property rules as plain values.
 * The Advertiser group passes a fake responder factory to the code under test and then reads the
 * shared FakeMdnsState to see what was registered, unregistered and shut down. Registration is
 * tied to the advertiser's lifetime, so several tests end a scope or reset the object before they
 * count.
 */
#include "raop/advertisement.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/fake_mdns.hpp"
#include "support/scoped_env.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

using net::check_txt_properties;
using net::collect_txt_properties;
using net::make_service_record;
using net::ResponderFactory;
using net::TxtProperties;
using net::TxtRecord;
using testing::FakeMdnsState;
using testing::ScopedEnv;

constexpr std::array<std::uint8_t, 6> kMac = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kPairingId = "6f1c8a52-3b0e-4d7a-9c21-5e8f0a4b7d13";

// Derives the public key from the seed instead of using kRfcPublic, so the exact-profile test,
// which expects kRfcPublic under "pk", covers the key derivation and the hex encoding too.
std::string pk_of_rfc_seed() {
  auto seed = util::hex_decode(kRfcSeed);
  auto pk = util::ed25519_public_from_seed(*seed);
  return util::hex_encode(*pk);
}

// The flags are ordered differently here and in build_txt_records, which takes has_password before
// the key and the two pairing flags last. Keep the mapping by name when changing either list.
Advertisement full(bool has_pin = false, bool has_pairings = false, bool has_password = false) {
  return build_txt_records("Living Room", 7000, kMac, has_password, pk_of_rfc_seed(), kPairingId, has_pin,
                           has_pairings);
}

// Returns the first entry with the key. The marker for a missing key differs from the values
// expected here, so an absent entry fails the comparison instead of passing as an empty string.
std::string value_of(const TxtRecord& txt, std::string_view key) {
  for (const auto& e : txt)
    if (e.key == key) return e.value;
  return "<absent>";
}

// The records are compared as sequences, so a changed order of entries fails as well as a changed
// value. The same identifier must appear under both "gid" and "pi".
TEST(TxtRecords, FullProfileIsExact) {
  const std::string pk(kRfcPublic);
  const std::string pi(kPairingId);
  const TxtRecord raop = {
      {"cn", "0,1"},      {"da", "true"},  {"et", "0,3,5"}, {"pw", "false"},      {"ft", "0x527FFEE6,0x0"},
      {"fv", "77.40.00"}, {"sf", "0x4"},   {"md", "0,1,2"}, {"am", "AppleTV2,1"}, {"pk", pk},
      {"tp", "TCP,UDP"},  {"vn", "65537"}, {"vs", "366.0"}, {"ov", "15.6"},
  };
  const TxtRecord airplay = {
      {"acl", "0"},
      {"btaddr", "00:00:00:00:00:00"},
      {"deviceid", "a1:b2:c3:d4:e5:f6"},
      {"features", "0x527FFEE6,0x0"},
      {"flags", "0x4"},
      {"pw", "false"},
      {"gid", pi},
      {"igl", "0"},
      {"gcgl", "0"},
      {"model", "AppleTV2,1"},
      {"protovers", "1.1"},
      {"pi", pi},
      {"pk", pk},
      {"srcvers", "366.0"},
      {"osvers", "15.6"},
      {"vv", "2"},
      {"fv", "77.40.00"},
  };
  const auto ad = full();
  EXPECT_EQ(ad.raop_instance_name, "A1B2C3D4E5F6@Living Room");
  EXPECT_EQ(ad.name, "Living Room");
  EXPECT_EQ(ad.port, 7000);
  EXPECT_EQ(ad.raop_txt, raop);
  EXPECT_EQ(ad.airplay_txt, airplay);
}

TEST(TxtRecords, StatusFlagsAndPassword) {
  struct Case {
    bool has_pin, has_pairings, has_password;
    const char* flags;
    const char* pw;
  };
  // A PIN adds 0x200 to the base 0x4. With pairings and a password as well, the value is 0x4 +
  // 0x200 + 0x400 = 0x604. Without a PIN, pairings and a password leave it at 0x4, and the
  // password shows only in "pw".
  const Case cases[] = {
      {false, false, false, "0x4", "false"},
      {false, true, true, "0x4", "true"},
      {true, false, false, "0x204", "false"},
      {true, true, true, "0x604", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const auto ad = full(c.has_pin, c.has_pairings, c.has_password);
    EXPECT_EQ(value_of(ad.raop_txt, "sf"), c.flags);
    EXPECT_EQ(value_of(ad.airplay_txt, "flags"), c.flags);
    EXPECT_EQ(value_of(ad.raop_txt, "pw"), c.pw);
    EXPECT_EQ(value_of(ad.airplay_txt, "pw"), c.pw);
  }
}

TEST(TxtRecords, LegacyProfileIsExact) {
  const TxtRecord raop = {
      {"txtvers", "1"},  {"ch", "2"},     {"cn", "0,1"},    {"et", "0"},     {"sv", "false"},
      {"da", "true"},    {"sr", "44100"}, {"ss", "16"},     {"pw", "true"},  {"vn", "3"},
      {"tp", "TCP,UDP"}, {"md", "0,1,2"}, {"vs", "130.14"}, {"sm", "false"}, {"ek", "1"},
  };
  const TxtRecord airplay = {{"deviceid", "a1:b2:c3:d4:e5:f6"}, {"features", "0x7"}, {"model", "AppleTV2,1"}};
  // The two texts of Ap1Advertisement are the codec list and the encryption list; they land
  // unchanged in "cn" and "et".
  const auto ad = build_txt_records_legacy("Living Room", 5000, kMac, true, raop::Ap1Advertisement{"0,1", "0"});
  EXPECT_EQ(ad.raop_instance_name, "A1B2C3D4E5F6@Living Room");
  EXPECT_EQ(ad.name, "Living Room");
  EXPECT_EQ(ad.port, 5000);
  EXPECT_EQ(ad.raop_txt, raop);
  EXPECT_EQ(ad.airplay_txt, airplay);
  EXPECT_EQ(value_of(build_txt_records_legacy("x", 1, kMac, false, {"96", "0,1,3"}).raop_txt, "et"), "0,1,3");
}

TEST(TxtRecords, HexFlagText) {
  EXPECT_EQ(format_hex_flag(0), "0x0");
  EXPECT_EQ(format_hex_flag(0x604), "0x604");
  // The 64-bit value is written as its low 32 bits first, then its high 32 bits, without zero
  // padding: 0x1000000AB gives 0xAB and 0x1.
  EXPECT_EQ(format_features(0x1'0000'00ABull), "0xAB,0x1");
}

// Building a record permits repeated keys; collecting it into properties leaves one entry per key,
// here "a" with 3 and not 1.
TEST(TxtRecords, CollectKeepsLastValueOfARepeatedKey) {
  const auto props = collect_txt_properties({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(props, (TxtProperties{{"a", "3"}, {"b", "2"}}));
}

// A property is sent as key, '=' and value behind a single length byte, which limits the three
// together to 255 bytes. Keys must be non-empty printable ASCII without '='; a space is allowed.
TEST(TxtRecords, DnsSdRulesForProperties) {
  struct Case {
    std::string key;
    std::size_t value_length;
    bool allowed;
  };
  const Case cases[] = {
      {"pk", 64, true},      {"k", 253, true},  // 1 + 1 + 253 = 255
      {"k", 254, false},     {"", 1, false},      {"a=b", 1, false},       {"caf\xc3\xa9", 1, false},
      {"del\x7f", 1, false}, {"tab\t", 1, false}, {"with space", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const TxtProperties props{{c.key, std::string(c.value_length, 'v')}};
    // check_txt_properties returns an error when it objects, so an empty result means the property
    // is allowed. make_service_record must reach the same verdict.
    EXPECT_EQ(!check_txt_properties(props).has_value(), c.allowed);
    auto record = make_service_record(kRaopServiceType, "x", 1, props);
    EXPECT_EQ(record.has_value(), c.allowed);
  }
}

// The factory is built from state, so state has to be declared before it. Clearing CI keeps
// advertise from skipping registration when the tests themselves run on a CI machine.
class Advertiser : public ::testing::Test {
 protected:
  std::shared_ptr<FakeMdnsState> state = std::make_shared<FakeMdnsState>();
  ResponderFactory factory = testing::fake_responder_factory(state);
  ScopedEnv no_ci{"CI", std::nullopt};
};

TEST_F(Advertiser, AirPlay2RegistersBothServices) {
  log::ScopedCapture capture(log::Level::Info);
  const auto ad = full();
  // The result has two layers: the outer one holds an error if registration failed, the inner one
  // is empty if registration was skipped on purpose. Both must be checked before the advertiser is
  // used.
  auto advertiser = advertise(ad, raop::AirPlayMode::AirPlay2, factory);
  ASSERT_TRUE(advertiser.has_value());
  ASSERT_TRUE(advertiser->has_value());
  EXPECT_EQ((*advertiser)->raop_fullname(), "A1B2C3D4E5F6@Living Room._raop._tcp.local.");
  EXPECT_EQ((*advertiser)->airplay_fullname(), "Living Room._airplay._tcp.local.");
  // The order matters: RAOP is registered before AirPlay, and the failure cases below depend on
  // these positions, 0 and 1.
  ASSERT_EQ(state->registered.size(), 2u);
  EXPECT_EQ(state->registered[0].service_type, "_raop._tcp.local.");
  EXPECT_EQ(state->registered[0].instance_name, "A1B2C3D4E5F6@Living Room");
  EXPECT_EQ(state->registered[0].port, 7000);
  EXPECT_EQ(state->registered[0].txt, collect_txt_properties(ad.raop_txt));
  EXPECT_EQ(state->registered[1].service_type, "_airplay._tcp.local.");
  EXPECT_EQ(state->registered[1].instance_name, "Living Room");
  EXPECT_EQ(state->registered[1].txt, collect_txt_properties(ad.airplay_txt));

  const auto raop_logs = capture.sink().find("mDNS: _raop._tcp registered");
  ASSERT_EQ(raop_logs.size(), 1u);
  EXPECT_EQ(raop_logs[0].target, "ferrowind::net::mdns");
  EXPECT_EQ(raop_logs[0].fields[0].value, "A1B2C3D4E5F6@Living Room");
  EXPECT_EQ(raop_logs[0].fields[1].value, "7000");
  const auto airplay_logs = capture.sink().find("mDNS: _airplay._tcp registered");
  ASSERT_EQ(airplay_logs.size(), 1u);
  EXPECT_EQ(airplay_logs[0].fields[0].value, "Living Room");

  // Destroying the advertiser withdraws both services in the order they were registered and shuts
  // the responder down once.
  advertiser->reset();
  EXPECT_EQ(state->unregistered, (std::vector<std::string>{"A1B2C3D4E5F6@Living Room._raop._tcp.local.",
                                                           "Living Room._airplay._tcp.local."}));
  EXPECT_EQ(state->shut_down, 1);
}

TEST_F(Advertiser, AirPlay1RegistersOnlyRaop) {
  const auto ad = build_txt_records_legacy("Den", 5000, kMac, false, {"0,1", "0"});
  auto advertiser = advertise(ad, raop::AirPlayMode::AirPlay1, factory);
  ASSERT_TRUE(advertiser.has_value() && advertiser->has_value());
  ASSERT_EQ(state->registered.size(), 1u);
  EXPECT_EQ(state->registered[0].service_type, "_raop._tcp.local.");
  EXPECT_EQ(state->registered[0].txt.at("cn"), "0,1");
  EXPECT_EQ(state->registered[0].txt.at("et"), "0");
  // The AirPlay name is empty in this mode even though the legacy advertisement carries an
  // airplay_txt record.
  EXPECT_FALSE((*advertiser)->airplay_fullname().has_value());
}

TEST_F(Advertiser, CiSkipsRegistrationAndSaysSo) {
  // The variable is present but empty, which is enough to skip: its presence counts, not its text.
  // This override is destroyed before the fixture's no_ci, so the two are undone in reverse order.
  ScopedEnv ci("CI", "");
  log::ScopedCapture capture(log::Level::Info);
  auto advertiser = advertise(full(), raop::AirPlayMode::AirPlay2, factory);
  ASSERT_TRUE(advertiser.has_value());
  EXPECT_FALSE(advertiser->has_value());
  // The skip happens before a responder is started, and it is a success with an empty advertiser,
  // not an error.
  EXPECT_EQ(state->started, 0);
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
}

// If the responder never starts, there is nothing to withdraw or shut down. If a registration is
// refused, the refused name is unregistered too, so failing at index 1 lists both names. The error
// text carries the responder's message behind a fixed prefix.
TEST_F(Advertiser, FailuresCarryTheResponderTextAndUndoRegistrations) {
  struct Case {
    const char* what;
    std::optional<std::string> fail_start;
    std::optional<std::size_t> fail_register_at;
    std::string error;
    std::vector<std::string> unregistered;
    int shut_down;
  };
  const Case cases[] = {
      {"no daemon",
       "Daemon not running",
       std::nullopt,
       "network error: mDNS registration failed: Daemon not running",
       {},
       0},
      {"raop refused",
       std::nullopt,
       0,
       "network error: mDNS registration failed: refused by fake",
       {"A1B2C3D4E5F6@Living Room._raop._tcp.local."},
       1},
      {"airplay refused",
       std::nullopt,
       1,
       "network error: mDNS registration failed: refused by fake",
       {"A1B2C3D4E5F6@Living Room._raop._tcp.local.", "Living Room._airplay._tcp.local."},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state per case keeps the counts of one case out of the next.
    auto s = std::make_shared<FakeMdnsState>();
    s->fail_start = c.fail_start;
    s->fail_register_at = c.fail_register_at;
    auto r = advertise(full(), raop::AirPlayMode::AirPlay2, testing::fake_responder_factory(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(s->unregistered, c.unregistered);
    EXPECT_EQ(s->shut_down, c.shut_down);
  }
}

TEST_F(Advertiser, RefusedRecordStoresNothing) {
  auto advertiser = new_advertiser(factory);
  ASSERT_TRUE(advertiser.has_value());
  auto ad = full();
  // The '=' makes the key invalid, so the record is refused before the responder sees a
  // registration, and the advertiser keeps no RAOP name.
  ad.raop_txt.push_back({"bad=key", "1"});
  auto r = register_raop(*advertiser, ad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("mDNS registration failed: "), std::string::npos);
  EXPECT_FALSE(advertiser->raop_fullname().has_value());
  EXPECT_TRUE(state->registered.empty());
}

// Unregistering is idempotent: the second RAOP call and the AirPlay call, which has nothing
// registered, add no entry. The destructor then has no service left to withdraw but still shuts
// the responder down. The counts accumulate over both blocks, hence 2 at the end.
TEST_F(Advertiser, UnregisterTwiceAndDiscardingAnEmptyAdvertiser) {
  {
    auto advertiser = new_advertiser(factory);
    ASSERT_TRUE(advertiser.has_value());
    ASSERT_TRUE(register_raop(*advertiser, full()).has_value());
    unregister_raop(*advertiser);
    unregister_raop(*advertiser);
    unregister_airplay(*advertiser);
    EXPECT_EQ(state->unregistered.size(), 1u);
  }
  EXPECT_EQ(state->unregistered.size(), 1u);
  EXPECT_EQ(state->shut_down, 1);
  {
    auto advertiser = new_advertiser(factory);
    ASSERT_TRUE(advertiser.has_value());
  }
  EXPECT_EQ(state->unregistered.size(), 1u);
  EXPECT_EQ(state->shut_down, 2);
}

// The registration follows the move. When the new owner goes out of scope, it unregisters and
// shuts down once. The source is still alive at that point and must not do either again; a later
// registration through it returns an error.
TEST_F(Advertiser, MovedFromAdvertiserDoesNothing) {
  auto advertiser = new_advertiser(factory);
  ASSERT_TRUE(advertiser.has_value());
  ASSERT_TRUE(register_raop(*advertiser, full()).has_value());
  {
    MdnsAdvertiser moved(std::move(*advertiser));
    EXPECT_TRUE(moved.raop_fullname().has_value());
  }
  EXPECT_EQ(state->unregistered.size(), 1u);
  EXPECT_EQ(state->shut_down, 1);
  EXPECT_FALSE(register_raop(*advertiser, full()).has_value());
}

}  // namespace
}  // namespace ferrowind::raop

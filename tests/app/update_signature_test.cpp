/*
 * Runs the minisign tool to make keys and signatures, then checks which of them
 * verify_update_signature accepts. The fixture writes two key pairs, one package and three
 * signatures into a temporary directory, and its helpers read them back for each test. Without the
 * tool the fixture's tests are skipped. The last test needs no tool: it decodes the key setting of
 * the application context.
 */
#include "config/update_signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_context.hpp"

namespace orbelune::config {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up later as a
// failed decode or verification.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The parentheses make the redirection cover the whole command, including one with a redirection
// of its own such as the base64 call.
bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// Throwaway key pairs and signatures made by Debian's minisign, never by our own code.
class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run("command -v minisign")) GTEST_SKIP() << "minisign is not installed";
    char pattern[] = "/tmp/orbelune-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"a", "b"}) {
      std::string base = (dir_ / name).string();
      // -W makes a key without a password, so that minisign does not stop to ask for one.
      ASSERT_TRUE(run("minisign -G -W -p " + base + ".pub -s " + base + ".key"));
      // The setting is the whole .pub file, comment line included, as base64 on a single line.
      ASSERT_TRUE(run("base64 -w0 " + base + ".pub > " + base + ".setting"));
    }
    // The temporary stream closes at the end of the statement, so the package is fully on disk
    // before minisign reads it.
    std::ofstream(dir_ / "package.tar.gz", std::ios::binary) << package_;
    std::string key = (dir_ / "a.key").string();
    std::string package = (dir_ / "package.tar.gz").string();
    ASSERT_TRUE(run("minisign -S -s " + key + " -m " + package + " -x " + package + ".hashed"));
    ASSERT_TRUE(run("minisign -S -l -s " + key + " -m " + package + " -x " + package + ".legacy"));
    ASSERT_TRUE(run("minisign -S -s " + (dir_ / "b.key").string() + " -m " + package + " -x " + package + ".other"));
  }
  // Also runs after a skipped SetUp, when dir_ is still empty and there is nothing to remove.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  UpdatePublicKey key(const char* name) {
    // Usually 152 characters, fewer when the key id begins with a zero digit: minisign names
    // the id in the file's comment without leading zeros.
    std::string setting = read_text(dir_ / (std::string(name) + ".setting"));
    auto decoded = decode_update_public_key(setting);
    // EXPECT, as an ASSERT cannot return from a function with a result; on failure the caller gets
    // a default key.
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(UpdatePublicKey{});
  }
  std::string signature(const char* kind) { return read_text(dir_ / ("package.tar.gz." + std::string(kind))); }

  std::filesystem::path dir_;
  // Has to match the signed file byte for byte, since the tests verify this string and not the
  // file.
  const std::string package_ = "an update package\n";
};

TEST_F(UpdateSignature, BothSignatureFormsVerify) {
  const auto data = bytes(package_);
  EXPECT_TRUE(verify_update_signature(key("a"), data, signature("hashed")).has_value());
  EXPECT_TRUE(verify_update_signature(key("a"), data, signature("legacy")).has_value());
}

TEST_F(UpdateSignature, RefusesWhatTheKeyDidNotSign) {
  const auto data = bytes(package_);
  const auto tampered = bytes(package_ + "!");
  std::string comment_changed = signature("hashed");
  // The search text is 18 characters long, so the x becomes the first character of the trusted
  // comment. Its leading newline keeps the search from matching inside "untrusted comment: " on
  // the first line.
  comment_changed.insert(comment_changed.find("\ntrusted comment: ") + 18, "x");
  struct Case {
    const char* name;
    UpdatePublicKey key;
    std::vector<std::uint8_t> data;
    std::string signature;
  };
  // Each row differs from a call that verifies in one argument only, so a refusal can be put down
  // to that argument.
  const Case cases[] = {
      {"changed package", key("a"), tampered, signature("hashed")},
      {"changed package, legacy form", key("a"), tampered, signature("legacy")},
      {"another key's signature", key("a"), data, signature("other")},
      {"the other key", key("b"), data, signature("hashed")},
      {"changed trusted comment", key("a"), data, comment_changed},
      {"empty", key("a"), data, ""},
      {"not a signature", key("a"), data, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"},
      {"oversized", key("a"), data, signature("hashed") + std::string(5000, 'A')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_update_signature(c.key, c.data, c.signature).has_value()) << c.name;
  }
}

TEST(UpdatePublicKeySetting, TheBuildsKeyDecodesAndBadSettingsDoNot) {
  auto context = build_app_context(AssetTable{});
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(decode_update_public_key(context->updater.public_key).has_value());
  for (const char* bad : {"", "AAAA", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKeAo="}) {
    EXPECT_FALSE(decode_update_public_key(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orbelune::config

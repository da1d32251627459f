/*
 * Checks how an update is read, refused and installed. Manifest texts go through
 * parse_update_manifest, first one that must yield every field and then a table of broken ones
 * matched by error text. Installation runs on a real file in a scratch directory under /tmp, which
 * the test removes at its end. The last test builds an Updater from a config alone and expects
 * check() to return an error.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "updater/self_install.hpp"

namespace orbelune::updater {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads or replaces it.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

TEST(UpdateManifest, TakesThisPlatformsPackageAndRefusesWhatIsNotAManifest) {
  const std::string target(update_target());
  auto with = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string package = "\"platforms\":{\"" + target +
                              "\":{\"url\":\"https://cdn.example/p\",\"signature\":\"dW50cnVzdGVkIGNvbW1lbnQ6IHgK\"}}";
  // pub_date is left out here and must come back as an empty text, not as a refusal. The signature
  // is Base64 in the manifest and is compared below in decoded form.
  auto ok = parse_update_manifest(with("\"version\":\"0.1.10\",\"notes\":\"n\"," + package), target);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->version.to_string(), "0.1.10");
  EXPECT_EQ(ok->notes, "n");
  EXPECT_EQ(ok->pub_date, "");
  EXPECT_EQ(ok->url, "https://cdn.example/p");
  EXPECT_EQ(ok->signature, "untrusted comment: x\n");
  struct Case {
    std::string json;
    const char* says;
  };
  // Most entries keep the rest of the manifest valid, so the expected text points at one cause.
  // The last entry is balanced JSON and also no object, yet it must report its depth: the nesting
  // limit has to act before the check for an object.
  const Case refused[] = {
      {"[]", "not a JSON object"},
      {"{", "not a JSON object"},
      {with(package), "names no version"},
      {with("\"version\":\"v0.1.10\"," + package), "not a semantic version"},
      {with("\"version\":\"0.1.10\",\"notes\":5," + package), "notes is not a text"},
      {with("\"version\":\"0.1.10\""), "lists no platforms"},
      {with("\"version\":\"0.1.10\",\"platforms\":{\"windows-x86_64\":{}}"), "no package for linux-"},
      {with("\"version\":\"0.1.10\",\"platforms\":{\"" + target + "\":{\"url\":\"https://x/p\"}}"),
       "lacks its url or signature"},
      {with("\"version\":\"0.1.10\",\"platforms\":{\"" + target +
            "\":{\"url\":\"http://x/p\",\"signature\":\"AAAA\"}}"),
       "address is not https"},
      {with("\"version\":\"0.1.10\",\"platforms\":{\"" + target +
            "\":{\"url\":\"https://x/p\",\"signature\":\"not base64\"}}"),
       "signature is not Base64"},
      {std::string(200, '[') + std::string(200, ']'), "nested too deeply"},
  };
  for (const auto& c : refused) {
    auto r = parse_update_manifest(c.json, target);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.json << " -> " << r.error();
  }
}

TEST(SelfInstall, ReplacesTheFileInOneStepAndKeepsItsPermissions) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/orbelune-install-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir(pattern);
  const fs::path target = dir / "program";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0750));
  ::chmod(target.c_str(), 04750);
  const std::string content = "new program";
  ASSERT_TRUE(
      replace_program_file(target, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  EXPECT_EQ(read_file(target), content);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 includes the set-user-ID bit. The old file had 04750 and the new one must have
  // 0750, so the ordinary permissions carry over and that bit does not.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // One entry means that no temporary or backup file stays beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto missing = replace_program_file(dir / "absent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(replace_program_file(dir / "folder", {}).has_value());
  fs::remove_all(dir);
}

TEST(UpdaterCheck, PlainHttpEndpointsAreRefusedBeforeAnythingIsSent) {
  UpdaterConfig config;
  config.endpoints = {"http://127.0.0.1:9/latest.json"};
  config.current_version = *config::SemanticVersion::parse("0.1.4");
  auto r = Updater(config).check();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("http://127.0.0.1:9/latest.json"), std::string::npos) << r.error();
  // A config without endpoints must give an error too, not a result that reads as no update.
  EXPECT_FALSE(Updater(UpdaterConfig{}).check().has_value());
}

}  // namespace
}  // namespace orbelune::updater

/*
 * Turns the manifest's JSON text into an UpdateManifest for one target, or into a text that says
 * what is wrong. Members are read in turn and the first bad one ends the parse, so a manifest that
 * is returned has a parsed version, an https address and a decoded signature file. Other
 * platforms' entries are not looked at and may be malformed without effect. The signature is only
 * decoded here; checking it needs the package, which is downloaded later.
 */
#include "updater/update_manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/update_signature.hpp"
#include "platform/platform.hpp"

namespace orbelune::updater {
namespace {

using Json = nlohmann::json;

// A text member, absent or null as empty; another type is an error.
std::expected<std::string, std::string> optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // A missing member and an explicit null both give "", so the caller cannot tell them apart.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(fmt::format("the update manifest's {} is not a text", key));
  return it->get<std::string>();
}

}  // namespace

// Chosen when the program is compiled, not when it runs: a 32-bit x86 build on a 64-bit machine
// still asks for linux-i686.
std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json, std::string_view target) {
  // Looks at the raw text before the parser builds a tree from it, so the depth limit holds for
  // the parse as well.
  if (!platform::json_nesting_within(json, platform::kMaxCommandJsonDepth))
    return std::unexpected(std::string("the update manifest is nested too deeply"));
  // The last argument turns exceptions off; malformed text gives a discarded value, which the next
  // line tests.
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  UpdateManifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return std::unexpected(std::string("the update manifest names no version"));
  auto parsed = config::SemanticVersion::parse(version->get_ref<const std::string&>());
  if (!parsed)
    return std::unexpected(
        fmt::format("the update manifest's version is not a semantic version: {}", version->get<std::string>()));
  manifest.version = std::move(*parsed);
  auto notes = optional_text(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  manifest.pub_date = std::move(*date);

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(std::string("the update manifest lists no platforms"));
  auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(fmt::format("the update manifest has no package for {}", target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  // The order of the tests matters: is_string may only be asked once the iterator is known not to
  // be the end.
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(fmt::format("the update manifest's package for {} lacks its url or signature", target));
  manifest.url = url->get<std::string>();
  if (!manifest.url.starts_with("https://"))
    return std::unexpected(fmt::format("the update package's address is not https: {}", manifest.url));
  auto signature_file = config::decode_base64(signature->get_ref<const std::string&>());
  if (!signature_file) return std::unexpected(std::string("the update package's signature is not Base64"));
  manifest.signature.assign(signature_file->begin(), signature_file->end());
  return manifest;
}

}  // namespace orbelune::updater

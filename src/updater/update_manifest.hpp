#pragma once

// The update manifest ("latest.json") as the update endpoints serve it:
//   {"version": "0.1.5", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}

#include <expected>
#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace orbelune::updater {

struct UpdateManifest {
  config::SemanticVersion version;
  std::string notes;
  // As the manifest gives it; empty when it gives none.
  std::string pub_date;
  // The package for this platform: an https address and its minisign signature text.
  std::string url;
  std::string signature;
};

// This build's entry in the manifest's platforms: "linux-" and the processor ("x86_64",
// "aarch64", ...).
std::string_view update_target();

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json, std::string_view target);

}  // namespace orbelune::updater

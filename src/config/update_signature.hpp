#pragma once

// Checks update packages against the compiled-in minisign public key before they may be
// installed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbelune::config {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> ed25519;
};

// Strict standard Base64 with padding; anything else is refused.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The updater setting: Base64 of a two-line minisign public-key file.
std::optional<UpdatePublicKey> decode_update_public_key(std::string_view setting);

// `signature` is the text of a minisign signature file (".minisig"), either the prehashed
// (BLAKE2b-512) or the legacy form. Both the data signature and the signature over the
// trusted comment must verify with the key.
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::span<const std::uint8_t> data,
                                                         std::string_view signature);

}  // namespace orbelune::config

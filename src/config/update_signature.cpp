/*
 * Checks an update package against a public key, with key and signature given as text made of
 * comment lines and Base64 lines. decode_update_public_key unwraps the setting twice: its Base64
 * text holds a two-line file whose second line is Base64 again. verify_update_signature takes that
 * key and makes two Ed25519 checks, first over the package or its BLAKE2b-512 digest, then over
 * the first signature joined with the trusted comment. Success requires both, and a failure
 * returns a text naming the step.
 */
#include "config/update_signature.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace orbelune::config {
namespace {

constexpr std::size_t kMaxSignatureText = 4096;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Line breaks, spaces and missing padding are refused, and empty text gives an empty vector, so
// callers check sizes. "TWE=" has the values 19, 22, 4 and a zero for the padding, which join to
// 0x4D6100; one padding sign leaves the two bytes 0x4D and 0x61.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<std::size_t>(j)];
      // Padding counts only in the last two places of the final group; elsewhere "=" reaches
      // base64_value and is refused there.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun, no ordinary character may follow, as in "TW=E".
      if (padding > 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

namespace {

// Splits into lines ended by LF (a CR before it is dropped); a last line without LF counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool ed25519_verify(const UpdatePublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.ed25519.data(), key.ed25519.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because a mismatch gives 0 and other errors can be negative, which a plain
  // truth test would accept.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 || length != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<UpdatePublicKey> decode_update_public_key(std::string_view setting) {
  auto file = decode_base64(setting);
  if (!file || file->empty() || file->back() != '\n') return std::nullopt;
  // The lines are views into the decoded file, which has to stay alive while they are read.
  auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return std::nullopt;
  auto key = decode_base64(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte Ed25519 key.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::nullopt;
  UpdatePublicKey out{};
  std::copy(key->begin() + 2, key->begin() + 10, out.key_id.begin());
  std::copy(key->begin() + 10, key->end(), out.ed25519.begin());
  return out;
}

std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::span<const std::uint8_t> data,
                                                         std::string_view signature) {
  if (signature.size() > kMaxSignatureText) return std::unexpected(std::string("signature too long"));
  auto lines = split_lines(signature);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("malformed signature"));
  }
  auto body = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The 74 bytes are the mark, the key id and a 64-byte signature; the second signature stands
  // alone in its 64 bytes.
  if (!body || body->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("malformed signature"));
  }
  const bool prehashed = (*body)[0] == 'E' && (*body)[1] == 'D';
  const bool legacy = (*body)[0] == 'E' && (*body)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("unsupported signature algorithm"));
  // Compared before any verification, so that a wrong key gets its own message instead of a
  // mismatch.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), body->begin() + 2)) {
    return std::unexpected(std::string("signature made with another key"));
  }
  std::span<const std::uint8_t> data_signature(body->data() + 10, 64);
  // Declared outside the branch because signed_message below may point into it.
  std::optional<std::array<std::uint8_t, 64>> digest;
  if (prehashed) {
    digest = blake2b512(data);
    if (!digest) return std::unexpected(std::string("cannot hash the package"));
  }
  std::span<const std::uint8_t> signed_message = prehashed ? std::span<const std::uint8_t>(*digest) : data;
  if (!ed25519_verify(key, data_signature, signed_message)) {
    return std::unexpected(std::string("signature does not match the package"));
  }
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this package's signature.
  std::vector<std::uint8_t> global_message(data_signature.begin(), data_signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, *global, global_message)) {
    return std::unexpected(std::string("trusted comment signature does not match"));
  }
  return {};
}

}  // namespace orbelune::config

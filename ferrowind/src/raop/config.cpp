/*
 * Checks a server configuration before use and turns the AirPlay 1 codec and encryption choices
 * into comma-separated text. validate_server_config tests the limits in a fixed order, hands the
 * two optional lists to validate_ap1_advertisement in between, and returns that advertisement once
 * the remaining checks pass. Failures come back as error values, and no state is kept between
 * calls.
 */
#include "raop/config.hpp"

#include <algorithm>
#include <set>

namespace ferrowind::raop {

namespace {
char encryption_char(EncryptionType t) {
  switch (t) {
    case EncryptionType::None: return '0';
    case EncryptionType::Rsa: return '1';
    case EncryptionType::FairPlay: return '3';
  }
  return '0';
}

template <class T>
bool has_duplicates(const std::vector<T>& v) {
  std::set<T> seen;
  // insert reports false for a value already in the set, which ends the scan: {0, 1, 0} stops at
  // its third element and yields true. An empty list yields false.
  return !std::ranges::all_of(v, [&](const T& x) { return seen.insert(x).second; });
}
}  // namespace

ServerConfig default_server_config() { return ServerConfig{}; }

ServerConfig set_video_sink_factory(ServerConfig config, std::shared_ptr<VideoSinkFactory> factory) {
  config.video_sink_factory = std::move(factory);
  return config;
}

std::string format_codec_list(const std::vector<std::uint8_t>& codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out.push_back(',');
    // to_string widens the byte to an integer, so code 1 is written as the digit "1" and not as a
    // control character.
    out += std::to_string(codes[i]);
  }
  return out;
}

Result<Ap1Advertisement> validate_ap1_advertisement(std::optional<std::vector<std::uint8_t>> codecs,
                                                    std::optional<std::vector<EncryptionType>> encryption) {
  // An absent option selects the default codecs 0 and 1, while a list that is present but empty is
  // refused.
  std::vector<std::uint8_t> codec_list = codecs.value_or(std::vector<std::uint8_t>{0, 1});
  if (codecs && codec_list.empty())
    return std::unexpected(ServerError::invalid_config("AP1 codec advertisement cannot be empty"));
  if (has_duplicates(codec_list))
    return std::unexpected(ServerError::invalid_config("AP1 codec advertisement contains duplicates"));
  std::vector<EncryptionType> enc_list = encryption.value_or(std::vector<EncryptionType>{EncryptionType::None});
  if (encryption && enc_list.empty())
    return std::unexpected(ServerError::invalid_config("AP1 encryption advertisement cannot be empty"));
  if (has_duplicates(enc_list))
    return std::unexpected(ServerError::invalid_config("AP1 encryption advertisement contains duplicates"));
  Ap1Advertisement ad;
  ad.codecs = format_codec_list(codec_list);
  // None followed by Rsa becomes "0,1"; the caller's order is kept.
  for (std::size_t i = 0; i < enc_list.size(); ++i) {
    if (i) ad.encryption_types.push_back(',');
    ad.encryption_types.push_back(encryption_char(enc_list[i]));
  }
  return ad;
}

Result<Ap1Advertisement> validate_server_config(const ServerConfig& config) {
  if (config.max_clients == 0) return std::unexpected(ServerError::max_clients(0));
  // The limit counts bytes, not characters: 64 pass and 65 are refused.
  if (config.password && config.password->size() > 64)
    return std::unexpected(ServerError::invalid_password_length(config.password->size()));
  // Runs before the lists are examined, so even an empty list gets this error outside AirPlay 1
  // mode. Past this point the other mode has neither option set and receives the default
  // advertisement.
  if (config.mode != AirPlayMode::AirPlay1 && (config.ap1_codecs || config.ap1_encryption_types))
    return std::unexpected(ServerError::invalid_config("AP1 advertisement options require AirPlayMode::AirPlay1"));
  auto ad = validate_ap1_advertisement(config.ap1_codecs, config.ap1_encryption_types);
  if (!ad) return ad;
  if (config.max_visitors == 0) return std::unexpected(ServerError::invalid_config("max visitors cannot be 0"));
  if (config.buffered_store_max_bytes == 0)
    return std::unexpected(ServerError::invalid_config("buffered audio store bound cannot be 0 bytes"));
  if (config.hardware_address && config.hardware_address->size() != 6)
    return std::unexpected(ServerError::invalid_hardware_address_length(config.hardware_address->size()));
  return ad;
}

}  // namespace ferrowind::raop

#pragma once

// Debian's ffmpeg as an independent encoder and decoder for the codec tests: a scratch
// directory, running the command line tool, and reading the containers it writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs /usr/bin/ffmpeg quietly with the arguments; true when it exited with 0 in time.
bool run_ffmpeg(const std::vector<std::string>& args, int timeout_seconds = 60);

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// An ALAC stream in a CAF file: the 48-byte cookie (24 zero bytes and the ALACSpecificConfig),
// the same config as the 36-byte "alac" atom decoders take as extradata, and the packets.
struct CafAlac {
  std::vector<std::uint8_t> cookie;
  std::vector<std::uint8_t> atom;
  std::vector<std::vector<std::uint8_t>> packets;
};
std::optional<CafAlac> parse_caf_alac(const std::vector<std::uint8_t>& file);

// ALAC packets of 16-bit interleaved PCM from libavcodec's encoder, a packet per
// frames_per_packet frames (shorter than the encoder's own frame length, so each packet carries
// its sample count); none when the encoder refuses.
std::optional<std::vector<std::vector<std::uint8_t>>> encode_alac_s16(const std::vector<std::int16_t>& interleaved,
                                                                      unsigned channels, unsigned sample_rate,
                                                                      unsigned frames_per_packet);

// Raw AAC access units of an ADTS stream, and the header fields of its first frame.
struct AdtsStream {
  std::uint8_t object_type = 0;  // audioObjectType: profile + 1
  std::uint8_t frequency_index = 0;
  std::uint8_t channel_config = 0;
  std::vector<std::vector<std::uint8_t>> units;
};
std::optional<AdtsStream> parse_adts(const std::vector<std::uint8_t>& file);

// 21 frames of AAC-LC from ffmpeg's encoder (tones at a third of full scale) and ffmpeg's own
// decoding of the same stream as interleaved floats, 1,024 frames a unit.
struct AacFixture {
  AdtsStream stream;
  std::vector<float> reference;
};
std::optional<AacFixture> make_aac_fixture(const ScratchDir& dir, unsigned channels, unsigned sample_rate);

}  // namespace ferrowind::test

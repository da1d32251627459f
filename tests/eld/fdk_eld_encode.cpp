// A test tool, built at test time against Debian's libfdk-aac packages unpacked in the build
// tree, never part of the program: encodes 16-bit interleaved PCM as raw AAC-ELD access units,
// the audio mirroring senders and AirPlay 1 "AAC-eld" senders send. Debian's ffmpeg has no ELD
// encoder, and FDK's example encoder cannot choose the 480-sample frame.
//
//   fdk_eld_encode <rate> <channels> <frame length> <bit rate> <input.s16le> <output>
//
// The output is the encoder's AudioSpecificConfig and then every access unit, each record a
// 2-byte big-endian length and the bytes. Errors go to standard error with exit status 1.

#include <aacenc_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "fdk_eld_encode: %s\n", what.c_str());
  return 1;
}

void put_record(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), bytes, bytes + n);
}

struct Encoder {
  HANDLE_AACENCODER handle = nullptr;
  ~Encoder() {
    if (handle != nullptr) aacEncClose(&handle);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: fdk_eld_encode <rate> <channels> <frame length> <bit rate> <input> <output>");
  const auto rate = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
  const auto channels = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
  const auto granule = static_cast<UINT>(std::strtoul(argv[3], nullptr, 10));
  const auto bitrate = static_cast<UINT>(std::strtoul(argv[4], nullptr, 10));
  if (channels != 1 && channels != 2) return fail("channels must be 1 or 2");

  std::ifstream in(argv[5], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[5]);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<INT_PCM> pcm(raw.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<INT_PCM>(static_cast<std::uint8_t>(raw[2 * i]) |
                                  (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));

  Encoder enc;
  if (aacEncOpen(&enc.handle, 0, channels) != AACENC_OK) return fail("aacEncOpen failed");
  const struct {
    AACENC_PARAM param;
    UINT value;
    const char* name;
  } params[] = {
      {AACENC_AOT, AOT_ER_AAC_ELD, "AACENC_AOT"},
      {AACENC_SBR_MODE, 0, "AACENC_SBR_MODE"},
      {AACENC_GRANULE_LENGTH, granule, "AACENC_GRANULE_LENGTH"},
      {AACENC_SAMPLERATE, rate, "AACENC_SAMPLERATE"},
      {AACENC_CHANNELMODE, static_cast<UINT>(channels == 1 ? MODE_1 : MODE_2), "AACENC_CHANNELMODE"},
      {AACENC_CHANNELORDER, 1, "AACENC_CHANNELORDER"},
      {AACENC_BITRATE, bitrate, "AACENC_BITRATE"},
      {AACENC_TRANSMUX, TT_MP4_RAW, "AACENC_TRANSMUX"},
  };
  for (const auto& p : params)
    if (aacEncoder_SetParam(enc.handle, p.param, p.value) != AACENC_OK) return fail(std::string(p.name) + " refused");
  if (aacEncEncode(enc.handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return fail("initialisation failed");
  // The encoder may adjust a setting it was given; an adjusted one would not be the stream asked for.
  for (const auto& p : params)
    if (aacEncoder_GetParam(enc.handle, p.param) != p.value) return fail(std::string(p.name) + " not kept");
  AACENC_InfoStruct info{};
  if (aacEncInfo(enc.handle, &info) != AACENC_OK) return fail("aacEncInfo failed");
  if (info.frameLength != granule) return fail("frame length not kept");

  std::vector<std::uint8_t> out;
  put_record(out, info.confBuf, info.confSize);

  const std::size_t frame_samples = std::size_t{granule} * channels;
  std::vector<UCHAR> unit(8192);
  std::size_t offset = 0;
  // One frame of input per call; the last calls flush (-1) until the encoder reports its end.
  for (int guard = 0; guard < 1000000; ++guard) {
    const bool flushing = offset >= pcm.size();
    const std::size_t n = flushing ? 0 : std::min(frame_samples, pcm.size() - offset);
    void* in_ptr = pcm.data() + offset;
    INT in_id = IN_AUDIO_DATA, in_size = static_cast<INT>(n * sizeof(INT_PCM)), in_el = sizeof(INT_PCM);
    void* out_ptr = unit.data();
    INT out_id = OUT_BITSTREAM_DATA, out_size = static_cast<INT>(unit.size()), out_el = 1;
    AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
    AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs in_args{flushing ? -1 : static_cast<INT>(n), 0};
    AACENC_OutArgs out_args{};
    const AACENC_ERROR err = aacEncEncode(enc.handle, &in_desc, &out_desc, &in_args, &out_args);
    if (err == AACENC_ENCODE_EOF) break;
    if (err != AACENC_OK) return fail("aacEncEncode failed with " + std::to_string(err));
    offset += static_cast<std::size_t>(out_args.numInSamples);
    if (out_args.numOutBytes > 0)
      put_record(out, unit.data(), static_cast<std::size_t>(out_args.numOutBytes));
    else if (flushing)
      break;
  }

  std::ofstream file(argv[6], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) return fail(std::string("cannot write ") + argv[6]);
  return 0;
}

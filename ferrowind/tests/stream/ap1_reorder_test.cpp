/*
 * Checks how stream announcements are parsed and how arriving RTP packets become an ordered run of
 * sample blocks. A description gives the codec, the largest packet and the silence length, and
 * new_reorder_buffer() builds a window on it. reorder_buffer_put() decrypts, decodes and stores a
 * packet; reorder_buffer_take() gives the next number's samples, silence for a missing one, or
 * nothing while the window still waits. Many window tests use one-frame stereo L16 packets whose
 * left sample names the packet. Where time matters it is passed in, so nothing has to sleep.
 */
#include "stream/ap1_reorder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>

#include "stream/sealed_audio.hpp"
#include "support/bytes.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using Codec = StreamDescription::Codec;
using enum ReorderPutResult;

// The leading 96 repeats the payload type of the rtpmap line; the eleven numbers after it are the
// ALAC settings, here 352 frames of 16-bit stereo at 44100 Hz.
constexpr std::string_view kAlacFmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";

// A refused row gives the first three fields and leaves the rest at their defaults, which are not
// compared. Sizes count samples over all channels: 352 stereo frames are 704.
struct DescriptionCase {
  std::string rtpmap;
  std::string fmtp;
  bool ok;
  Codec codec = Codec::L16;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::size_t max_samples = 0;
  std::size_t silence_len = 0;
};

TEST(StreamDescription, RtpmapAndFmtpForms) {
  const std::string alac(kAlacFmtp);
  // The rows fix a payload type up to 255, a rate of 8000 to 384000, one to eight channels (one
  // when left out) and an optional plus sign. AppleLossless and L16 match in other letter cases
  // too, while aac-eld is refused. L16 packets hold at most 4096 frames, so stereo gives 8192
  // samples. Eight channels give 16378 instead, which is (32768 - 12) / 2, the 16-bit samples of a
  // 32768-byte packet after its 12-byte header.
  const DescriptionCase cases[] = {
      {"96 AppleLossless", alac, true, Codec::Alac, 44100, 2, 704, 704},
      {"96 applelossless", alac, true, Codec::Alac, 44100, 2, 704, 704},
      {"96 APPLELOSSLESS/44100", alac, true, Codec::Alac, 44100, 2, 704, 704},
      {"  96 \t AppleLossless  ", alac, true, Codec::Alac, 44100, 2, 704, 704},
      {"96\u3000AppleLossless", alac, true, Codec::Alac, 44100, 2, 704, 704},
      {"96 AppleLossless extra", alac, false},
      {"96", alac, false},
      {"96 aac-eld/44100/2", "480", false},
      {"96 AAC-eld/44100", "480", true, Codec::AacEld, 44100, 1, 480, 480},
      {"96 AAC-lc/48000/2", "1024", true, Codec::AacLc, 48000, 2, 2048, 2048},
      {"96 AAC-eld/44100", "480 ", false},
      {"96 AAC-eld/44100", "", false},
      {"96 AAC-eld/44100/2", "8192", false},
      {"96 L16/44100/2", "anything", true, Codec::L16, 44100, 2, 8192, 704},
      {"96 L16/44100", "", true, Codec::L16, 44100, 1, 4096, 352},
      {"96 l16/44100/2", "", true, Codec::L16, 44100, 2, 8192, 704},
      {"+96 L16/44100/2", "", true, Codec::L16, 44100, 2, 8192, 704},
      {"96 L16/+44100/2", "", true, Codec::L16, 44100, 2, 8192, 704},
      {"96 L16/44100/8", "", true, Codec::L16, 44100, 8, 16378, 2816},
      {"96 L16/8000/2", "", true, Codec::L16, 8000, 2, 8192, 704},
      {"96 L16/384000/2", "", true, Codec::L16, 384000, 2, 8192, 704},
      {"96 L16/7999/2", "", false},
      {"96 L16/188/2", "", false},
      {"96 L16/384001/2", "", false},
      {"96 AAC-lc/4000/2", "1024", false},
      {"96 L16/44100/2/1", "", false},
      {"96 L16/44100/", "", false},
      {"96 L16", "", false},
      {"96 L16/0/2", "", false},
      {"96 L16/44100/0", "", false},
      {"96 L16/44100/256", "", false},
      {"96 L16/44100/9", "", false},
      {"96 L16/-44100/2", "", false},
      {"96 L16/4294967296/2", "", false},
      {"256 L16/44100/2", "", false},
      {"+ L16/44100/2", "", false},
      {"96 opus/48000/2", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtpmap + " | " + c.fmtp);
    const auto d = describe_stream(c.rtpmap, c.fmtp);
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    EXPECT_EQ(d->codec, c.codec);
    EXPECT_EQ(d->sample_rate, c.rate);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->max_samples, c.max_samples);
    EXPECT_EQ(d->silence_len, c.silence_len);
  }
}

TEST(StreamDescription, AlacFmtpItems) {
  // frameLength, compatibleVersion, bitDepth, pb, mb, kb, channels, maxRun, maxFrameBytes,
  // avgBitRate, sampleRate.
  const AlacConfig stereo{352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
  // Items are split at single spaces, so a doubled space leaves an empty item and the line is
  // refused; items past the eleventh are ignored. Numbers are narrowed before they are checked:
  // 272 becomes 16 in eight bits and passes, 256 becomes 0 and fails, and 65836 becomes 300 in
  // sixteen bits. 4294967296 does not fit 32 bits and is refused outright.
  const struct {
    std::string fmtp;
    std::optional<AlacConfig> config;  // none: refused
  } cases[] = {
      {"96 352 0 16 40 10 14 2 255 0 0 44100", stereo},
      {"96 352 0 16 40 10 14 2 255 0 0 44100 7 8", stereo},
      {"96 352 0 24 40 10 14 2 255 0 0 48000", AlacConfig{352, 0, 24, 40, 10, 14, 2, 255, 0, 0, 48000}},
      {"96 352 0 272 40 10 14 2 255 0 0 44100", stereo},        // stored as 16
      {"96 352 0 256 40 10 14 2 255 0 0 44100", std::nullopt},  // stored as 0
      {"96 352 0 8 40 10 14 2 255 0 0 44100", std::nullopt},
      {"96 352 0 32 40 10 14 2 255 0 0 44100", std::nullopt},
      {"96 352 0 16 40 10 14 2 255 0 0", std::nullopt},
      {"96 352 0 16 40 10 14 2 255 0  0 44100", std::nullopt},
      {"96 352 0 16 40 10 14 -1 255 0 0 44100", std::nullopt},
      {"96 0 0 16 40 10 14 2 255 0 0 44100", std::nullopt},
      {"96 352 0 16 40 10 14 0 255 0 0 44100", std::nullopt},
      {"96 352 0 16 40 10 14 2 255 0 0 0", std::nullopt},
      {"96 4096 0 16 40 10 14 8 255 0 0 44100", AlacConfig{4096, 0, 16, 40, 10, 14, 8, 255, 0, 0, 44100}},
      {"96 352 0 16 40 10 14 2 255 0 0 188", std::nullopt},
      {"96 352 0 16 40 10 14 2 255 0 0 8000", AlacConfig{352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 8000}},
      {"96 352 0 16 40 10 14 2 255 0 0 384000", AlacConfig{352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 384000}},
      {"96 352 0 16 40 10 14 2 255 0 0 384001", std::nullopt},
      {"96 4097 0 16 40 10 14 2 255 0 0 44100", std::nullopt},
      {"96 352 0 16 40 10 14 9 255 0 0 44100", std::nullopt},
      {"96 4294967296 0 16 40 10 14 2 255 0 0 44100", std::nullopt},
      // Every field in its place, maxRun at its 16 bits.
      {"96 352 1 16 41 11 15 2 65836 7 9 44100", AlacConfig{352, 1, 16, 41, 11, 15, 2, 300, 7, 9, 44100}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmtp);
    const auto d = describe_stream("96 AppleLossless", c.fmtp);
    ASSERT_EQ(d.has_value(), c.config.has_value());
    if (!c.config) continue;
    EXPECT_EQ(d->alac, *c.config);
    EXPECT_EQ(d->sample_rate, c.config->sample_rate);
    EXPECT_EQ(d->channels, c.config->channels);
    // The widening comes before the multiplication. The largest accepted row gives 4096 * 8 =
    // 32768 samples.
    EXPECT_EQ(d->max_samples, std::size_t{c.config->frame_length} * c.config->channels);
    // A gap in an ALAC stream is filled with a full packet's length, whereas L16 starts from 352
    // frames.
    EXPECT_EQ(d->silence_len, d->max_samples);
  }
  const auto d = describe_stream("96 AppleLossless", "96 352 0 16 40 10 14 2 255 0 0 44100");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->alac, (AlacConfig{352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100}));
  const auto cookie = alac_cookie(d->alac);
  // After 24 zero bytes come big-endian fields: 0x160 is 352 frames, 0x10 is 16 bits, 0x28, 0x0a
  // and 0x0e are 40, 10 and 14, 0xff is the longest run and 0xac44 the rate 44100.
  EXPECT_EQ(Bytes(cookie.begin(), cookie.end()), test::concat({Bytes(24, 0), test::hex("00000160"
                                                                                       "00"
                                                                                       "10"
                                                                                       "28"
                                                                                       "0a"
                                                                                       "0e"
                                                                                       "02"
                                                                                       "00ff"
                                                                                       "00000000"
                                                                                       "00000000"
                                                                                       "0000ac44")}));
}

// A keyless realtime stream's description is made as a value; it is what the AirPlay 1 texts
// that say the same give, refusals included.
TEST(StreamDescription, ValuesAreKeptAndRefusedAsTheTextsThatSayTheSame) {
  // `made` may hold a refusal, so a row can pair a bad text with an equally bad value.
  struct Case {
    std::string rtpmap;
    std::string fmtp;
    std::expected<StreamDescription, StreamRefusal> made;
  };
  // The caller gives rate, bits, channels and frames. The equality test below therefore also needs
  // stream_alac_config() to fill in 40, 10, 14 and 255 as the texts have them.
  const auto alac = [](std::uint32_t rate, std::uint8_t bits, std::uint8_t channels, std::uint32_t frames) {
    return describe_alac_stream(stream_alac_config({rate, bits, channels}, frames));
  };
  const Case cases[] = {
      {"96 L16/44100/2", "", describe_l16_stream(44100, 2)},
      {"96 L16/8000/1", "", describe_l16_stream(8000, 1)},
      {"96 L16/7999/2", "", describe_l16_stream(7999, 2)},
      {"96 L16/44100/9", "", describe_l16_stream(44100, 9)},
      {"96 L16/0/2", "", describe_l16_stream(0, 2)},
      {"96 AAC-lc/44100/2", "1024", describe_aac_stream(Codec::AacLc, 44100, 2, 1024)},
      {"96 AAC-eld/48000/1", "480", describe_aac_stream(Codec::AacEld, 48000, 1, 480)},
      {"96 AAC-eld/44100/2", "8192", describe_aac_stream(Codec::AacEld, 44100, 2, 8192)},
      {"96 AAC-lc/44100/2", "0", describe_aac_stream(Codec::AacLc, 44100, 2, 0)},
      {"96 AppleLossless", "96 352 0 16 40 10 14 2 255 0 0 44100", alac(44100, 16, 2, 352)},
      {"96 AppleLossless", "96 4096 0 24 40 10 14 2 255 0 0 48000", alac(48000, 24, 2, 4096)},
      {"96 AppleLossless", "96 352 0 8 40 10 14 2 255 0 0 44100", alac(44100, 8, 2, 352)},
      {"96 AppleLossless", "96 4097 0 16 40 10 14 2 255 0 0 44100", alac(44100, 16, 2, 4097)},
      {"96 AppleLossless", "96 352 0 16 40 10 14 9 255 0 0 44100", alac(44100, 16, 9, 352)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtpmap + " | " + c.fmtp);
    const auto read = describe_stream(c.rtpmap, c.fmtp);
    // The table does not say which rows are refused. The test asks that both ways agree, down to
    // the kind and reason of a refusal.
    ASSERT_EQ(c.made.has_value(), read.has_value());
    if (read) {
      EXPECT_EQ(*c.made, *read);
    } else {
      EXPECT_EQ(c.made.error().kind, read.error().kind);
      EXPECT_EQ(c.made.error().reason, read.error().reason);
    }
  }
}

// An RTP packet of big-endian 16-bit samples.
Bytes l16_packet(std::uint16_t seq, std::initializer_list<std::int16_t> samples) {
  // 0x80 is RTP version 2 and 0x60 is payload type 96; bytes 2 and 3 hold the sequence number,
  // high byte first. Timestamp and source id are the same in all these packets, so their order can
  // come from the sequence number alone.
  Bytes p = {0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 1, 0, 0xA, 0xB,
             0xC,  0xD};
  for (auto s : samples) {
    // The shift is done on the unsigned value: -2 is 0xFFFE and goes out as FF FE.
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    p.push_back(static_cast<std::uint8_t>(s));
  }
  return p;
}

// Stereo L16: each packet carries one frame whose left sample is the sequence number.
int tag(std::uint16_t seq) { return seq % 30000 + 1; }
// tag() gives 1 to 30000, which fits a signed sample and cannot be mistaken for silence: 0 becomes
// 1, 65535 becomes 5536. Numbers 30000 apart share a tag.
Bytes frame(std::uint16_t seq) { return l16_packet(seq, {static_cast<std::int16_t>(tag(seq)), 0}); }

RtpReorderBuffer stereo_l16() {
  auto b = new_reorder_buffer("96 L16/44100/2", "", std::nullopt);
  EXPECT_TRUE(b);
  return std::move(*b);
}

// What a take gives: the left sample's sequence number, -1 for silence, none for nothing.
std::optional<int> take(RtpReorderBuffer& b, bool force) {
  // Multiplying by 32768 undoes the scaling to floats. A block with sound that is not a single
  // frame with a non-zero left sample gives -2, which no test expects. An empty block counts as
  // silence.
  const auto s = reorder_buffer_take(b, force);
  if (!s) return std::nullopt;
  if (s->size() == 2 && (*s)[0] != 0.0f) return static_cast<int>(std::lround((*s)[0] * 32768.0f));
  for (float f : *s)
    if (f != 0.0f) return -2;
  return -1;
}

// The last argument makes the buffer go by the header's sequence number, as datagrams need; false
// is the TCP form tested further down.
ReorderPutResult put(RtpReorderBuffer& b, std::uint16_t seq) { return reorder_buffer_put(b, frame(seq), true); }

TEST(ReorderBuffer, WindowCases) {
  {
    SCOPED_TRACE("first packet starts the window at any sequence number");
    auto b = stereo_l16();
    EXPECT_EQ(take(b, true), std::nullopt);
    EXPECT_EQ(put(b, 5000), Stored);
    // read_seq is the next number to give out and write_seq the furthest one known. The first
    // packet sets both, and the take below moves read_seq on to 5001.
    EXPECT_EQ(b.read_seq, 5000);
    EXPECT_EQ(b.write_seq, 5000);
    EXPECT_EQ(take(b, false), tag(5000));
    EXPECT_EQ(take(b, true), std::nullopt);  // write_seq is one behind read_seq
  }
  {
    SCOPED_TRACE("late, duplicate, ahead by 31 and by 32");
    auto b = stereo_l16();
    EXPECT_EQ(put(b, 100), Stored);
    EXPECT_EQ(put(b, 99), Dropped);
    EXPECT_EQ(put(b, 101), Stored);
    EXPECT_EQ(put(b, 101), Dropped);
    EXPECT_EQ(put(b, 131), Stored);  // 31 ahead of read_seq 100: no restart
    EXPECT_EQ(b.read_seq, 100);
    EXPECT_EQ(take(b, false), tag(100));
    EXPECT_EQ(take(b, false), tag(101));
    // 32 ahead of read_seq 102: held aside while the window moves on to it, 131 kept.
    EXPECT_EQ(put(b, 134), Stored);
    EXPECT_EQ(put(b, 135), Dropped);  // one packet beyond the far edge at a time
    EXPECT_EQ(put(b, 134), Dropped);
    EXPECT_EQ(b.read_seq, 102);
    // write_seq already names 134, although that packet is still held in `beyond` and has no slot
    // yet.
    EXPECT_EQ(b.write_seq, 134);
    EXPECT_EQ(take(b, false), -1);  // 102: 32 later numbers known
    EXPECT_EQ(take(b, false), -1);  // 103: 31
    // read_seq is now 104, and 134 - 104 = 30 is one short of the 31 later numbers that let an
    // unforced take give up on a packet.
    EXPECT_EQ(take(b, false), std::nullopt);
    // The two takes brought 134 within reach, so it has moved from `beyond` into its slot.
    EXPECT_TRUE(b.slots[134 % kReorderSlots].ready);
    EXPECT_FALSE(b.beyond.ready);
    // 133 arrives after 134 but is still ahead of read_seq, so it is stored and later plays in its
    // place.
    EXPECT_EQ(put(b, 133), Stored);
    // 104 to 130 did not come: 27 blocks of silence, forced because an unforced take would go on
    // waiting.
    for (std::uint16_t seq = 104; seq <= 130; ++seq) EXPECT_EQ(take(b, true), -1);
    EXPECT_EQ(take(b, false), tag(131));
    EXPECT_EQ(take(b, true), -1);
    EXPECT_EQ(take(b, false), tag(133));
    EXPECT_EQ(take(b, false), tag(134));
    EXPECT_EQ(take(b, true), std::nullopt);
    EXPECT_EQ(b.gaps_skipped, 0u);
  }
  {
    SCOPED_TRACE("sequence numbers wrap at 65535");
    auto b = stereo_l16();
    EXPECT_EQ(put(b, 65534), Stored);
    // Distances are taken modulo 65536: from 65534 to 1 is 3 ahead, while 65533 is one behind and
    // comes too late.
    EXPECT_EQ(put(b, 1), Stored);  // 3 ahead
    EXPECT_EQ(b.write_seq, 1);
    EXPECT_TRUE(b.slots[1].ready);
    EXPECT_EQ(put(b, 65533), Dropped);  // behind, across the wrap
    EXPECT_EQ(take(b, false), tag(65534));
    EXPECT_EQ(take(b, true), -1);  // 65535 missing
    EXPECT_EQ(take(b, true), -1);  // 0 missing
    EXPECT_EQ(take(b, false), tag(1));
  }
  {
    SCOPED_TRACE("an unforced take waits until 31 later numbers are known");
    auto b = stereo_l16();
    EXPECT_EQ(put(b, 10), Stored);
    EXPECT_EQ(take(b, false), tag(10));
    EXPECT_EQ(put(b, 41), Stored);  // read_seq 11, write_seq - read_seq = 30
    EXPECT_EQ(take(b, false), std::nullopt);
    EXPECT_EQ(put(b, 42), Stored);  // now 31
    EXPECT_EQ(take(b, false), -1);
    // Giving silence moves the window on by one number, just as playing a packet does.
    EXPECT_EQ(b.read_seq, 12);
    EXPECT_EQ(take(b, true), -1);  // forced: silence at once
  }
}

// A stream played as the receiving task plays it: every packet put as it arrives, then taken
// until the window waits; at the end, forced takes empty the window.
std::vector<int> play_arrivals(RtpReorderBuffer& b, const std::vector<std::uint16_t>& arrivals) {
  std::vector<int> played;
  for (auto seq : arrivals) {
    // The result is not checked, since some arrival lists hold repeats that must be dropped; the
    // played list tells whether that went right.
    put(b, seq);
    while (const auto t = take(b, false)) played.push_back(*t);
  }
  while (const auto t = take(b, true)) played.push_back(*t);
  return played;
}

// Every packet the window holds is played, in sequence order, and only what never came is
// silence.
TEST(ReorderBuffer, PlaysEveryHeldPacketInOrder) {
  using Seqs = std::vector<std::uint16_t>;
  // The numbers from `first` on, `count` of them, without `lost`.
  const auto stream = [](std::uint16_t first, int count, const Seqs& lost) {
    Seqs out;
    for (int i = 0; i < count; ++i) {
      // The cast wraps the sequence: 65500 + 36 becomes 0.
      const auto seq = static_cast<std::uint16_t>(first + i);
      if (std::find(lost.begin(), lost.end(), seq) == lost.end()) out.push_back(seq);
    }
    return out;
  };
  // Moves one number `places` later, at the most to the end: {1, 2, 3, 4} with 2 moved by one
  // gives {1, 3, 2, 4}. The number must be in the list, and the target is worked out before
  // erase() makes the iterator invalid.
  const auto moved = [](Seqs s, std::uint16_t seq, std::size_t places) {
    const auto at = std::find(s.begin(), s.end(), seq);
    const auto to = std::min(static_cast<std::size_t>(at - s.begin()) + places, s.size() - 1);
    s.erase(at);
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(to), seq);
    return s;
  };
  // {5, 6} becomes {5, 5, 6, 6}. A repeat thus arrives right after its packet was played or,
  // behind a gap, while it is still held.
  const auto twice = [](const Seqs& s) {
    Seqs out;
    for (auto seq : s) out.insert(out.end(), {seq, seq});
    return out;
  };
  // After the first, which starts the window.
  const auto swapped_pairs = [](Seqs s) {
    // Starting at 2 swaps entries 1 and 2, then 3 and 4. Entry 0 stays, because a lower number
    // that follows the one starting the window would be dropped as late.
    for (std::size_t i = 2; i < s.size(); i += 2) std::swap(s[i - 1], s[i]);
    return s;
  };
  struct Case {
    const char* name;
    std::uint16_t first;
    int count;
    Seqs lost;
    Seqs arrivals;
  };
  // Several rows sit right at the edge. With 100 lost, 132 arriving before 131 lies 32 ahead and
  // is held aside, and 131 must still find its place. Thirty places late, 131 comes after 161,
  // just before 162 would make 31 later numbers known and turn it into silence. After the run of
  // 40, packet 140 lies 40 ahead of the awaited 100.
  const Case cases[] = {
      {"one gap", 1000, 100, {1040}, stream(1000, 100, {1040})},
      {"two gaps 31 apart", 0, 200, {100, 131}, stream(0, 200, {100, 131})},
      {"two gaps 32 apart", 0, 200, {100, 132}, stream(0, 200, {100, 132})},
      {"a run of 40 lost, longer than the window", 0, 200, stream(100, 40, {}), stream(0, 200, stream(100, 40, {}))},
      {"a late packet at the far edge", 0, 200, {100}, moved(stream(0, 200, {100}), 131, 1)},
      {"the packet at the far edge 30 places late", 0, 200, {100}, moved(stream(0, 200, {100}), 131, 30)},
      {"gaps across the wrap", 65500, 120, {65535, 0, 31}, stream(65500, 120, {65535, 0, 31})},
      {"every packet twice", 65530, 80, {65534, 29}, twice(stream(65530, 80, {65534, 29}))},
      {"a packet again after it was played",
       0,
       100,
       {50},
       [&] {
         // 60 and 20 come once more after 99, when the window has passed them, and must add
         // nothing to what is played.
         Seqs s = stream(0, 100, {50});
         s.push_back(60);
         s.push_back(20);
         return s;
       }()},
      {"pairs swapped", 65400, 200, {}, swapped_pairs(stream(65400, 200, {}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = stereo_l16();
    std::vector<int> expected;
    for (int i = 0; i < c.count; ++i) {
      const auto seq = static_cast<std::uint16_t>(c.first + i);
      const bool lost = std::find(c.lost.begin(), c.lost.end(), seq) != c.lost.end();
      // One entry for each number of the stream: its tag, or -1 where silence has to stand in for
      // it.
      expected.push_back(lost ? -1 : tag(seq));
    }
    EXPECT_EQ(play_arrivals(b, c.arrivals), expected);
    EXPECT_EQ(b.missing_played, c.lost.size());
    EXPECT_EQ(b.gaps_skipped, 0u);
  }
}

// An L16 packet of `frames` frames whose first sample tags it.
Bytes tagged_packet(std::uint16_t seq, std::size_t frames, std::size_t channels) {
  // Starts from the bare header and grows it with zero samples to 12 + frames * channels * 2
  // bytes; 2047 frames of eight channels make 32764. Setting the first sample alone is enough to
  // tell the packet from silence.
  Bytes p = l16_packet(seq, {});
  p.resize(12 + frames * channels * 2, 0);
  const auto t = static_cast<std::uint16_t>(tag(seq));
  p[12] = static_cast<std::uint8_t>(t >> 8);
  p[13] = static_cast<std::uint8_t>(t);
  return p;
}

// A gap is played as silence only while it stands for at most a second at the stream's rate;
// a longer one starts the window afresh at the packet after it. The packet after the gap comes
// when it would have at the stream's pace.
TEST(ReorderBuffer, TheSilenceOfAGapIsBoundedToASecond) {
  // The limit follows the sample rate, not the number of packets: in the last row 30 * 2047 =
  // 61,410 frames is a small part of a second at 384000 Hz.
  const struct {
    const char* rtpmap;
    std::size_t channels;
    std::size_t frames;
    std::uint16_t missing;
    bool played_as_silence;
  } cases[] = {
      {"96 L16/8000/2", 2, 352, 22, true},     // 7,744 frames
      {"96 L16/8000/2", 2, 352, 23, false},    // 8,096
      {"96 L16/44100/1", 1, 4096, 10, true},   // 40,960
      {"96 L16/44100/1", 1, 4096, 11, false},  // 45,056
      {"96 L16/44100/2", 2, 352, 30, true},
      {"96 L16/44100/2", 2, 352, 125, true},   // 44,000: beyond the window, played as silence
      {"96 L16/44100/2", 2, 352, 126, false},  // 44,352
      {"96 L16/384000/8", 8, 2047, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rtpmap) + " missing " + std::to_string(c.missing));
    auto b = new_reorder_buffer(c.rtpmap, "", std::nullopt);
    ASSERT_TRUE(b);
    const auto t0 = std::chrono::steady_clock::time_point() + 1h;
    ASSERT_EQ(reorder_buffer_put(*b, tagged_packet(100, c.frames, c.channels), true, t0), Stored);
    // Taking packet 100 first moves the window to 101, so the gap is exactly `missing` numbers
    // long.
    ASSERT_TRUE(reorder_buffer_take(*b, true, t0));
    const auto next = static_cast<std::uint16_t>(101 + c.missing);
    // The arrival time is that of a steady sender: with 23 missing at 8000 Hz, 24 * 352 = 8448
    // frames put the next packet 1.056 s after the first.
    const auto due = t0 +
                     std::chrono::microseconds((c.missing + 1) * c.frames * 1'000'000 / b->description.sample_rate);
    ASSERT_EQ(reorder_buffer_put(*b, tagged_packet(next, c.frames, c.channels), true, due), Stored);
    std::size_t silent = 0;
    std::optional<std::span<const float>> s;
    // The count in the condition ends the loop should silence come without end. When a block with
    // sound ends it, that block stays in s for the checks below.
    while (silent <= c.missing && (s = reorder_buffer_take(*b, true)) && (*s)[0] == 0.0f) {
      ASSERT_EQ(s->size(), c.frames * c.channels);
      ++silent;
    }
    EXPECT_EQ(silent, c.played_as_silence ? c.missing : 0u);
    // After the silence, or at once after the restart: the packet after the gap.
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), c.frames * c.channels);
    EXPECT_EQ(std::lround((*s)[0] * 32768.0f), tag(next));
    EXPECT_EQ(b->missing_played, c.played_as_silence ? c.missing : 0u);
    EXPECT_EQ(b->gaps_skipped, c.played_as_silence ? 0u : 1u);
    EXPECT_EQ(reorder_buffer_take(*b, true), std::nullopt);
  }
}

// A gap is measured in the stream's announced packets, whatever length its packets have: one-
// frame packets far apart cannot pass for a short gap.
TEST(ReorderBuffer, AGapIsMeasuredInTheAnnouncedPackets) {
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  // Each missing number counts as 352 frames, although these packets hold one. A jump of 126
  // leaves 125 missing, or 44,000 frames, still under 44,100; a jump of 127 leaves 126, or 44,352.
  const struct {
    std::uint16_t jump;
    bool played_as_silence;
  } cases[] = {{2, true}, {126, true}, {127, false}, {30000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jump);
    auto b = stereo_l16();
    ASSERT_EQ(reorder_buffer_put(b, frame(1000), true, t0), Stored);
    ASSERT_TRUE(reorder_buffer_take(b, true, t0));
    const auto next = static_cast<std::uint16_t>(1000 + c.jump);
    // Two seconds is more than the longest silence allowed, so the length of the gap decides and
    // not the time that passed.
    ASSERT_EQ(reorder_buffer_put(b, frame(next), true, t0 + 2s), Stored);
    std::vector<int> played;
    while (const auto t = take(b, true)) played.push_back(*t);
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played.back(), tag(next));
    // A jump of 126 plays 125 blocks of silence and then the packet, 126 in all; after a restart
    // the packet plays alone.
    EXPECT_EQ(played.size(), c.played_as_silence ? c.jump : 1u);
    EXPECT_EQ(b.gaps_skipped, c.played_as_silence ? 0u : 1u);
  }
}

// Packets 120 numbers apart at 100 a second: each gap would stand for 0.95 s. The silence the
// gaps add never runs ahead of the time that passed: over the flood the stream plays at most
// its time and the second's allowance, every packet that came among it, in order.
TEST(ReorderBuffer, AFloodOfGapsPlaysNoMoreThanTheTimeThatPassed) {
  auto b = stereo_l16();
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  constexpr int kDatagrams = 400;
  std::size_t frames = 0;
  std::vector<int> tags;
  for (int n = 0; n < kDatagrams; ++n) {
    // The last number of the flood is 399 * 120 = 47,880, so the sequence does not wrap.
    const auto seq = static_cast<std::uint16_t>(n * 120);
    const auto now = t0 + n * 10ms;
    reorder_buffer_put(b, tagged_packet(seq, 352, 2), true, now);
    while (const auto s = reorder_buffer_take(b, true, now)) {
      frames += s->size() / 2;
      // A number passed over without silence comes out as an empty block, so the size is checked
      // before the first sample is read.
      if (!s->empty() && (*s)[0] != 0.0f) tags.push_back(static_cast<int>(std::lround((*s)[0] * 32768.0f)));
    }
  }
  const double seconds = static_cast<double>(frames) / 44100.0;
  // The bound is 399 * 0.010 + 1 = 4.99 s. The 400 packets themselves are 140,800 frames, or 3.19
  // s, which leaves room for less than two gaps of 0.95 s. That is why so many gaps must be
  // skipped below.
  EXPECT_LE(seconds, (kDatagrams - 1) * 0.010 + 1.0);
  ASSERT_EQ(tags.size(), static_cast<std::size_t>(kDatagrams));
  for (int n = 0; n < kDatagrams; ++n) EXPECT_EQ(tags[n], tag(static_cast<std::uint16_t>(n * 120)));
  EXPECT_GT(b.gaps_skipped, 300u);
  // Once the time has passed, a gap plays as silence again.
  const auto later = t0 + kDatagrams * 10ms + 1s;
  const auto seq = static_cast<std::uint16_t>(kDatagrams * 120);
  const auto skipped = b.gaps_skipped;
  reorder_buffer_put(b, tagged_packet(seq, 352, 2), true, later);
  EXPECT_EQ(b.gaps_skipped, skipped);
}

// With packets held, the window plays them first; what the credit cannot pay for is passed
// over without silence, and nothing held is lost for it.
TEST(ReorderBuffer, AMissingPacketBeyondTheCreditIsPassedOverAndTheRestPlayed) {
  auto b = stereo_l16();
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  // More than a second of audio, held at once, spends the credit as it plays.
  for (std::uint16_t seq : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13})
    ASSERT_EQ(reorder_buffer_put(b, tagged_packet(seq, 4096, 2), true, t0), Stored);
  std::vector<std::size_t> sizes;
  while (const auto s = reorder_buffer_take(b, true, t0)) sizes.push_back(s->size());
  // Packets 0 to 10 are 11 * 4096 = 45,056 frames, more than the 44,100 of a second. Number 11
  // then comes out as an empty block and not as nullopt, so the loop above goes on to 12 and 13.
  std::vector<std::size_t> expected(11, 8192);
  expected.insert(expected.end(), {0, 8192, 8192});
  EXPECT_EQ(sizes, expected);
  // A single number passed over inside the window is counted here, apart from the restarts counted
  // in gaps_skipped.
  EXPECT_EQ(b.missing_skipped, 1u);
  EXPECT_EQ(b.missing_played, 0u);
}

TEST(ReorderBuffer, SilenceLengthFollowsTheLastL16Packet) {
  auto b = stereo_l16();
  EXPECT_EQ(reorder_buffer_put(b, l16_packet(1, {1, 2, 3, 4}), true), Stored);
  EXPECT_EQ(b.silence_len, 4u);
  // Number 2 is missing. Its silence takes the 6 samples of packet 3, the last one stored, and not
  // the 4 of packet 1 that plays before it.
  EXPECT_EQ(reorder_buffer_put(b, l16_packet(3, {1, 2, 3, 4, 5, 6}), true), Stored);
  EXPECT_EQ(b.silence_len, 6u);
  ASSERT_TRUE(reorder_buffer_take(b, true));
  const auto gap = reorder_buffer_take(b, true);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->size(), 6u);
}

TEST(ReorderBuffer, RejectsMalformedPackets) {
  auto b = stereo_l16();
  // The refused packets leave nothing behind: those with a header carry number 1, and the packet
  // stored at the end still goes in under that number.
  EXPECT_EQ(reorder_buffer_put(b, l16_packet(1, {1, 2, 3}), true), Rejected);  // 6 bytes: not whole frames
  EXPECT_EQ(reorder_buffer_put(b, l16_packet(1, {}), true), Rejected);
  EXPECT_EQ(reorder_buffer_put(b, Bytes(11, 0), true), Rejected);
  Bytes huge = l16_packet(1, {});
  huge.resize(32769, 0);
  EXPECT_EQ(reorder_buffer_put(b, huge, true), Rejected);
  // At most 4096 frames a packet, as any stream's.
  huge.resize(12 + 4097 * 4);
  EXPECT_EQ(reorder_buffer_put(b, huge, true), Rejected);
  huge.resize(12 + 4096 * 4);
  EXPECT_EQ(reorder_buffer_put(b, huge, true), Stored);
  EXPECT_EQ(reorder_buffer_take(b, true)->size(), 8192u);
}

TEST(ReorderBuffer, TcpPacketsAreStoredUnderReadSeq) {
  auto b = stereo_l16();
  EXPECT_EQ(reorder_buffer_put(b, frame(7), false), Stored);  // first packet: read_seq 0
  EXPECT_EQ(take(b, true), tag(7));
  EXPECT_EQ(reorder_buffer_put(b, frame(9000), false), Stored);  // header ignored
  // The second packet went in under 1, the number after the one just played, so the next take
  // finds it without a gap.
  EXPECT_EQ(b.write_seq, 1);
  EXPECT_EQ(take(b, true), tag(9000));
  // One sample is half a stereo frame. The refusal must leave write_seq alone, or the forced take
  // below would see a missing packet and give silence.
  EXPECT_EQ(reorder_buffer_put(b, l16_packet(5, {1}), false), Rejected);
  EXPECT_EQ(take(b, true), std::nullopt);  // no silence for a packet that failed
}

TEST(ReorderBuffer, Flush) {
  auto b = stereo_l16();
  EXPECT_EQ(put(b, 90), Stored);
  EXPECT_EQ(put(b, 91), Stored);
  // Flushing to 100 empties the slots and sets where the window goes on, so 99 then counts as
  // late.
  reorder_buffer_flush(b, 100);
  for (const auto& slot : b.slots) EXPECT_FALSE(slot.ready);
  EXPECT_EQ(take(b, true), std::nullopt);
  EXPECT_EQ(put(b, 99), Dropped);
  EXPECT_EQ(put(b, 100), Stored);
  EXPECT_EQ(take(b, false), tag(100));
  // Neither value is a 16-bit sequence number, so the flush names no restart point and the next
  // packet starts the window wherever it stands, as at the beginning.
  for (std::int32_t restart : {-1, 65536}) {
    reorder_buffer_flush(b, restart);
    EXPECT_TRUE(b.first_packet);
    EXPECT_EQ(put(b, 3), Stored);
    EXPECT_EQ(take(b, false), tag(3));
  }
}

// Encrypts the whole 16-byte blocks in place and leaves a tail as it is: 28 bytes would give 16
// encrypted and 12 in clear. With padding off and whole blocks, EVP_EncryptUpdate() writes all the
// output, so no final call is needed.
Bytes encrypt_cbc(const Bytes& key, const Bytes& iv, Bytes data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  const std::size_t whole = data.size() / 16 * 16;
  EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(whole));
  EVP_CIPHER_CTX_free(ctx);
  return data;
}

TEST(ReorderBuffer, EncryptedPayloadsDecryptWholeBlocksFromTheIv) {
  const Bytes key = test::hex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = test::hex("f0e0d0c0b0a090807060504030201000");
  auto b = new_reorder_buffer("96 L16/44100/2", "", StreamKey{util::SecretBytes(key), util::SecretBytes(iv)});
  ASSERT_TRUE(b);

  // 28 bytes of payload: the first 16 encrypted, the last 12 in clear.
  const Bytes plain = l16_packet(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  Bytes wire(plain.begin(), plain.begin() + 12);
  const Bytes payload(plain.begin() + 12, plain.end());
  const Bytes enc = encrypt_cbc(key, iv, Bytes(payload.begin(), payload.begin() + 16));
  wire.insert(wire.end(), enc.begin(), enc.end());
  wire.insert(wire.end(), payload.begin() + 16, payload.end());
  for (std::uint16_t seq : {1, 2}) {  // identical ciphertext decrypts alike: no chain across packets
    // This changes just the low byte of the sequence number. The header is not encrypted, so the
    // payload can stay as it is.
    wire[3] = static_cast<std::uint8_t>(seq);
    ASSERT_EQ(reorder_buffer_put(*b, wire, true), Stored);
    const auto s = reorder_buffer_take(*b, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 14u);
    for (int i = 0; i < 14; ++i) EXPECT_FLOAT_EQ((*s)[i], static_cast<float>(i + 1) / 32768.0f);
  }
  // A 15-byte payload is read as it came (here it is not whole frames, so it is refused).
  Bytes odd = l16_packet(5, {});
  // 12 header bytes and 15 of payload, one byte short of a cipher block.
  odd.resize(27, 0);
  EXPECT_EQ(reorder_buffer_put(*b, odd, true), Rejected);
  // Six samples are 12 bytes, less than a block, so they are read in clear in spite of the key:
  // 0x0102 comes out as 258.
  Bytes short_packet = l16_packet(3, {0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c});
  ASSERT_EQ(reorder_buffer_put(*b, short_packet, true), Stored);
  EXPECT_FLOAT_EQ((*reorder_buffer_take(*b, true))[0], static_cast<float>(0x0102) / 32768.0f);
}

// Writes bits most significant first, as an ALAC packet is read.
struct BitWriter {
  Bytes bytes;
  int used = 0;
  // Starts a new zero byte at each multiple of eight bits and sets the ones from the top down:
  // put(1, 3) on an empty writer leaves 0x20. n may be as large as 32.
  void put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
      ++used;
    }
  }
};

// An uncompressed ("escape") channel-pair packet of the given frames.
Bytes alac_escape_packet(const std::vector<std::array<std::int32_t, 2>>& frames, int bits, bool with_count) {
  BitWriter w;
  w.put(1, 3);   // channel pair element
  w.put(0, 4);   // instance
  w.put(0, 12);  // unused
  w.put(with_count ? 1 : 0, 1);
  w.put(0, 2);  // no shifted bytes
  w.put(1, 1);  // escape
  // A packet with fewer frames than the configured length has to state its count; without one, the
  // decoder expects the configured length.
  if (with_count) w.put(static_cast<std::uint32_t>(frames.size()), 32);
  // The mask keeps the low bits of the two's complement form: -1 goes out as 0xFFFF at 16 bits and
  // 0xFFFFFF at 24. The shift needs `bits` to be below 32.
  for (const auto& f : frames)
    for (auto s : f) w.put(static_cast<std::uint32_t>(s) & ((1u << bits) - 1), bits);
  w.put(7, 3);  // end tag
  return w.bytes;
}

// Puts a ready-made payload behind a 12-byte header like that of l16_packet(), with timestamp and
// source id zero.
Bytes rtp(std::uint16_t seq, const Bytes& payload) {
  Bytes p = {0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(ReorderBuffer, AlacPacketsOf16And24BitsDecodeToFloats) {
  for (int bits : {16, 24}) {
    SCOPED_TRACE(bits);
    // The frame length of 4 keeps the packets small and makes max_samples 4 * 2 = 8.
    auto b = new_reorder_buffer("96 AppleLossless", "96 4 0 " + std::to_string(bits) + " 40 10 14 2 255 0 0 44100",
                                std::nullopt);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->max_samples, 8u);
    // top is 32767 or 8388607 and -top - 1 the lowest value, so both ends of each depth are tried.
    // The lowest value scales to exactly -1.
    const std::int32_t top = (1 << (bits - 1)) - 1;
    const std::vector<std::array<std::int32_t, 2>> frames = {{top, -top - 1}, {1, -1}, {0, 2}, {-2, 3}};
    ASSERT_EQ(reorder_buffer_put(*b, rtp(1, alac_escape_packet(frames, bits, false)), true), Stored);
    const auto s = reorder_buffer_take(*b, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 8u);
    const float scale = 1.0f / static_cast<float>(1 << (bits - 1));
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ((*s)[2 * i], static_cast<float>(frames[i][0]) * scale);
      EXPECT_FLOAT_EQ((*s)[2 * i + 1], static_cast<float>(frames[i][1]) * scale);
    }
    // A short packet gives only its own frames.
    ASSERT_EQ(reorder_buffer_put(*b, rtp(2, alac_escape_packet({{5, 6}}, bits, true)), true), Stored);
    EXPECT_EQ(reorder_buffer_take(*b, true)->size(), 2u);
    // A packet that decodes to nothing is not stored.
    EXPECT_EQ(reorder_buffer_put(*b, rtp(3, alac_escape_packet({}, bits, true)), true), Dropped);
  }
}

TEST(ReorderBuffer, AacStreamsOpenTheirDecoder) {
  auto b = new_reorder_buffer("96 AAC-eld/44100/2", "480", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->max_samples, 960u);
  // The payload does not decode, so nothing is stored and the window does not start; even the
  // forced take below gives nothing.
  EXPECT_EQ(reorder_buffer_put(*b, rtp(1, Bytes(20, 0x5a)), true), Rejected);
  EXPECT_EQ(reorder_buffer_take(*b, true), std::nullopt);
  // A configuration the decoder refuses: no buffer.
  EXPECT_FALSE(new_reorder_buffer("96 AAC-eld/44100/2", "1000", std::nullopt));
}

}  // namespace
}  // namespace ferrowind::stream

#include "codec/alac.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "util/big_endian.hpp"

namespace ferrowind::codec {

std::string to_string(const AlacFormat& f) {
  return fmt::format("AlacFormat {{ sample_rate: {}, bit_depth: {}, channels: {} }}", f.sample_rate, f.bit_depth,
                     f.channels);
}

AlacDecoder::AlacDecoder(std::uint32_t channels, std::uint32_t bytes_per_frame)
    : channels_(channels), bytes_per_frame_(bytes_per_frame) {}

namespace {

// The ALACSpecificConfig at the end of a cookie.
constexpr std::size_t kAlacConfigSize = 24;

// Keeps the low `bits` bits (1 to 32) and extends the top one of them.
std::int32_t sign_extend(std::uint32_t v, unsigned bits) {
  const unsigned shift = 32 - bits;
  return static_cast<std::int32_t>(v << shift) >> shift;
}

std::int32_t sign_of(std::int32_t v) { return (v > 0) - (v < 0); }

// Most significant bit first; bits past the end of the packet read as zeros. The position may
// run past the end (a truncated packet still yields its declared samples).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // The next 57 or more bits, aligned to the top.
  std::uint64_t peek() const { return util::load_big_endian_padded(data_, pos_ >> 3) << (pos_ & 7); }
  // 0 to 32 bits.
  std::uint32_t read(unsigned n) {
    if (n == 0) return 0;
    const auto v = static_cast<std::uint32_t>(peek() >> (64 - n));
    pos_ += n;
    return v;
  }
  void skip(unsigned n) { pos_ += n; }
  void unread_one() { --pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// One adaptive Golomb value: up to nine 1 bits, then either a raw value of `width` bits (nine
// ones) or k further bits. k is at most 31, so one peek covers the prefix and the k bits.
std::uint32_t read_value(BitReader& br, unsigned width, unsigned k, std::uint32_t mask) {
  const std::uint64_t bits = br.peek();
  const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(bits)), 9u);
  if (ones == 9) {
    br.skip(9);
    return br.read(width);
  }
  const std::uint32_t x = ones;
  if (k == 1) {
    br.skip(ones + 1);
    return x;
  }
  const auto e = k == 0 ? 0u : static_cast<std::uint32_t>((bits << (ones + 1)) >> (64 - k));
  const std::uint32_t scaled = x * (((std::uint32_t{1} << k) - 1) & mask);
  if (e > 1) {
    br.skip(ones + 1 + k);
    return scaled + e - 1;
  }
  br.skip(ones + k);
  return scaled;
}

struct ChannelHeader {
  unsigned quantisation = 0;
  unsigned rice_modifier = 0;
  unsigned order = 0;
  std::array<std::int16_t, 32> coefs{};
};

ChannelHeader read_channel_header(BitReader& br) {
  ChannelHeader h;
  br.skip(4);  // prediction mode: every channel uses the adaptive predictor
  h.quantisation = br.read(4);
  h.rice_modifier = br.read(3);
  h.order = br.read(5);
  for (unsigned j = 0; j < h.order; ++j) h.coefs[j] = static_cast<std::int16_t>(br.read(16));
  return h;
}

}  // namespace

// The decoding steps, with access to the decoder's lists.
struct AlacPacketDecoder {
  enum class Kind : std::uint8_t { Nothing, Silence, Single, Pair };
  struct Result {
    Kind kind = Kind::Nothing;
    std::uint32_t samples = 0;
    bool merge_shifted = false;
    unsigned shifted_bytes = 0;
    unsigned mix_shift = 0;
    std::uint32_t mix_weight = 0;
  };

  static void rice(const AlacDecoder& d, BitReader& br, std::int32_t* err, std::uint32_t n, unsigned width,
                   unsigned rice_modifier) {
    const std::uint32_t kb = d.kb_;
    const std::uint32_t m = (std::uint32_t{d.pb_} * rice_modifier) >> 2;
    const std::uint32_t run_mask = kb >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kb) - 1;
    std::uint32_t history = d.mb_;
    std::uint32_t sign_modifier = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto log2 = static_cast<std::uint32_t>(31 - std::countl_zero((history >> 9) + 3));
      const unsigned k = std::min(log2, kb);
      const std::uint32_t d_value = read_value(br, width, k, ~std::uint32_t{0}) + sign_modifier;
      const std::uint64_t half = (std::uint64_t{d_value} + 1) >> 1;
      err[i] = static_cast<std::int32_t>((d_value & 1) ? -static_cast<std::int64_t>(half)
                                                       : static_cast<std::int64_t>(half));
      history = history + d_value * m - ((history * m) >> 9);
      if (d_value >= 65536) history = 65535;
      sign_modifier = 0;
      if (history < 128 && i + 1 < n) {
        const auto run_k = static_cast<unsigned>(std::countl_zero(history) + ((history + 16) >> 6) - 24);
        const std::uint32_t run = read_value(br, 16, run_k, run_mask);
        if (run > 0) {
          const std::uint32_t count = std::min(run, n - i - 1);
          std::fill_n(err + i + 1, count, 0);
          i += count;
        }
        sign_modifier = run < 65536 ? 1 : 0;
        history = 0;
      }
    }
  }

  // Sums and products wrap at 32 bits, as the encoder formed its residuals.
  static void predict(const std::int32_t* err, std::int32_t* out, std::uint32_t n, ChannelHeader h, unsigned width) {
    if (n == 0) return;
    out[0] = err[0];
    const std::uint32_t p = h.order;
    if (p == 0) {
      std::copy_n(err, n, out);
      return;
    }
    auto extend = [width](std::uint32_t v) { return sign_extend(v, width); };
    if (p == 31) {
      for (std::uint32_t i = 1; i < n; ++i)
        out[i] = extend(static_cast<std::uint32_t>(out[i - 1]) + static_cast<std::uint32_t>(err[i]));
      return;
    }
    for (std::uint32_t j = 1; j <= p && j < n; ++j)
      out[j] = extend(static_cast<std::uint32_t>(out[j - 1]) + static_cast<std::uint32_t>(err[j]));
    // Senders' orders are mostly 4 to 8: with the order a constant, the loops over the taps
    // unroll. The arithmetic is the same for every order.
    switch (p) {
      case 4: adapt<4>(err, out, n, h, width); return;
      case 5: adapt<5>(err, out, n, h, width); return;
      case 6: adapt<6>(err, out, n, h, width); return;
      case 7: adapt<7>(err, out, n, h, width); return;
      case 8: adapt<8>(err, out, n, h, width); return;
      default: adapt<0>(err, out, n, h, width); return;
    }
  }

  template <unsigned Fixed>
  static void adapt(const std::int32_t* __restrict err, std::int32_t* __restrict out, std::uint32_t n, ChannelHeader& h,
                    unsigned width) {
    const std::uint32_t p = Fixed != 0 ? Fixed : h.order;
    auto extend = [width](std::uint32_t v) { return sign_extend(v, width); };
    const unsigned q = h.quantisation;
    const std::uint32_t round = q == 0 ? 0 : std::uint32_t{1} << (q - 1);
    std::int16_t* c = h.coefs.data();
    for (std::uint32_t i = p + 1; i < n; ++i) {
      const auto base = static_cast<std::uint32_t>(out[i - p - 1]);
      const std::int32_t* recent = out + i - 1;
      std::uint32_t sum = 0;
      for (std::uint32_t j = 0; j < p; ++j)
        sum += (static_cast<std::uint32_t>(recent[-static_cast<std::ptrdiff_t>(j)]) - base) *
               static_cast<std::uint32_t>(static_cast<std::int32_t>(c[j]));
      const std::int32_t prediction = static_cast<std::int32_t>(sum + round) >> q;
      out[i] = extend(base + static_cast<std::uint32_t>(err[i]) + static_cast<std::uint32_t>(prediction));
      std::int32_t e = err[i];
      const std::int32_t direction = sign_of(e);
      if (direction == 0) continue;
      for (std::int32_t j = static_cast<std::int32_t>(p) - 1; j >= 0 && sign_of(e) == direction; --j) {
        const auto v = static_cast<std::int32_t>(base - static_cast<std::uint32_t>(recent[-j]));
        const std::int32_t s = sign_of(v) * direction;
        c[j] = static_cast<std::int16_t>(c[j] - s);
        const std::int32_t scaled =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(s)) >> q;
        e = static_cast<std::int32_t>(static_cast<std::uint32_t>(e) -
                                      static_cast<std::uint32_t>(scaled) * (p - static_cast<std::uint32_t>(j)));
      }
    }
  }

  // Verbatim samples lie back to back, so one 64-bit load yields as many as fit in its 57
  // sure bits. Depths above 16 keep their low 24 bits, as the sample lists hold 24 at most.
  // Depth is a template argument for the common depths (0: any), so the shifts are constants.
  template <unsigned Fixed>
  static void read_verbatim_as(BitReader& br, std::int32_t* __restrict a, std::int32_t* __restrict b, std::uint32_t n,
                               unsigned runtime_depth) {
    const unsigned depth = Fixed != 0 ? Fixed : runtime_depth;
    const unsigned extend_at = depth <= 16 ? depth : 24;
    auto value = [depth, extend_at](std::uint64_t word, unsigned at) {
      return sign_extend(static_cast<std::uint32_t>((word << at) >> (64 - depth)), extend_at);
    };
    if (b == nullptr) {
      const unsigned per_word = 57 / depth;
      for (std::uint32_t i = 0; i < n;) {
        const std::uint64_t word = br.peek();
        const std::uint32_t take = std::min<std::uint32_t>(per_word, n - i);
        for (std::uint32_t t = 0; t < take; ++t) a[i + t] = value(word, t * depth);
        br.skip(take * depth);
        i += take;
      }
    } else if (2 * depth <= 57) {
      const unsigned per_word = 57 / (2 * depth);
      for (std::uint32_t i = 0; i < n;) {
        const std::uint64_t word = br.peek();
        const std::uint32_t take = std::min<std::uint32_t>(per_word, n - i);
        for (std::uint32_t t = 0; t < take; ++t) {
          a[i + t] = value(word, 2 * t * depth);
          b[i + t] = value(word, (2 * t + 1) * depth);
        }
        br.skip(2 * take * depth);
        i += take;
      }
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        a[i] = value(br.peek(), 0);
        br.skip(depth);
        b[i] = value(br.peek(), 0);
        br.skip(depth);
      }
    }
  }

  static void read_verbatim(BitReader& br, std::int32_t* a, std::int32_t* b, std::uint32_t n, unsigned depth) {
    if (depth == 16)
      read_verbatim_as<16>(br, a, b, n, depth);
    else if (depth == 24)
      read_verbatim_as<24>(br, a, b, n, depth);
    else
      read_verbatim_as<0>(br, a, b, n, depth);
  }

  static Result decode(AlacDecoder& d, std::span<const std::uint8_t> packet) {
    Result r;
    if (d.bytes_per_frame_ == 0 || d.frame_length_ == 0 || d.channels_ == 0) return r;
    BitReader br(packet);
    const std::uint32_t tag = br.read(3);
    if (tag >= 2) {
      r.kind = Kind::Silence;
      r.samples = d.frame_length_;
      return r;
    }
    const bool pair = tag == 1;
    if (pair && d.channels_ < 2) return r;
    br.skip(4 + 12);
    const bool has_count = br.read(1) != 0;
    const unsigned shifted_bytes = br.read(2);
    const bool escape = br.read(1) != 0;
    const std::uint32_t n = has_count ? br.read(32) : d.frame_length_;
    if (n == 0 || n > d.frame_length_) return r;
    const unsigned depth = d.bit_depth_;

    if (escape) {
      if (depth < 1 || depth > 32) return r;
      read_verbatim(br, d.sample_a_.data(), pair ? d.sample_b_.data() : nullptr, n, depth);
      r.kind = pair ? Kind::Pair : Kind::Single;
      r.samples = n;
      return r;
    }

    if (shifted_bytes == 3) return r;
    const int width = static_cast<int>(depth) - 8 * static_cast<int>(shifted_bytes) + (pair ? 1 : 0);
    if (width < 1 || width > 32) return r;
    const unsigned w = static_cast<unsigned>(width);
    const unsigned shifted_bits = 8 * shifted_bytes;

    if (!pair) {
      br.skip(16);
      const ChannelHeader h = read_channel_header(br);
      if (shifted_bytes > 0)
        for (std::uint32_t i = 0; i < n; ++i) d.shifted_a_[i] = static_cast<std::int32_t>(br.read(shifted_bits));
      rice(d, br, d.error_a_.data(), n, w, h.rice_modifier);
      predict(d.error_a_.data(), d.sample_a_.data(), n, h, w);
    } else {
      r.mix_shift = br.read(8) & 31;
      r.mix_weight = br.read(8);
      const ChannelHeader ha = read_channel_header(br);
      const ChannelHeader hb = read_channel_header(br);
      if (shifted_bytes > 0) {
        for (std::uint32_t i = 0; i < n; ++i) {
          d.shifted_a_[i] = static_cast<std::int32_t>(br.read(shifted_bits));
          d.shifted_b_[i] = static_cast<std::int32_t>(br.read(shifted_bits));
        }
      }
      rice(d, br, d.error_a_.data(), n, w, ha.rice_modifier);
      predict(d.error_a_.data(), d.sample_a_.data(), n, ha, w);
      rice(d, br, d.error_b_.data(), n, w, hb.rice_modifier);
      predict(d.error_b_.data(), d.sample_b_.data(), n, hb, w);
    }
    r.kind = pair ? Kind::Pair : Kind::Single;
    r.samples = n;
    r.merge_shifted = shifted_bytes > 0;
    r.shifted_bytes = shifted_bytes;
    return r;
  }

  // Hands each decoded sample, its low-order bytes merged back, to put(frame, channel, value).
  template <unsigned Bytes, class Put>
  static void emit(const AlacDecoder& d, const Result& r, Put put) {
    const unsigned bits = 8 * r.shifted_bytes;
    const bool merge = Bytes == 3 && r.merge_shifted;
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
    auto merged = [&](std::uint32_t v, std::int32_t shifted) {
      return merge ? (v << bits) | (static_cast<std::uint32_t>(shifted) & mask) : v;
    };
    const std::int32_t* a = d.sample_a_.data();
    if (r.kind == Kind::Single) {
      for (std::uint32_t i = 0; i < r.samples; ++i)
        put(i, 0, merged(static_cast<std::uint32_t>(a[i]), d.shifted_a_[i]));
      return;
    }
    const std::int32_t* b = d.sample_b_.data();
    for (std::uint32_t i = 0; i < r.samples; ++i) {
      std::uint32_t left = static_cast<std::uint32_t>(a[i]);
      std::uint32_t right = static_cast<std::uint32_t>(b[i]);
      if (r.mix_weight != 0) {
        const std::int32_t weighted = static_cast<std::int32_t>(right * r.mix_weight) >> r.mix_shift;
        right = left - static_cast<std::uint32_t>(weighted);
        left = right + static_cast<std::uint32_t>(b[i]);
      }
      put(i, 0, merged(left, d.shifted_a_[i]));
      put(i, 1, merged(right, d.shifted_b_[i]));
    }
  }

  template <unsigned Bytes>
  static void write(const AlacDecoder& d, const Result& r, std::uint8_t* out) {
    const std::size_t stride = std::size_t{d.channels_} * Bytes;
    if constexpr (Bytes == 2) {
      // The common 16-bit channel pair without mixing: plain stores the compiler can widen.
      if (r.kind == Kind::Pair && r.mix_weight == 0) {
        const std::int32_t* __restrict a = d.sample_a_.data();
        const std::int32_t* __restrict b = d.sample_b_.data();
        std::uint8_t* __restrict o = out;
        for (std::uint32_t i = 0; i < r.samples; ++i) {
          const auto left = static_cast<std::uint32_t>(a[i]), right = static_cast<std::uint32_t>(b[i]);
          std::uint8_t* at = o + i * stride;
          at[0] = static_cast<std::uint8_t>(left);
          at[1] = static_cast<std::uint8_t>(left >> 8);
          at[2] = static_cast<std::uint8_t>(right);
          at[3] = static_cast<std::uint8_t>(right >> 8);
        }
        return;
      }
    }
    emit<Bytes>(d, r, [out, stride](std::uint32_t i, unsigned c, std::uint32_t v) {
      std::uint8_t* at = out + i * stride + c * Bytes;
      at[0] = static_cast<std::uint8_t>(v);
      at[1] = static_cast<std::uint8_t>(v >> 8);
      if constexpr (Bytes == 3) at[2] = static_cast<std::uint8_t>(v >> 16);
    });
  }

  // The values the byte form would hold, read back as floats.
  template <unsigned Bytes>
  static void write_f32(const AlacDecoder& d, const Result& r, float* out) {
    const std::size_t stride = d.channels_;
    emit<Bytes>(d, r, [out, stride](std::uint32_t i, unsigned c, std::uint32_t v) {
      if constexpr (Bytes == 2)
        out[i * stride + c] = static_cast<float>(static_cast<std::int16_t>(v)) * 0x1p-15f;
      else
        out[i * stride + c] = static_cast<float>(sign_extend(v, 24)) * 0x1p-23f;
    });
  }
};

std::array<std::uint8_t, kAlacCookieSize> alac_cookie(const AlacConfig& c) {
  std::array<std::uint8_t, kAlacCookieSize> cookie{};
  util::BigEndianWriter w(cookie, kAlacCookieSize - kAlacConfigSize);
  w.u32(c.frame_length);
  w.u8(c.compatible_version);
  w.u8(c.bit_depth);
  w.u8(c.pb);
  w.u8(c.mb);
  w.u8(c.kb);
  w.u8(c.channels);
  w.u16(c.max_run);
  w.u32(c.max_frame_bytes);
  w.u32(c.avg_bit_rate);
  w.u32(c.sample_rate);
  return cookie;
}

bool alac_config_from_cookie(AlacDecoder& d, std::span<const std::uint8_t> cookie) {
  util::BigEndianReader r(cookie, kAlacCookieSize - kAlacConfigSize);
  const std::uint32_t frame_length = r.u32();
  r.skip(1);  // compatibleVersion
  const std::uint8_t bit_depth = r.u8();
  const std::uint8_t pb = r.u8();
  const std::uint8_t mb = r.u8();
  const std::uint8_t kb = r.u8();
  r.skip(1);  // numChannels: the caller's channel count is the one written
  const std::uint16_t max_run = r.u16();
  const std::uint32_t max_frame_bytes = r.u32();
  const std::uint32_t avg_bit_rate = r.u32();
  const std::uint32_t sample_rate = r.u32();
  if (!r.ok() || frame_length > kAlacMaxFrameLength) return false;
  d.frame_length_ = frame_length;
  d.bit_depth_ = bit_depth;
  d.pb_ = pb;
  d.mb_ = mb;
  d.kb_ = kb;
  d.max_run_ = max_run;
  d.max_frame_bytes_ = max_frame_bytes;
  d.avg_bit_rate_ = avg_bit_rate;
  d.sample_rate_ = sample_rate;
  for (auto* list : {&d.error_a_, &d.error_b_, &d.sample_a_, &d.sample_b_, &d.shifted_a_, &d.shifted_b_})
    list->assign(frame_length, 0);
  const unsigned sample_bytes = d.bit_depth_ == 16 ? 2 : d.bit_depth_ == 24 ? 3 : 0;
  const std::size_t frame_bytes = std::size_t{d.bytes_per_frame_} * frame_length;
  // Only frames wider than their channels take the float path through bytes.
  const bool direct = d.bytes_per_frame_ == d.channels_ * sample_bytes;
  d.scratch_.assign(sample_bytes == 0 || direct ? 0 : frame_bytes, 0);
  d.floats_.assign(sample_bytes == 0 ? 0 : frame_bytes / sample_bytes, 0.0f);
  return true;
}

std::size_t alac_decode_packet(AlacDecoder& d, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  using P = AlacPacketDecoder;
  const P::Result r = P::decode(d, packet);
  if (r.kind == P::Kind::Nothing) return 0;
  const std::size_t bytes = std::size_t{d.bytes_per_frame_} * r.samples;
  if (bytes > out.size()) return 0;
  if (r.kind == P::Kind::Silence) return bytes;
  const unsigned sample_bytes = d.bit_depth_ == 16 ? 2 : d.bit_depth_ == 24 ? 3 : 0;
  if (sample_bytes == 0) return bytes;
  // The last frame's written slots end at its last channel written.
  const std::size_t used = r.kind == P::Kind::Pair ? 2 : 1;
  const std::size_t extent = (std::size_t{r.samples - 1} * d.channels_ + used) * sample_bytes;
  if (extent > out.size()) return 0;
  if (sample_bytes == 2)
    P::write<2>(d, r, out.data());
  else
    P::write<3>(d, r, out.data());
  return bytes;
}

std::optional<std::size_t> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet,
                                              std::span<float> out) {
  if (d.frame_length_ == 0 || d.bytes_per_frame_ == 0) return std::nullopt;
  const unsigned sample_bytes = d.bit_depth_ == 16 ? 2 : d.bit_depth_ == 24 ? 3 : 0;
  if (sample_bytes == 0) return std::nullopt;
  if (d.bytes_per_frame_ == d.channels_ * sample_bytes) {
    // Frames as wide as the channels: the floats are written straight from the sample lists.
    using P = AlacPacketDecoder;
    const P::Result r = P::decode(d, packet);
    if (r.kind == P::Kind::Nothing) return std::nullopt;
    const std::size_t count = std::size_t{d.channels_} * r.samples;
    if (count > out.size()) return std::nullopt;
    const std::uint32_t carried = r.kind == P::Kind::Pair ? 2 : r.kind == P::Kind::Single ? 1 : 0;
    if (carried < d.channels_) std::fill_n(out.data(), count, 0.0f);
    if (r.kind == P::Kind::Silence) return count;
    if (sample_bytes == 2)
      P::write_f32<2>(d, r, out.data());
    else
      P::write_f32<3>(d, r, out.data());
    return count;
  }
  std::ranges::fill(d.scratch_, 0);
  const std::size_t bytes = alac_decode_packet(d, packet, d.scratch_);
  if (bytes == 0) return std::nullopt;
  const std::size_t count = bytes / sample_bytes;
  if (count > out.size()) return std::nullopt;
  const std::uint8_t* in = d.scratch_.data();
  if (sample_bytes == 2) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
      out[i] = static_cast<float>(v) * 0x1p-15f;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t raw = in[3 * i] | (std::uint32_t{in[3 * i + 1]} << 8) | (std::uint32_t{in[3 * i + 2]} << 16);
      out[i] = static_cast<float>(sign_extend(raw, 24)) * 0x1p-23f;
    }
  }
  return count;
}

std::optional<std::vector<float>> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet) {
  const auto n = alac_decode_to_f32(d, packet, d.floats_);
  if (!n) return std::nullopt;
  // Sized to what was decoded: a short element must not hold a whole frame's buffer.
  return std::vector<float>(d.floats_.begin(), d.floats_.begin() + static_cast<std::ptrdiff_t>(*n));
}

}  // namespace ferrowind::codec

/*
 * Checks the resampler and the downmix that can run before it. The resampler takes interleaved
 * floats in pieces, works in steps of 128 frames, holds back output until the 32 inputs ahead have
 * arrived, and gives up the rest at the finish call. Most tests compare two routes to the same
 * samples exactly, such as split against whole input or a reused against a fresh resampler. The
 * sine test instead measures against a slow long double evaluation of the same filter, using the
 * fitting helpers above it.
 */
#include "codec/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace ferrowind::codec {
namespace {

TEST(Resampler, RefusedConfigurations) {
  EXPECT_FALSE(new_resampler(0, 48000, 2).has_value());
  EXPECT_FALSE(new_resampler(44100, 0, 2).has_value());
  // Equal rates are refused too, so a stream that needs no conversion has no resampler.
  EXPECT_FALSE(new_resampler(48000, 48000, 2).has_value());
  EXPECT_FALSE(new_resampler(44100, 48000, 0).has_value());
  const auto r = new_resampler(44100, 48000, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->channels(), 2u);
  EXPECT_EQ(r->chunk_frames(), 128u);
  // Up to 256 times either way, and no further.
  EXPECT_FALSE(new_resampler(1, 96000, 2).has_value());
  // 96000 / 374 is about 256.7, just over the limit, while 96000 / 375 below is exactly 256.
  EXPECT_FALSE(new_resampler(374, 96000, 2).has_value());
  EXPECT_FALSE(new_resampler(96000, 374, 2).has_value());
  EXPECT_FALSE(new_resampler(4294967295u, 8000, 2).has_value());
  for (auto [in, out] : {std::pair{375u, 96000u}, {96000u, 375u}}) {
    auto extreme = new_resampler(in, out, 1);
    ASSERT_TRUE(extreme.has_value());
    const std::vector<float> chunks(4 * 128, 0.5f);
    const auto y = resampler_process(*extreme, chunks);
    // Of 512 input frames the last 32 still wait for their taps ahead, leaving 480. That makes 480
    // * 256 = 122,880 frames going up and 480 / 256, about 1.9, going down, hence the tolerance of
    // 2.
    EXPECT_NEAR(static_cast<double>(y.size()), (4 * 128 - 32) * static_cast<double>(out) / in, 2.0);
  }
}

TEST(Resampler, WaitsForWholeStepsAndKeepsTheRatio) {
  auto r = new_resampler(44100, 48000, 2);
  ASSERT_TRUE(r.has_value());
  // One frame short of a step: nothing comes out and the input is kept, until the single frame
  // below completes the step.
  const std::vector<float> few(2 * 127, 0.25f);
  EXPECT_TRUE(resampler_process(*r, few).empty());
  EXPECT_EQ(r->pending().size(), 2u * 127);
  EXPECT_FALSE(resampler_process(*r, std::vector<float>{0.25f, 0.25f}).empty());
  EXPECT_TRUE(r->pending().empty());

  std::size_t frames = 0;
  auto fresh = new_resampler(44100, 48000, 2);
  const std::vector<float> chunk(2 * 128, 0.1f);
  for (int i = 0; i < 1000; ++i) {
    const auto y = resampler_process(*fresh, chunk);
    // The first step yields only 128 - 32 = 96 input frames' worth, about 104.5 output frames.
    // Later steps yield about 139.3, so their sizes vary between neighbouring whole numbers.
    EXPECT_NEAR(static_cast<double>(y.size()) / 2, i == 0 ? 96 * 48000.0 / 44100 : 128 * 48000.0 / 44100, 1.0);
    frames += y.size() / 2;
  }
  // Every output frame whose 32 taps ahead have arrived: input time below 128,000 - 32.
  EXPECT_EQ(frames, 139285u);
}

TEST(Resampler, OutputDoesNotDependOnHowInputIsSplit) {
  std::mt19937 rng(5);
  std::vector<float> input(3 * 5000);
  // The values run from -1 to 1 in steps of 0.0001, and the fixed seed repeats them on each run.
  for (auto& v : input) v = static_cast<float>(rng() % 20001) / 10000.0f - 1.0f;
  for (auto [in, out] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {22050u, 48000u}, {44100u, 48001u}}) {
    SCOPED_TRACE(std::to_string(in) + " to " + std::to_string(out));
    auto whole = new_resampler(in, out, 3);
    const auto expect = resampler_process(*whole, input);
    for (int round = 0; round < 4; ++round) {
      auto pieces = new_resampler(in, out, 3);
      std::vector<float> got;
      std::size_t at = 0;
      while (at < input.size()) {
        // Sizes count floats, not frames, so with three channels a piece can end in the middle of
        // a frame. Round 0 feeds one float at a time; later rounds may also draw 0, an empty call
        // that must change nothing.
        const std::size_t n = std::min<std::size_t>(input.size() - at, round == 0 ? 1 : rng() % 900);
        resampler_process(*pieces, std::span(input).subspan(at, n), got);
        at += n;
      }
      // Exact equality holds only if the filter runs over the same steps however the input
      // arrived. 5000 frames are 39 steps and 8 frames over, and those 8 stay pending on both
      // sides.
      EXPECT_EQ(got, expect);
    }
  }
}

// Channels are filtered eight sums at a time when their count divides eight and one frame at a
// time otherwise; a channel's samples are the same either way, and the same as alone.
TEST(Resampler, ChannelCountDoesNotChangeAChannelsSamples) {
  std::mt19937 rng(11);
  std::vector<float> source(8 * 1500);
  for (auto& v : source) v = static_cast<float>(rng() % 20001) / 10000.0f - 1.0f;
  for (auto [in, out] : {std::pair{44100u, 48000u}, {48000u, 44100u}}) {
    SCOPED_TRACE(std::to_string(in) + " to " + std::to_string(out));
    std::vector<std::vector<float>> alone(8);
    for (std::size_t c = 0; c < 8; ++c) {
      std::vector<float> mono(source.size() / 8);
      for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = source[8 * i + c];
      auto r = new_resampler(in, out, 1);
      // Each channel resampled by itself is the yardstick for the interleaved runs below.
      alone[c] = resampler_process(*r, mono);
    }
    // Counts 2, 4 and 8 divide eight while 3, 5, 6 and 7 do not, so both ways of filtering are
    // run.
    for (std::size_t channels = 2; channels <= 8; ++channels) {
      SCOPED_TRACE(channels);
      std::vector<float> interleaved;
      // Takes the first channels of each eight-channel source frame, so channel c carries the same
      // signal at each count.
      for (std::size_t i = 0; i < source.size() / 8; ++i)
        interleaved.insert(interleaved.end(), source.begin() + 8 * i, source.begin() + 8 * i + channels);
      auto r = new_resampler(in, out, channels);
      const auto y = resampler_process(*r, interleaved);
      ASSERT_EQ(y.size(), alone[0].size() * channels);
      // Compared exactly, so the two ways must add their products in an order that rounds alike.
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t n = 0; n < alone[c].size(); ++n)
          ASSERT_EQ(y[n * channels + c], alone[c][n]) << "channel " << c << ", frame " << n;
    }
  }
}

// At the end of a stream every output frame whose input time lies within the input comes out,
// whatever the input's length and however it was split.
TEST(Resampler, FinishHandsOnTheTail) {
  struct Case {
    std::uint32_t in, out;
    std::size_t channels, frames;
    std::uint64_t expect;
  };
  // The expected count per channel is frames * out / in rounded up. One frame at 44,100 Hz gives
  // two, at input times 0 and 0.919, both before time 1. 1280 frames give 1393.2, so 1394, and
  // 1001 halved give 501.
  const Case cases[] = {
      {44100, 48000, 2, 44100, 48000},   {44100, 48000, 2, 441, 480},     {44100, 48000, 1, 1, 2},
      {44100, 48000, 2, 128 * 10, 1394}, {48000, 44100, 2, 48000, 44100}, {96000, 48000, 2, 1001, 501},
      {22050, 48000, 2, 352 * 7, 5364},  {44100, 48000, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out) + ", " + std::to_string(c.frames) + " frames");
    // A piece of 100,000 frames is longer than any input here, so that pass feeds the whole stream
    // in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{352}, std::size_t{100000}}) {
      auto r = new_resampler(c.in, c.out, c.channels);
      ASSERT_TRUE(r.has_value());
      const std::vector<float> input(c.frames * c.channels, 0.5f);
      std::vector<float> out;
      // With no input frames this loop never runs, and finishing a resampler that was never fed
      // must yield nothing.
      for (std::size_t at = 0; at < input.size(); at += piece * c.channels)
        resampler_process(*r, std::span(input).subspan(at, std::min(piece * c.channels, input.size() - at)), out);
      resampler_finish(*r, out);
      ASSERT_EQ(out.size(), c.expect * c.channels);
      // The tail is what silence after the input would have given.
      auto padded = new_resampler(c.in, c.out, c.channels);
      std::vector<float> longer = input;
      // 512 zero frames are four steps, enough to push out up to 127 pending frames and to supply
      // the 32 taps ahead of the last real one. The surplus this produces is cut off before the
      // comparison.
      longer.resize(input.size() + 512 * c.channels, 0.0f);
      auto reference = resampler_process(*padded, longer);
      ASSERT_GE(reference.size(), out.size());
      reference.resize(out.size());
      EXPECT_EQ(out, reference);
    }
  }
}

TEST(Resampler, FinishLeavesAResamplerForTheNextStream) {
  std::vector<float> input(2 * 1000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * static_cast<float>(i));
  auto fresh = new_resampler(44100, 48000, 2);
  auto reused = new_resampler(44100, 48000, 2);
  std::vector<float> expect, got, first;
  resampler_process(*fresh, input, expect);
  resampler_finish(*fresh, expect);
  // 777 frames are six steps and 9 frames over, so the finish call has to clear pending input,
  // filter history and output position before the next stream starts.
  resampler_process(*reused, std::vector<float>(2 * 777, 0.9f), first);
  resampler_finish(*reused, first);
  resampler_process(*reused, input, got);
  resampler_finish(*reused, got);
  EXPECT_EQ(got, expect);
}

// Resamplers share their filter tables; one made after many other cutoffs pushed its table out,
// and one still holding the old table, give the first output sample for sample.
TEST(Resampler, SharedTablesOutliveOtherCutoffs) {
  std::vector<float> input(1000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.05f * static_cast<float>(i));
  auto first = new_resampler(48000, 44100, 1);
  ASSERT_TRUE(first.has_value());
  std::vector<float> expect, tail;
  resampler_process(*first, input, expect);
  ASSERT_FALSE(expect.empty());
  // Finishing returns the resampler to its starting state, without which its second pass below
  // could not match. The tail goes to a vector of its own because expect holds only what
  // processing gave.
  resampler_finish(*first, tail);
  // Sixteen output rates from 8,000 to 38,000, none of them kept, while first still holds its own
  // table.
  for (std::uint32_t out = 8000; out < 40000; out += 2000) ASSERT_TRUE(new_resampler(48000, out, 1).has_value());
  auto later = new_resampler(48000, 44100, 1);
  ASSERT_TRUE(later.has_value());
  std::vector<float> again, reused;
  resampler_process(*later, input, again);
  resampler_process(*first, input, reused);
  EXPECT_EQ(again, expect);
  EXPECT_EQ(reused, expect);
}

// The same filter evaluated directly in long double at each output's exact input time.
long double reference_tap(long double tau) {
  const long double pi = 3.141592653589793238462643383279502884L;
  // The float literal is widened on purpose of equality: the reference gets the same rounded
  // single-precision cutoff, not the decimal 0.95.
  const long double cutoff = 0.95f;
  // Maps tau from -32..32 onto 0..1, so the window peaks at tau 0 and falls to about 0.00006 at
  // both ends.
  const long double x = (tau + 32) / 64;
  const long double w = 0.35875L - 0.48829L * std::cos(2 * pi * x) + 0.14128L * std::cos(4 * pi * x) -
                        0.01168L * std::cos(6 * pi * x);
  const long double arg = pi * cutoff * tau;
  // At tau 0 the quotient would be 0 / 0, so its limit of 1 is used. The window is applied
  // squared, which pushes the ends down to a few billionths.
  return cutoff * (tau == 0 ? 1.0L : std::sin(arg) / arg) * w * w;
}

std::vector<double> reference_resample(const std::vector<double>& x, std::uint32_t in, std::uint32_t out,
                                       std::size_t frames) {
  long double gain = 0;
  // The sum of the 64 taps at whole offsets 31 down to -32. Dividing by it gives a constant input
  // a gain of one when an output falls on an input sample.
  for (int j = 0; j < 64; ++j) gain += reference_tap(31 - j);
  std::vector<double> y(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    // Whole part and remainder come from integer arithmetic, so the position does not drift as n
    // grows. For 44,100 to 48,000 and n = 2, scaled is 88,200, whole is 1 and the remainder 40,200
    // gives t = 1.8375.
    const std::uint64_t scaled = n * std::uint64_t{in};
    const auto whole = static_cast<std::int64_t>(scaled / out);
    const long double t = static_cast<long double>(whole) + static_cast<long double>(scaled % out) / out;
    long double acc = 0;
    // The 64 inputs around t, 31 before whole and 32 after it. Positions outside the input count
    // as zero, which is the silence a fresh resampler starts from.
    for (std::int64_t m = whole - 31; m <= whole + 32; ++m)
      if (m >= 0 && m < static_cast<std::int64_t>(x.size()))
        acc += x[static_cast<std::size_t>(m)] * reference_tap(t - m);
    y[n] = static_cast<double>(acc / gain);
  }
  return y;
}

// Least-squares fit of a sine, a cosine and an offset at the frequency; returns the amplitude
// and the energy of what the fit leaves.
struct Fit {
  // The amplitude is that of the sine and cosine together, without the offset. The energies are
  // plain sums of squares from the starting index on, so only their ratio is meaningful.
  double amplitude;
  double residual_energy;
  double signal_energy;
  // As long as the input, with zeros before the starting index, so a second fit over it keeps the
  // same time axis.
  std::vector<double> residual;
};
// Builds the normal equations over the samples from the starting index, solves them, then walks
// the samples again to split them into model and residual. The frequency must lie strictly between
// 0 and half the rate: at either end the sine column vanishes and the first pivot with it.
Fit fit_sine(const std::vector<double>& y, std::size_t from, double hz, double rate) {
  double m[3][3] = {}, v[3] = {};
  for (std::size_t n = from; n < y.size(); ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double b[3] = {std::sin(w), std::cos(w), 1.0};
    for (int i = 0; i < 3; ++i) {
      v[i] += b[i] * y[n];
      for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
    }
  }
  // Gaussian elimination of the 3x3 normal equations.
  for (int i = 0; i < 3; ++i)
    for (int r = i + 1; r < 3; ++r) {
      // Rows are not swapped, so each diagonal entry has to be non-zero when its turn comes.
      const double f = m[r][i] / m[i][i];
      for (int c = i; c < 3; ++c) m[r][c] -= f * m[i][c];
      v[r] -= f * v[i];
    }
  double c[3];
  // Back substitution runs from the offset upwards, as each row needs the coefficients already
  // found below it.
  for (int i = 2; i >= 0; --i) {
    c[i] = v[i];
    for (int j = i + 1; j < 3; ++j) c[i] -= m[i][j] * c[j];
    c[i] /= m[i][i];
  }
  // hypot makes the amplitude independent of phase, so the filter's delay does not affect it.
  Fit fit{std::hypot(c[0], c[1]), 0, 0, std::vector<double>(y.size())};
  for (std::size_t n = from; n < y.size(); ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double model = c[0] * std::sin(w) + c[1] * std::cos(w) + c[2];
    fit.residual[n] = y[n] - model;
    fit.residual_energy += (y[n] - model) * (y[n] - model);
    fit.signal_energy += model * model;
  }
  return fit;
}

// Frequency from the first and last of the upward zero crossings, interpolated linearly.
double crossing_frequency(const std::vector<double>& y, std::size_t from, double rate) {
  // -1 marks that no crossing has been seen; real positions are never negative.
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t n = from + 1; n < y.size(); ++n) {
    if (y[n - 1] < 0 && y[n] >= 0) {
      // A step from -0.2 to 0.6 crosses a quarter of the way along: -0.2 / (-0.2 - 0.6) = 0.25.
      const double at = static_cast<double>(n - 1) + y[n - 1] / (y[n - 1] - y[n]);
      if (first < 0) first = at;
      last = at;
      ++count;
    }
  }
  // n crossings enclose n - 1 periods. Fewer than two enclose none, and 0 is returned instead of
  // dividing by zero.
  return count < 2 ? 0 : (count - 1) * rate / (last - first);
}

// For ratios of energy; amplitude ratios in the test below take 20 * log10 instead.
double db(double ratio) { return 10 * std::log10(ratio); }

// 1 kHz on the left, 19 kHz on the right, 44.1 to 48 kHz, beside the long-double reference.
TEST(Resampler, SinesFrom44100To48000MatchTheReference) {
  const std::uint32_t in = 44100, out = 48000;
  // 64 whole steps, so nothing is left pending. (8192 - 32) * 48000 / 44100 is about 8,882 output
  // frames, above the 8,800 asked for below.
  const std::size_t in_frames = 128 * 64;
  std::vector<double> tone[2];
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < in_frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const double hz = c == 0 ? 1000 : 19000;
      tone[c].push_back(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / in));
      interleaved.push_back(static_cast<float>(tone[c].back()));
    }
  }
  auto r = new_resampler(in, out, 2);
  ASSERT_TRUE(r.has_value());
  const auto y = resampler_process(*r, interleaved);
  const std::size_t frames = y.size() / 2;
  ASSERT_GT(frames, 8800u);
  const std::size_t settle = 100;  // past the zeros before the first input

  for (int c = 0; c < 2; ++c) {
    const double hz = c == 0 ? 1000 : 19000;
    SCOPED_TRACE(hz);
    std::vector<double> ours(frames);
    for (std::size_t n = 0; n < frames; ++n) ours[n] = y[2 * n + static_cast<std::size_t>(c)];
    const auto ref = reference_resample(tone[c], in, out, frames);

    double worst = 0;
    // Taken from frame 0, so the start from silence is compared as well; only the fits skip it.
    for (std::size_t n = 0; n < frames; ++n) worst = std::max(worst, std::abs(ours[n] - ref[n]));
    EXPECT_LT(worst, 5e-5) << "largest difference from the reference";

    const double frequency = crossing_frequency(ours, settle, out);
    EXPECT_NEAR(frequency, hz, hz * 1e-4);
    EXPECT_NEAR(frequency, crossing_frequency(ref, settle, out), 0.01);
    const Fit f = fit_sine(ours, settle, hz, out);
    const Fit fr = fit_sine(ref, settle, hz, out);
    EXPECT_NEAR(20 * std::log10(f.amplitude / fr.amplitude), 0.0, 0.001) << "pass-band gain";
    const double thdn = db(f.residual_energy / f.signal_energy);
    RecordProperty(c == 0 ? "thdn_1k_db" : "thdn_19k_db", std::to_string(thdn));
    EXPECT_LT(thdn, c == 0 ? -120.0 : -85.0) << "THD+N";
    // Guards the yardstick: if the reference were noisier than the resampler, agreement with it
    // would prove little.
    EXPECT_LT(db(fr.residual_energy / fr.signal_energy), thdn + 1.0) << "the reference is at least as clean";

    if (c == 1) {
      // The image of 19 kHz at 25.1 kHz folds to 22.9 kHz at 48 kHz: the stop band keeps it down.
      const Fit image = fit_sine(f.residual, settle, 22900, out);
      const Fit image_ref = fit_sine(fr.residual, settle, 22900, out);
      const double image_db = 20 * std::log10(image.amplitude / f.amplitude);
      RecordProperty("image_db", std::to_string(image_db));
      EXPECT_LT(image_db, -90.0);
      // Being low is not enough: the image must have the reference's level within 1 dB, which ties
      // the stop band to the same filter.
      EXPECT_NEAR(20 * std::log10(image.amplitude / image_ref.amplitude), 0.0, 1.0);
    }
  }
}

TEST(Downmix, Table) {
  struct Case {
    std::string name;
    std::vector<float> in;
    std::uint8_t from, to;
    std::vector<float> out;
  };
  const float k = 0.707f;
  // Six channels add the centre and one surround at 0.707 each and leave out the fourth: 0.1 +
  // 0.2121 + 0.2828 = 0.5949 on the left. The eight-channel left sum reaches about 2.5 and is
  // clamped to 1, while its right sum of about -0.707 stays. Clamping also turns -2 into -1 for
  // four channels, but counts that pass unchanged keep 1.5 and -2 as they are.
  const std::vector<Case> cases = {
      {"six channels",
       {0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f},
       6,
       2,
       {(0.1f + k * 0.3f) + k * 0.4f, (0.2f + k * 0.3f) + k * 0.5f}},
      {"eight channels clamp",
       {0.8f, 0.0f, 0.8f, 0.0f, 0.8f, -0.9f, 0.8f, -0.9f},
       8,
       2,
       {1.0f, std::max(-1.0f, ((0.0f + k * 0.8f) + k * -0.9f) + k * -0.9f)}},
      {"four channels keep the front pair",
       {0.1f, 0.2f, 0.3f, 0.4f, -2.0f, 0.6f, 0.7f, 0.8f},
       4,
       2,
       {0.1f, 0.2f, -1.0f, 0.6f}},
      {"equal counts pass unchanged", {1.5f, -2.0f}, 2, 2, {1.5f, -2.0f}},
      {"more output channels pass unchanged", {1.5f}, 1, 2, {1.5f}},
      {"stereo to mono is the mean", {0.2f, 0.4f, 1.0f, 1.0f}, 2, 1, {0.3f, 1.0f}},
      {"five to three keeps the first", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 5, 3, {0.1f, 0.2f, 0.3f}},
      {"no output channels", {0.1f, 0.2f}, 2, 0, {}},
      {"no source channels", {0.1f, 0.2f}, 0, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = downmix(c.in, c.from, c.to);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << i;
  }
  // Thirteen samples are two frames of six and one left over. The leftover is dropped, giving two
  // stereo frames.
  const auto thirteen = downmix(std::vector<float>(13, 0.1f), 6, 2);
  EXPECT_EQ(thirteen.size(), 4u);
}

TEST(Downmix, RemixThenResample) {
  std::optional<Resampler> none;
  // Without a resampler only the remix happens: one six-channel frame becomes one stereo frame.
  EXPECT_EQ(remix_and_resample({0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f}, 6, 2, none).size(), 2u);
  auto r = new_resampler(44100, 48000, 2);
  // 256 frames are two resampler steps, enough for output to appear. The resampler is made for two
  // channels, so the remix has to come first.
  std::vector<float> six(6 * 256, 0.1f);
  const auto y = remix_and_resample(six, 6, 2, r);
  EXPECT_FALSE(y.empty());
  EXPECT_EQ(y.size() % 2, 0u);
}

}  // namespace
}  // namespace ferrowind::codec

// Spectra of 512-sample windows against a plain double-precision DFT, the plan made once under
// concurrent first use, the start-sound check's texts, and the head discount's runs.
#include "libkelvo_core/refined_chunk/start_sound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <numbers>
#include <thread>

#include "kelvo/info.h"
#include "kelvo/warning.h"
#include "libkelvo_core/audio_decode/decode.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/head_discount.h"
#include "refined_chunk/spectrum_plan_count.h"

namespace libkelvo_core::refined_chunk {
namespace {

using kelvo_vad::VoiceEvidence;
// Turns sample indices into seconds. A window of 512 samples then has bins 16000 / 512 = 31.25 Hz
// apart, the step the reference spectrum uses.
constexpr double kRate = 16000.0;

// Appends `n` samples of a tone at `hz` (constant) or sweeping linearly to `to_hz`.
void append_tone(std::vector<int16_t>& pcm, size_t n, double hz, double amplitude, double to_hz = -1.0) {
  // A negative target means no sweep: the rate below becomes 0 and the phase is plain hz * t.
  if (to_hz < 0) to_hz = hz;
  // Half the sweep's slope, because the frequency is the derivative of the phase, hz + 2 * rate *
  // t. From 500 to 3500 Hz over 4096 samples (0.256 s) the rate is 3000 / 0.512 = 5859.375, and
  // the frequency reaches 3500 at the end.
  const double rate = (to_hz - hz) / (2.0 * static_cast<double>(n) / kRate);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The cast needs an amplitude within the int16_t range. Time restarts at 0 in each call, so a
    // tone appended after another begins at phase 0.
    pcm.push_back(static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * std::numbers::pi * (hz * t + rate * t * t)))));
  }
}

// Appends `n` samples of deterministic white noise of at most `amplitude`.
void append_noise(std::vector<int16_t>& pcm, size_t n, int amplitude, uint32_t seed = 1) {
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so one seed gives the same samples on each run. The
    // seed is a copy, and a caller who wants different noise must pass a different one.
    seed = seed * 1664525u + 1013904223u;
    // Takes the high half because the low bits of such a generator repeat after short periods. The
    // inner cast to int keeps the subtraction signed: for amplitude 40 the remainder 0..80 becomes
    // -40..40.
    pcm.push_back(static_cast<int16_t>(static_cast<int>(seed >> 16) % (2 * amplitude + 1) - amplitude));
  }
}

// The spectrum by the definition: mean removed, symmetric Hann, a plain DFT in double.
std::optional<WindowSpectrum> reference_spectrum(std::span<const int16_t> w) {
  if (w.size() != 512) return std::nullopt;
  double mean = 0;
  for (int16_t s : w) mean += s;
  mean /= 512.0;
  // A real signal of 512 samples has 512 / 2 + 1 = 257 distinct bins; the rest mirror them.
  std::vector<double> power(257);
  for (size_t k = 0; k < 257; ++k) {
    double re = 0, im = 0;
    for (size_t i = 0; i < 512; ++i) {
      // Dividing by 511 rather than 512 makes the window symmetric, with weight 0 at both i = 0
      // and i = 511. The mean must go first, or the window would spread a constant offset into the
      // bins next to 0.
      const double x = (w[i] - mean) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 511.0));
      re += x * std::cos(2 * std::numbers::pi * k * i / 512.0);
      im -= x * std::sin(2 * std::numbers::pi * k * i / 512.0);
    }
    power[k] = re * re + im * im;
  }
  WindowSpectrum s;
  double total = 0;
  for (size_t k = 0; k < 257; ++k) {
    const double f = k * 31.25;
    total += power[k];
    // The first bin counted is 4, at 125 Hz, since bin 3 lies at 93.75 Hz.
    if (f >= 100) s.voice_power += power[k];
    // Selects bins 10 and 11 (312.5 and 343.75 Hz) and bins 20 to 22 (625 to 687.5 Hz). They are
    // part of the voice power too, so the ratio of the two powers cannot exceed 1.
    if ((f >= 300 && f < 360) || (f >= 620 && f < 690)) s.band_power += power[k];
  }
  // Silence and constant windows have no power left after the mean is removed. A window with at
  // most 0.1 % of its power from 100 Hz up counts as having no spectrum either.
  if (total <= 0 || s.voice_power <= 0.001 * total) return std::nullopt;
  size_t peak = 4;
  // Searches bins 4 to 127, as bin 128 is exactly 4000 Hz, so both neighbours read below exist. On
  // equal power the higher bin wins.
  for (size_t k = 4; k * 31.25 < 4000; ++k)
    if (power[k] >= power[peak]) peak = k;
  const double a = std::log(power[peak - 1]), b = std::log(power[peak]), c = std::log(power[peak + 1]);
  // Puts a parabola through the three log powers and takes its top as an offset in bins. Logs of
  // 1, 3 and 2 give 0.5 * (1 - 2) / (1 - 6 + 2) = 0.167 bins, or 5.2 Hz above the bin. Zero
  // curvature has no top, so the bin's own frequency stands.
  s.peak_hz = peak * 31.25 + (a - 2 * b + c == 0 ? 0 : 0.5 * (a - c) / (a - 2 * b + c) * 31.25);
  return s;
}

TEST(RefineSpectrum, TonesChirpsAndNoiseMatchThePlainDft) {
  struct Row {
    const char* name;
    double hz, to_hz, amplitude;
    int noise;
  };
  // A to_hz of -1 keeps the tone constant, and an amplitude of 0 leaves the tone out. The largest
  // sum of tone and noise is 5300, well inside int16_t.
  for (const Row& r : std::vector<Row>{{"330 Hz", 330, -1, 8000, 0},
                                       {"1 kHz on a bin", 1000, -1, 12000, 0},
                                       {"1234.5 Hz between bins", 1234.5, -1, 3000, 0},
                                       {"3.9 kHz", 3900, -1, 20000, 0},
                                       {"chirp 400 to 900 Hz", 400, 900, 6000, 0},
                                       {"chirp 2 kHz down to 1.5 kHz", 2000, 1500, 6000, 0},
                                       {"tone in noise", 700, -1, 5000, 300},
                                       {"noise alone", 0, -1, 0, 2000}}) {
    SCOPED_TRACE(r.name);
    std::vector<int16_t> w;
    if (r.amplitude > 0) append_tone(w, 512, r.hz, r.amplitude, r.to_hz);
    if (r.noise > 0) {
      std::vector<int16_t> n;
      append_noise(n, 512, r.noise);
      if (w.empty())
        w = n;
      else
        for (size_t i = 0; i < 512; ++i) w[i] = static_cast<int16_t>(w[i] + n[i]);
    }
    const auto got = frame_spectrum(w);
    const auto want = reference_spectrum(w);
    // Must stop the test here, because the lines below dereference both results.
    ASSERT_TRUE(got && want);
    EXPECT_NEAR(got->voice_power, want->voice_power, 1e-5 * want->voice_power);
    // The tolerance scales with the voice power because a tone far from the bands leaves almost
    // nothing in them, and a tolerance relative to that remainder would test rounding noise.
    EXPECT_NEAR(got->band_power, want->band_power, 1e-5 * want->voice_power);
    EXPECT_NEAR(got->peak_hz, want->peak_hz, 0.01);
    // Only a constant tone without noise has a known frequency and power to compare with. The 1 %
    // limit needs the interpolation: 330 Hz is nearest to bin 11 at 343.75 Hz, which alone would
    // be 13.75 Hz off, while 3.3 Hz is allowed.
    if (r.noise == 0 && r.to_hz < 0) {
      EXPECT_NEAR(got->peak_hz, r.hz, 0.01 * r.hz);
      // One-sided Parseval: a tone of amplitude A keeps 256 * A^2 / 2 * sum(w^2) in its bins.
      EXPECT_NEAR(got->voice_power, 256.0 * r.amplitude * r.amplitude / 2.0 * 0.375 * 511.0,
                  0.01 * got->voice_power);
    }
  }
}

TEST(RefineSpectrum, ChirpPeakFollowsTheSweepAndTonesFallInOrOutOfTheBands) {
  std::vector<int16_t> chirp;
  // The sweep covers 3000 Hz in 8 windows, so the middle frequency climbs 375 Hz per window. The
  // check below asks for more than 100 Hz of that.
  append_tone(chirp, 512 * 8, 500, 8000, 3500);
  double previous = 0;
  for (size_t f = 0; f < 8; ++f) {
    const auto s = frame_spectrum(std::span<const int16_t>(chirp).subspan(f * 512, 512));
    ASSERT_TRUE(s);
    EXPECT_GT(s->peak_hz, previous + 100) << "frame " << f;
    previous = s->peak_hz;
  }
  // One tone for each band. The window spreads a tone over neighbouring bins, some of them outside
  // the band, so the test asks for half of the power and not nearly all of it.
  for (double hz : {330.0, 650.0}) {
    std::vector<int16_t> w;
    append_tone(w, 512, hz, 8000);
    EXPECT_GE(frame_spectrum(w)->band_power / frame_spectrum(w)->voice_power, 0.5) << hz;
  }
  std::vector<int16_t> w;
  append_tone(w, 512, 1000, 8000);
  // 1000 Hz is bin 32 exactly, ten bins above the upper band's last bin, where the Hann window's
  // leakage has died away.
  EXPECT_LT(frame_spectrum(w)->band_power, 1e-6 * frame_spectrum(w)->voice_power);
}

TEST(RefineSpectrum, WindowsWithoutASpectrum) {
  std::vector<int16_t> tone;
  append_tone(tone, 513, 1000, 8000);
  // One sample short, one too many and none at all: the length must be exactly 512.
  EXPECT_FALSE(frame_spectrum(std::span<const int16_t>(tone).first(511)));
  EXPECT_FALSE(frame_spectrum(tone));
  EXPECT_FALSE(frame_spectrum({}));
  EXPECT_FALSE(frame_spectrum(std::vector<int16_t>(512, 0)));
  EXPECT_FALSE(frame_spectrum(std::vector<int16_t>(512, 1234)));  // a constant is its own mean
  std::vector<int16_t> rumble;
  append_tone(rumble, 512, 15, 20000);  // all but a sliver below 100 Hz
  const auto want = reference_spectrum(rumble);
  // Confirms by the definition that this input falls under the 0.1 % share, so that the next check
  // tests that rule and not a badly chosen tone.
  EXPECT_FALSE(want);
  EXPECT_FALSE(frame_spectrum(rumble));
}

TEST(RefineSpectrum, PlanIsMadeOnceUnderConcurrentFirstUse) {
  std::vector<int16_t> w;
  append_tone(w, 512, 777, 9000);
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their first calls overlap instead of
  // running one after another.
  std::latch go(kThreads);
  // Both result vectors get their full size before the threads start. Each thread writes only its
  // own slot and the shared window is only read, so no lock is needed.
  std::vector<std::optional<WindowSpectrum>> got(kThreads);
  std::vector<SpectrumPlan*> plans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i) got[t] = frame_spectrum(w);
      plans[t] = SpectrumPlan::get().value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(detail::spectrum_plans_made(), 1u);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(got[t]);
    EXPECT_EQ(plans[t], plans[0]);
    // Exact equality is intended: the same samples through the same plan must give the same bits
    // on each thread.
    EXPECT_EQ(got[t]->voice_power, got[0]->voice_power);
    EXPECT_EQ(got[t]->peak_hz, got[0]->peak_hz);
  }
  EXPECT_DOUBLE_EQ(plans[0]->window[0], 0.0);
  // A periodic Hann window would have a nonzero last weight, so this pins the symmetric form that
  // the reference also uses.
  EXPECT_DOUBLE_EQ(plans[0]->window[511], 0.0);
}

// ---- the start-sound check ----

class RefineStartSound : public ::testing::Test {
 protected:
  RefineStartSound() {
    // The process id and the test name keep the directories of tests running at the same time
    // apart, since the destructor deletes the whole tree.
    dir_ = std::filesystem::temp_directory_path() /
           ("start_sound_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~RefineStartSound() override { std::filesystem::remove_all(dir_); }

  // Writes `pcm` as a 16 kHz mono 16-bit WAV file.
  std::filesystem::path wav(const std::string& name, const std::vector<int16_t>& pcm) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    // Writes the bytes in host order, so the little-endian WAV fields rely on a little-endian
    // host.
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    // The RIFF size counts what follows its own field: 4 bytes of WAVE, 24 of format chunk, 8 of
    // data header and the samples, hence 36 + bytes. The byte rate is 16000 * 2 = 32000.
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000),
        u32(32000), u16(2), u16(16), out.write("data", 4), u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return path;
  }
  // `loud` windows of a tone at `hz`, then silence.
  std::vector<int16_t> windows(size_t loud, double hz, double amplitude = 8000) {
    std::vector<int16_t> pcm;
    append_tone(pcm, 512 * loud, hz, amplitude);
    pcm.resize(pcm.size() + 2048, 0);
    return pcm;
  }
  std::string decode_error(const std::filesystem::path& p) {
    // Drops the samples and keeps only the error, so the expected texts below follow the decoder's
    // own wording.
    auto st = audio_decode::decode_audio_file_pcm16_mono_16k(p.string(), [](std::span<const int16_t>) {});
    return st.ok() ? "" : st.error().to_string();
  }

  std::filesystem::path dir_;
};

TEST_F(RefineStartSound, IssueTexts) {
  const auto missing = dir_ / "missing.wav";
  const auto garbage = dir_ / "garbage.wav";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // decoded.
  std::ofstream(garbage) << "RIFF but nothing an audio decoder could read";
  ASSERT_FALSE(decode_error(missing).empty());
  ASSERT_FALSE(decode_error(garbage).empty());

  std::vector<int16_t> mixed;
  append_tone(mixed, 512 * 10, 330, 8000);
  append_tone(mixed, 512 * 3, 1000, 8000);
  std::vector<int16_t> quiet_outside;
  // Five in-band windows are just enough to pass. Were the faint tone counted as loud, the result
  // would be 5 of 10 outside.
  append_tone(quiet_outside, 512 * 5, 330, 10000);
  append_tone(quiet_outside, 512 * 5, 1000, 100);  // 40 dB down: not a loud window

  const auto four = wav("four.wav", windows(4, 330));
  const auto thousand = wav("1k.wav", windows(20, 1000));
  const auto mixed_path = wav("mixed.wav", mixed);
  const auto silence = wav("silence.wav", std::vector<int16_t>(16000, 0));
  struct Row {
    const char* name;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> issue;
  };
  // An absent path and an empty one must give the same text. Four loud windows are too few and
  // five are enough, and a single loud window outside the bands would already be an issue in the
  // form of the 3 of 13 row.
  for (const Row& r : std::vector<Row>{
           {"no path", std::nullopt, "the app did not name its start sound"},
           {"empty path", std::filesystem::path(), "the app did not name its start sound"},
           {"missing file", missing, "cannot read " + missing.string() + ": " + decode_error(missing)},
           {"undecodable file", garbage, "cannot read " + garbage.string() + ": " + decode_error(garbage)},
           {"four loud windows", four, four.string() + " is too short to check"},
           {"silence", silence, silence.string() + " is too short to check"},
           {"five loud windows in the bands", wav("five.wav", windows(5, 330)), std::nullopt},
           {"a long 650 Hz tone", wav("650.wav", windows(40, 650)), std::nullopt},
           {"a 1 kHz tone", thousand,
            "20 of 20 loud windows of " + thousand.string() + " lie outside the start sound's bands"},
           {"a tone then another", mixed_path,
            "3 of 13 loud windows of " + mixed_path.string() + " lie outside the start sound's bands"},
           {"quiet windows do not count", wav("quiet.wav", quiet_outside), std::nullopt},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(start_sound_check(r.path), r.issue);
  }
}

TEST_F(RefineStartSound, HeadSpeechFlagAndItsLogLines) {
  std::vector<kelvo::InfoEvent> infos;
  kelvo::InfoHook previous = kelvo::set_info_hook([&](const kelvo::InfoEvent& e) { infos.push_back(e); });
  kelvo::ScopedWarningCapture warnings;
  const auto good = wav("good.wav", windows(8, 330));
  EXPECT_TRUE(head_speech_on_from_start_sound(good));
  EXPECT_FALSE(head_speech_on_from_start_sound(std::nullopt));
  // Restored before the first ASSERT, which may leave the function early: the hook refers to a
  // local vector and must not outlive it.
  kelvo::set_info_hook(std::move(previous));

  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "head speech on: the start sound lies in its bands");
  EXPECT_EQ(infos[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"start_sound", good.string()}}));
  const auto events = warnings.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "head speech off: the whole recording head stays discounted");
  EXPECT_EQ(events[0].field("reason"), "the app did not name its start sound");
}

// ---- the head discount ----

// A recording head built frame by frame, with one evidence frame per 512 samples.
class RefineHeadDiscount : public ::testing::Test {
 public:
  void noise(size_t frames, int amplitude = 40) {
    for (size_t i = 0; i < frames; ++i) {
      // The seed follows the buffer length, so successive frames differ while a rebuilt recording
      // gets the same noise again.
      push(false, [&] { append_noise(pcm_, 512, amplitude, static_cast<uint32_t>(pcm_.size() + 7)); });
    }
  }
  // Speech-like frames: a tone whose pitch moves 1 % per frame, its level rising by `rise_db`
  // from the first frame to the last.
  void moving(size_t frames, double rise_db = 0.0, double hz = 1000, double amplitude = 6000) {
    for (size_t i = 0; i < frames; ++i) {
      // Spreads the rise evenly: 1.2 dB over 5 frames gives 0, 0.3, 0.6, 0.9 and 1.2 dB. A single
      // frame takes 0, which avoids dividing by zero.
      const double db = frames > 1 ? rise_db * static_cast<double>(i) / static_cast<double>(frames - 1) : 0.0;
      push(true, [&] {
        append_tone(pcm_, 512, hz * std::pow(1.01, static_cast<double>(i)),
                    amplitude * std::pow(10.0, db / 20));
      });
    }
  }
  // A steady tone outside the bands, marked speech (a start sound the check let through).
  void steady(size_t frames) {
    std::vector<int16_t> tone;
    // 1500 Hz makes exactly 48 cycles in 512 samples, so neither pitch nor level moves from frame
    // to frame.
    append_tone(tone, 512 * frames, 1500, 6000);
    for (size_t i = 0; i < frames; ++i) {
      push(true, [&] { pcm_.insert(pcm_.end(), tone.begin() + 512 * i, tone.begin() + 512 * (i + 1)); });
    }
  }
  template <typename F>
  void push(bool speech, F&& fill) {
    // Read before the fill, which must append exactly 512 samples; otherwise the evidence would no
    // longer line up with the audio.
    const uint64_t start = pcm_.size();
    fill();
    evidence_.push_back(VoiceEvidence{start, start + 512, speech ? 0.9f : 0.1f, speech});
  }
  HeadDiscount make(uint64_t head, bool on = true) { return HeadDiscount::make(pcm_, evidence_, head, on); }
  uint64_t at(size_t frame) const { return 512 * frame; }

  std::vector<int16_t> pcm_;
  std::vector<VoiceEvidence> evidence_;
};

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(RefineHeadDiscount, RunsThatBecomeAllowedIntervals) {
  struct Row {
    const char* name;
    std::function<void(RefineHeadDiscount&)> build;
    Intervals want;
  };
  // Together the rows bound the rule: 4 frames fail even with a 3 dB rise, 5 or 6 need a rise
  // between 0.8 and 1.2 dB or more, and 7 pass flat. For the floor rows, 500^2 / 2 over 400^2 / 3
  // is 2.34, or 3.7 dB, and 1200^2 / 2 gives 13.5, or 11.3 dB.
  for (const Row& r : std::vector<Row>{
           {"a run of 4 frames",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(4, 3.0), t.noise(4); },
            {}},
           {"a run of 7 moving frames, flat",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(7), t.noise(4); },
            {{512 * 10, 512 * 17}}},
           {"a run of 5 flat frames",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(5), t.noise(4); },
            {}},
           {"a run of 5 rising 1.2 dB",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(5, 1.2), t.noise(4); },
            {{512 * 10, 512 * 15}}},
           {"a run of 6 rising 0.8 dB",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(6, 0.8), t.noise(4); },
            {}},
           {"a run of 6 rising 1.2 dB",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(6, 1.2), t.noise(4); },
            {{512 * 10, 512 * 16}}},
           // Noise of amplitude 400 has a level of 400^2 / 3 per sample; a tone of amplitude A
           // has A^2 / 2. The floor is the 5th of 20 levels: the loud noise, not the 3 quiet frames.
           {"a run 3.7 dB above the floor",
            [](RefineHeadDiscount& t) { t.noise(3, 2), t.noise(10, 400), t.moving(7, 0, 1000, 500); },
            {}},
           {"a run 11 dB above the floor",
            [](RefineHeadDiscount& t) { t.noise(3, 2), t.noise(10, 400), t.moving(7, 0, 1000, 1200); },
            {{512 * 13, 512 * 20}}},
           {"a steady tone", [](RefineHeadDiscount& t) { t.noise(10), t.steady(12), t.noise(4); }, {}},
           {"two runs",
            [](RefineHeadDiscount& t) { t.noise(10), t.moving(7), t.noise(2), t.moving(8, 0, 1200); },
            {{512 * 10, 512 * 17}, {512 * 19, 512 * 27}}},
       }) {
    SCOPED_TRACE(r.name);
    // The rows share one fixture, and frame positions come from the buffer length, so both vectors
    // must start empty.
    pcm_.clear(), evidence_.clear();
    r.build(*this);
    const HeadDiscount d = make(pcm_.size());
    EXPECT_EQ(d.allowed, r.want);
    EXPECT_EQ(d.head_end, pcm_.size());
  }
}

TEST_F(RefineHeadDiscount, OnlyContiguousFramesInsideTheHeadMakeARun) {
  noise(10), moving(7), noise(3);
  EXPECT_EQ(make(at(16)).allowed, Intervals{});  // the run's last frame ends past the head: 6 frames, flat
  // A frame that ends exactly at the head's end still belongs to it: frame 16 covers samples 8192
  // to 8704, and at(17) is 8704.
  EXPECT_EQ(make(at(17)).allowed, (Intervals{{at(10), at(17)}}));
  // A frame missing from the evidence breaks the run into 3 and 3.
  std::vector<VoiceEvidence> gapped = evidence_;
  // Removes only the evidence of frame 13 and leaves its audio in place, so frames 10 to 12 and 14
  // to 16 are no longer neighbours.
  gapped.erase(gapped.begin() + 13);
  EXPECT_EQ(HeadDiscount::make(pcm_, gapped, pcm_.size(), true).allowed, Intervals{});
  // Frames past the PCM have no spectrum.
  EXPECT_EQ(
      HeadDiscount::make(std::span<const int16_t>(pcm_).first(at(16)), evidence_, pcm_.size(), true).allowed,
      Intervals{});
}

TEST_F(RefineHeadDiscount, FlagOffOrNoHeadAndTheVoiceGate) {
  noise(10), moving(7), noise(10);
  const HeadDiscount off = make(at(20), false);
  EXPECT_EQ(off.allowed, Intervals{});
  // The head's end is kept even with the flag off, because the voice gate needs it to know which
  // speech to discount.
  EXPECT_EQ(off.head_end, at(20));
  const HeadDiscount none = make(0);
  EXPECT_EQ(none.allowed, Intervals{});
  EXPECT_EQ(none.head_end, 0u);
  const HeadDiscount on = make(at(20));

  // Speech in the run counts only when the start sound passed; speech after the head always.
  EXPECT_EQ(voice_gate_in_range(evidence_, 0, at(20), off), VoiceVerdict::kSilent);
  EXPECT_EQ(voice_gate_in_range(evidence_, 0, at(20), on), VoiceVerdict::kSpeech);
  // With a head of length 0 nothing is discounted, so the same frames count although no interval
  // is allowed.
  EXPECT_EQ(voice_gate_in_range(evidence_, 0, at(20), none), VoiceVerdict::kSpeech);
  // Frame 20 starts exactly at the head's end, the first position where speech counts without an
  // allowed interval.
  evidence_[20].speech = true;
  EXPECT_EQ(voice_gate_in_range(evidence_, at(18), at(27), off), VoiceVerdict::kSpeech);
  // No evidence at all is not silence.
  EXPECT_EQ(HeadDiscount::make(pcm_, {}, at(20), true).allowed, Intervals{});
  // Without frames the gate must not answer silent, even when the discount itself was built from
  // good evidence.
  EXPECT_EQ(voice_gate_in_range({}, 0, at(20), on), VoiceVerdict::kUncovered);
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk

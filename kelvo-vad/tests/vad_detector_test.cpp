// The streaming detector: the calling-order table, chunking invariance, spans, the engine
// switch and real speech from the committed fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "kelvo_vad/silero_vad.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using testing::make_test_audio;
using testing::read_fixture_wav;

// A half-open range [start, end) in samples. It carries no probability, so the calling-order table
// checks only where verdicts lie, not what they say.
struct Span {
  uint64_t start, end;
};

// Names the CPU engine outright instead of reading KELVO_VAD_ENGINE, because several tests look
// into cpu_network(), which is null on an MLX detector.
SileroVad real_detector() {
  auto vad = SileroVad::new_with_engine(VadEngine::kCpu);
  EXPECT_TRUE(vad.ok()) << vad.error().to_string();
  return std::move(vad).value();
}

// The size check comes first because the loop indexes both vectors by the same i. A failed ASSERT
// in this helper leaves only the helper, so the calling test carries on with its next row.
void expect_spans(const std::vector<VoiceEvidence>& got, std::vector<Span> want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].start_sample, want[i].start) << what << " verdict " << i;
    EXPECT_EQ(got[i].end_sample, want[i].end) << what << " verdict " << i;
  }
}

// Unwraps a result that should have succeeded. On an error it records the failure and returns an
// empty vector, so the test continues and any later size check fails as well.
std::vector<VoiceEvidence> ok(kelvo::Result<std::vector<VoiceEvidence>> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).value() : std::vector<VoiceEvidence>{};
}

// The calling-order table: each row is a sequence of ingest sizes (negative: finish, 0 with
// reset flag: reset) and the verdict positions it must give.
TEST(VadStreaming, CallingOrderTable) {
  const std::vector<int16_t> audio = make_test_audio(10000, 1);
  // One detector serves the whole table, so each row depends on the state left by the row before
  // it, and each new sequence has to start with a reset.
  SileroVad vad = real_detector();

  expect_spans(ok(vad.ingest_pcm16({})), {}, "empty ingest");
  EXPECT_EQ(vad.pending_samples(), 0u);
  EXPECT_EQ(vad.sample_cursor(), 0u);

  // One sample short of a frame: nothing can be judged yet, so all 511 wait. The single sample
  // that follows completes the frame and yields 0 to 512.
  expect_spans(ok(vad.ingest_pcm16(std::span(audio).first(511))), {}, "511 samples");
  EXPECT_EQ(vad.pending_samples(), 511u);
  expect_spans(ok(vad.ingest_pcm16(std::span(audio).subspan(511, 1))), {{0, 512}}, "one more");
  EXPECT_EQ(vad.pending_samples(), 0u);

  ASSERT_TRUE(vad.reset().ok());
  // 1000 samples are one frame of 512 plus 488 that stay pending.
  expect_spans(ok(vad.ingest_pcm16(std::span(audio).first(1000))), {{0, 512}}, "1000 samples");
  EXPECT_EQ(vad.pending_samples(), 488u);
  // The flushed verdict ends at 512 + 488 = 1000, the last real sample, and not at 1024 where a
  // full frame would end.
  expect_spans(ok(vad.finish()), {{512, 1000}}, "finish after 1000");
  EXPECT_EQ(vad.sample_cursor(), 1000u);
  EXPECT_EQ(vad.pending_samples(), 0u);

  // Finished: ingest refused, finish empty.
  auto refused = vad.ingest_pcm16(std::span(audio).first(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "reset VAD before ingesting after finish");
  expect_spans(ok(vad.finish()), {}, "second finish");

  // finish with nothing pending still finishes.
  ASSERT_TRUE(vad.reset().ok());
  // reset also clears the finished flag; without that, the ingest refusal above would last for the
  // detector's whole life.
  EXPECT_FALSE(vad.finished());
  expect_spans(ok(vad.finish()), {}, "finish with nothing pending");
  EXPECT_TRUE(vad.finished());
  ASSERT_FALSE(vad.ingest_pcm16(std::span(audio).first(512)).ok());

  // Passes of 8 frames: 4096 samples, then 4608 as 8 + 1.
  ASSERT_TRUE(vad.reset().ok());
  std::vector<Span> eight;
  // The last of these, i = 7, is 3584 to 4096, so the eight frames cover 4096 samples without a
  // gap.
  for (uint64_t i = 0; i < 8; ++i) eight.push_back({512 * i, 512 * i + 512});
  expect_spans(ok(vad.ingest_pcm16(std::span(audio).first(4096))), eight, "4096 samples");
  ASSERT_TRUE(vad.reset().ok());
  std::vector<Span> nine = eight;
  nine.push_back({4096, 4608});
  expect_spans(ok(vad.ingest_pcm16(std::span(audio).first(4608))), nine, "4608 samples");
}

TEST(VadStreaming, ResetStartsOverWithZeroContextAndState) {
  // 6000 samples are 11 full frames (5632) and 368 left over, so the first reset below has pending
  // samples, a cursor, a context and a network state to clear.
  const std::vector<int16_t> audio = make_test_audio(6000, 2);
  SileroVad vad = real_detector();
  const auto first = ok(vad.ingest_pcm16(audio));
  // Shows that the context really holds audio before the reset; otherwise the zero check after it
  // would prove nothing.
  EXPECT_NE(vad.context()[0], 0.0f);
  ASSERT_TRUE(vad.reset().ok());
  for (float c : vad.context()) ASSERT_EQ(c, 0.0f);
  for (float h : vad.cpu_network()->hidden()) ASSERT_EQ(h, 0.0f);
  EXPECT_EQ(vad.sample_cursor(), 0u);
  EXPECT_EQ(vad.pending_samples(), 0u);
  // Same audio after reset: the same verdicts, bit for bit (a kept context or state would
  // change the first one).
  EXPECT_EQ(ok(vad.ingest_pcm16(audio)), first);
  // Reset mid-frame drops the pending samples.
  ASSERT_TRUE(vad.reset().ok());
  // If these 300 samples survived the reset, the next frame would take only 212 new ones, and each
  // later frame boundary would shift against the audio.
  ok(vad.ingest_pcm16(std::span(audio).first(300)));
  ASSERT_TRUE(vad.reset().ok());
  EXPECT_EQ(ok(vad.ingest_pcm16(audio)), first);
}

TEST(VadStreaming, ContextCarriesAcrossCalls) {
  // A frame's window starts with the previous frame's last 64 samples even when the frames
  // came in different calls: frame 2 run after a different frame 1 gives another verdict.
  const std::vector<int16_t> audio = make_test_audio(1024, 3);
  SileroVad a = real_detector();
  SileroVad b = real_detector();
  ok(a.ingest_pcm16(std::span(audio).first(512)));
  // After one frame the context is samples 448 to 511, scaled by 1/32768, so 16384 becomes 0.5.
  // Dividing a 16-bit value by a power of two is exact in float, which is why plain equality works
  // here.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(a.context()[i], audio[448 + i] / 32768.0f);
  const auto second_a = ok(a.ingest_pcm16(std::span(audio).subspan(512)));
  ok(b.ingest_pcm16(std::span(audio).first(512)));
  const auto second_b = ok(b.ingest_pcm16(std::span(audio).subspan(512)));
  EXPECT_EQ(second_a, second_b);
}

TEST(VadStreaming, AnyChunkingGivesBitIdenticalVerdicts) {
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  SileroVad whole = real_detector();
  // The reference is the whole buffer in one call plus the tail from finish. Each trial must
  // reproduce both, including the shorter last frame if there is one.
  std::vector<VoiceEvidence> expected = ok(whole.ingest_pcm16(audio));
  auto tail = ok(whole.finish());
  expected.insert(expected.end(), tail.begin(), tail.end());
  // Guards against a fixture too short to mean anything: more than 200 verdicts need more than 200
  // * 512 = 102400 samples.
  ASSERT_GT(expected.size(), 200u);

  // The fixed seed makes a failing trial repeat from run to run.
  std::mt19937 rng(17);
  // Sizes on either side of a frame (511, 512, 513) and of a pass of 8 frames (4095 and 4097
  // around 4096), plus single samples and 10 ms blocks of 160. They fill trials 0 to 6; trials 7
  // to 9 draw random sizes.
  const std::vector<std::vector<size_t>> fixed = {{1}, {511}, {512}, {513}, {4095}, {4097}, {160}};
  for (int trial = 0; trial < 10; ++trial) {
    std::vector<size_t> sizes;
    if (trial < static_cast<int>(fixed.size())) {
      sizes = fixed[trial];
    } else {
      // The range includes 0, so empty calls can fall between others, and reaches past two passes
      // (8192 samples).
      std::uniform_int_distribution<size_t> d(0, 9000);
      for (int i = 0; i < 64; ++i) sizes.push_back(d(rng));
    }
    SileroVad vad = real_detector();
    std::vector<VoiceEvidence> got;
    size_t at = 0, k = 0;
    while (at < audio.size()) {
      // The size list is reused cyclically and the last chunk is cut to what remains. k moves on
      // even when the size is 0, so an empty chunk does not hold the loop at the same entry.
      const size_t n = std::min(sizes[k++ % sizes.size()], audio.size() - at);
      auto part = ok(vad.ingest_pcm16(std::span(audio).subspan(at, n)));
      got.insert(got.end(), part.begin(), part.end());
      at += n;
    }
    auto last = ok(vad.finish());
    got.insert(got.end(), last.begin(), last.end());
    ASSERT_EQ(got, expected) << "chunking trial " << trial;
  }
}

TEST(VadStreaming, ProcessFramesRefusesPartialFrames) {
  SileroVad vad = real_detector();
  const std::vector<int16_t> audio(1000, 0);
  // Zero samples are refused here too, although ingest_pcm16 accepts an empty span and simply
  // returns no verdicts.
  for (size_t n : {size_t{0}, size_t{511}, size_t{513}}) {
    auto r = vad.process_frames(std::span(audio).first(n), 512);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().to_string(), "VAD frames must contain 512 samples each");
  }
  // A refused call must leave the cursor alone, or the positions of later verdicts would be wrong.
  EXPECT_EQ(vad.sample_cursor(), 0u);
}

TEST(VadStreaming, FinishedFrameCountsOnlyRealSamples) {
  // The zero-padded frame's state is that of the full frame: the next frame after a reset-free
  // continuation is not observable, but the verdict equals running the padded frame directly.
  const std::vector<int16_t> audio = make_test_audio(700, 4);
  // 700 samples are one frame plus 188, so finish has to fill the second frame with 324 zeros.
  SileroVad a = real_detector();
  ok(a.ingest_pcm16(audio));
  const auto last = ok(a.finish());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].start_sample, 512u);
  EXPECT_EQ(last[0].end_sample, 700u);
  std::vector<int16_t> padded(audio);
  // Writes the same padding out by hand: 1024 samples are exactly two frames, so this detector
  // needs no finish call.
  padded.resize(1024, 0);
  SileroVad b = real_detector();
  const auto direct = ok(b.ingest_pcm16(padded));
  ASSERT_EQ(direct.size(), 2u);
  // Compared exactly, as both detectors run the same kernel on the same numbers. Only the end
  // position differs: 700 here against 1024 for the hand-padded audio.
  EXPECT_EQ(last[0].probability, direct[1].probability);
  EXPECT_EQ(a.cpu_network()->hidden(), b.cpu_network()->hidden());
  EXPECT_EQ(a.context(), b.context());
}

// Spans from hand-made verdicts, in samples; p >= 0.5 is speech.
struct SpanCase {
  const char* what;
  std::vector<VoiceEvidence> evidence;
  // Expected spans are in milliseconds while the evidence is in samples. There are 16 samples to a
  // millisecond, so 2048 becomes 128.
  std::vector<ActivitySpan> spans;
};

// Sets the flag from the same inclusive threshold of 0.5 that the table expects. The one row that
// needs flag and probability to disagree spells its verdict out instead.
VoiceEvidence ev(uint64_t start, uint64_t end, float p) { return {start, end, p, p >= 0.5f}; }

// Builds back-to-back frames of 512 samples with one probability: run(2048, 3, p) covers 2048 to
// 3584.
std::vector<VoiceEvidence> run(uint64_t from, size_t frames, float p) {
  std::vector<VoiceEvidence> out;
  for (size_t i = 0; i < frames; ++i) out.push_back(ev(from + 512 * i, from + 512 * i + 512, p));
  return out;
}

// Joins the parts in the order given without sorting, so callers list them by start position.
std::vector<VoiceEvidence> cat(std::vector<std::vector<VoiceEvidence>> parts) {
  std::vector<VoiceEvidence> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VadSpans, Table) {
  // Speech less than 3200 samples apart merges first, then spans under 1920 samples are dropped.
  // In the lone-frame row, speech at 0 to 512 and 2048 to 3584 has a gap of 1536, so it becomes 0
  // to 3584, or 224 ms. In the row after it the gap is 5632 - 512 = 5120, so the lone frame stays
  // alone and is dropped, leaving 5632 to 7680, or 352 to 480 ms.
  const std::vector<SpanCase> cases = {
      {"empty", {}, {}},
      {"one speech frame is too short", run(0, 1, 0.9f), {}},
      {"four frames", run(0, 4, 0.9f), {{0, 128}}},
      {"0.5 is speech", run(0, 4, 0.5f), {{0, 128}}},
      {"just below 0.5 is not", run(0, 4, 0.4999f), {}},
      {"probability decides, not the flag",
       {{0, 2048, 0.9f, false}}, {{0, 128}}},
      {"exactly 1920 samples stays", {ev(0, 1920, 0.9f)}, {{0, 120}}},
      {"1919 samples goes", {ev(0, 1919, 0.9f)}, {}},
      {"gap of 3072 merges", cat({run(0, 4, 0.9f), run(2048 + 3072, 4, 0.9f)}), {{0, 448}}},
      {"gap of exactly 3200 splits",
       cat({run(0, 4, 0.9f), run(2048 + 3200, 4, 0.9f)}), {{0, 128}, {328, 456}}},
      {"merge before the length filter: a lone frame joins a later run",
       cat({run(0, 1, 0.9f), run(512, 3, 0.1f), run(2048, 3, 0.9f)}), {{0, 224}}},
      {"a short run far from others is dropped",
       cat({run(0, 1, 0.9f), run(512, 10, 0.1f), run(5632, 4, 0.9f)}), {{352, 480}}},
      {"ends round down", {ev(0, 2000, 0.9f)}, {{0, 125}}},
      {"starts round down", {ev(16, 2000, 0.9f)}, {{1, 125}}},
      {"overlapping verdict keeps the larger end", {ev(0, 4000, 0.9f), ev(100, 2000, 0.9f)}, {{0, 250}}},
  };
  for (const SpanCase& c : cases) {
    EXPECT_EQ(evidence_to_spans(c.evidence), c.spans) << c.what;
  }
}

TEST(VadEngineSwitch, OnlyExactMlxSelectsMlx) {
  const char* saved = std::getenv("KELVO_VAD_ENGINE");
  // Copied right away because later setenv and unsetenv calls may invalidate the pointer from
  // getenv. The pointer itself is then used only to tell an unset variable from an empty one.
  const std::string saved_value = saved ? saved : "";
  struct Row {
    const char* value;  // nullptr: unset
    VadEngine engine;
  };
  // The match is byte for byte: another case, a space on either side, another word or bytes that
  // are not UTF-8 all select the CPU engine.
  const std::vector<Row> rows = {{nullptr, VadEngine::kCpu}, {"mlx", VadEngine::kMlx},
                                 {"MLX", VadEngine::kCpu},   {" mlx", VadEngine::kCpu},
                                 {"mlx ", VadEngine::kCpu},  {"cpu", VadEngine::kCpu},
                                 {"\xff\xfe", VadEngine::kCpu}};
  for (const Row& r : rows) {
    // The last argument, 1, makes setenv overwrite; with 0 the value of the previous row would
    // stay in place.
    if (r.value) setenv("KELVO_VAD_ENGINE", r.value, 1);
    else unsetenv("KELVO_VAD_ENGINE");
    EXPECT_EQ(VadEngine::from_env(), r.engine) << (r.value ? r.value : "(unset)");
  }
  // The switch builds the MLX engine; activity_spans ignores it.
  setenv("KELVO_VAD_ENGINE", "mlx", 1);
  // Unlike new_with_engine, create takes its engine from the environment, so the variable has to
  // be set before this call.
  auto vad = SileroVad::create();
  ASSERT_TRUE(vad.ok()) << vad.error().to_string();
  EXPECT_EQ(vad->engine(), VadEngine::kMlx);
  EXPECT_NE(vad->mlx_network(), nullptr);
  EXPECT_EQ(vad->cpu_network(), nullptr);
  setenv("KELVO_VAD_ENGINE", "MLX", 1);
  auto cpu = SileroVad::create();
  ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
  EXPECT_EQ(cpu->engine(), VadEngine::kCpu);
  setenv("KELVO_VAD_ENGINE", "mlx", 1);
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  auto spans = activity_spans(audio);
  EXPECT_TRUE(spans.ok());
  // The environment belongs to the whole process, so the earlier value is put back, or removed if
  // there was none, for tests that run later.
  if (saved) setenv("KELVO_VAD_ENGINE", saved_value.c_str(), 1);
  else unsetenv("KELVO_VAD_ENGINE");
}

TEST(VadWeights, OtherWeightsAreRefusedWithTheirError) {
  std::vector<uint8_t> blob = testing::make_synthetic_weights(1).blob;
  auto good = SileroVad::new_with_weights(blob);
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  // A well-formed archive with a single one-element tensor, four bytes of F32. It parses, so the
  // error comes from the search for the detector's tensors and not from the file format.
  kelvo::Json header = {{"conv1.bias", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, 4}}}}};
  const std::vector<uint8_t> broken = testing::make_safetensors(header, {0, 0, 0, 0});
  auto bad = SileroVad::new_with_weights(broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "missing tensor stft_conv.weight");
}

TEST(VadWeights, NonFiniteProbabilityIsAnError) {
  // A NaN output bias makes every probability NaN.
  testing::SyntheticWeights w = testing::make_synthetic_weights(6);
  const float nan = std::nanf("");
  // data_offsets count from the start of the data section, so the bias is patched in w.data and
  // the blob is assembled afterwards.
  const uint64_t bias_at = w.header["final_conv.bias"]["data_offsets"][0].get<uint64_t>();
  std::memcpy(w.data.data() + bias_at, &nan, 4);
  const std::vector<uint8_t> blob = testing::make_safetensors(w.header, w.data);
  auto vad = SileroVad::new_with_weights(blob);
  // Loading succeeds with the NaN inside: weight values are not checked here, and the error
  // appears only once a probability has been computed.
  ASSERT_TRUE(vad.ok()) << vad.error().to_string();
  const std::vector<int16_t> audio = make_test_audio(1000, 5);
  auto r = vad->ingest_pcm16(audio);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Silero returned a non-finite probability");
  // The whole frame was consumed; no verdict was counted.
  EXPECT_EQ(vad->pending_samples(), 488u);
  EXPECT_EQ(vad->sample_cursor(), 0u);
}

// Real speech: the committed espeak-ng fixtures and their known positions.
struct KnownSpeech {
  std::vector<std::pair<uint64_t, uint64_t>> utterances_ms;
};

// Reads the lines that start with "utterance_" and skips the others. If the file cannot be opened
// the list stays empty, which the caller's check for two utterances turns into a failure.
KnownSpeech read_positions() {
  std::ifstream in(std::string(KELVO_VAD_FIXTURES_DIR) + "/two_utterances.txt");
  KnownSpeech k;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("utterance_", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name;
    uint64_t s0, s1, ms0, ms1;
    // The two sample positions are read only to get past them to the millisecond columns.
    fields >> name >> s0 >> s1 >> ms0 >> ms1;
    k.utterances_ms.push_back({ms0, ms1});
  }
  return k;
}

// Both fixtures are held to the one positions file, so the noisy recording must keep the timing of
// the plain one.
void expect_two_spans_near_speech(const std::string& fixture) {
  const KnownSpeech known = read_positions();
  ASSERT_EQ(known.utterances_ms.size(), 2u);
  auto spans = activity_spans(read_fixture_wav(fixture));
  ASSERT_TRUE(spans.ok()) << spans.error().to_string();
  ASSERT_EQ(spans->size(), 2u) << fixture;
  for (size_t i = 0; i < 2; ++i) {
    const auto [start, end] = known.utterances_ms[i];
    // Within about 10 frames of the trimmed speech edges.
    EXPECT_NEAR(double((*spans)[i].start_ms), double(start), 320.0) << fixture << " span " << i;
    // A frame lasts 512 / 16 = 32 ms, so the 320 allowed here is ten frames on either side.
    EXPECT_NEAR(double((*spans)[i].end_ms), double(end), 320.0) << fixture << " span " << i;
  }
}

TEST(VadRealSpeech, TwoUtterancesGiveTwoSpans) { expect_two_spans_near_speech("two_utterances.wav"); }

TEST(VadRealSpeech, NoisyTwoUtterancesGiveTwoSpans) {
  expect_two_spans_near_speech("two_utterances_noisy.wav");
}

// Probabilities of an independent evaluator (ONNX Runtime running the public Silero graph with
// the embedded weights; see make_reference_probabilities.py) for every frame of the fixture.
TEST(VadRealSpeech, MatchesIndependentEvaluatorFrameByFrame) {
  std::ifstream in(std::string(KELVO_VAD_FIXTURES_DIR) + "/two_utterances.probabilities.txt");
  std::vector<float> reference;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    size_t frame;
    float p;
    fields >> frame >> p;
    // Frame numbers must run 0, 1, 2 and so on without a gap or repeat; only then does
    // reference[i] belong to frame i below.
    ASSERT_EQ(frame, reference.size());
    reference.push_back(p);
  }
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  // Rounds up, as finish gives a partial last frame its own verdict: 1000 samples give 1511 / 512
  // = 2 frames.
  ASSERT_EQ(reference.size(), (audio.size() + 511) / 512);
  SileroVad vad = real_detector();
  std::vector<VoiceEvidence> got = ok(vad.ingest_pcm16(audio));
  const auto last = ok(vad.finish());
  got.insert(got.end(), last.begin(), last.end());
  ASSERT_EQ(got.size(), reference.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].probability, reference[i], 1e-5) << "frame " << i;
  }
}

TEST(VadRealSpeech, SilenceGivesNoSpan) {
  const std::vector<int16_t> silence = read_fixture_wav("silence.wav");
  ASSERT_EQ(silence.size(), 48000u);
  auto spans = activity_spans(silence);
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
  SileroVad vad = real_detector();
  // No finish here, so only full frames are checked: 48000 samples are 93 frames and 384 left
  // pending. ok returns by value, and the loop keeps that temporary vector alive until it ends.
  for (const VoiceEvidence& v : ok(vad.ingest_pcm16(silence))) {
    ASSERT_LT(v.probability, 0.5f) << v.start_sample;
  }
}

TEST(VadRealSpeech, ScalarKernelGivesTheSameBits) {
  // The kAvx2 kernel uses instructions that such a CPU lacks, so there is nothing to compare on
  // it.
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU without AVX2+FMA";
  // 1.5 s from the first utterance: the scalar path is slow.
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  // Starts 0.5 s into the recording. 24000 samples give 46 verdicts and leave 448 pending.
  const auto part = std::span(audio).subspan(8000, 24000);
  auto simd = SileroVad::new_with_weights(built_in_weights(), CpuKernel::kAvx2);
  auto scalar = SileroVad::new_with_weights(built_in_weights(), CpuKernel::kScalar);
  ASSERT_TRUE(simd.ok() && scalar.ok());
  const auto a = ok(simd->ingest_pcm16(part));
  const auto b = ok(scalar->ingest_pcm16(part));
  ASSERT_EQ(a.size(), b.size());
  bool any_speech = false;
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t x, y;
    // Compares the bit patterns, since float equality would accept 0.0 against -0.0 and would
    // reject two identical NaNs.
    std::memcpy(&x, &a[i].probability, 4);
    std::memcpy(&y, &b[i].probability, 4);
    EXPECT_EQ(x, y) << "frame " << i;
    any_speech |= a[i].speech;
  }
  // Makes sure the chosen stretch contains speech, so the kernels are not compared on quiet frames
  // alone.
  EXPECT_TRUE(any_speech);
  // The carried cell state must agree as well; a difference there could stay hidden in these
  // probabilities and show up only in later frames.
  EXPECT_EQ(simd->cpu_network()->cell(), scalar->cpu_network()->cell());
}

// An empty buffer is a success with no spans, not an error.
TEST(VadRealSpeech, EmptyBufferGivesNoSpans) {
  auto spans = activity_spans({});
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
}

}  // namespace
}  // namespace kelvo_vad

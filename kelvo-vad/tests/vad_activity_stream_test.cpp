// The activity command's detector fed in pieces: the spans and the verdicts must be those of the
// whole recording in one call, wherever the pieces are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kelvo_vad/silero_vad.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using testing::make_test_audio;
using testing::read_fixture_wav;

// What the whole-buffer path gives: one ingest of every sample, finish, spans of the
// concatenated verdicts.
std::vector<ActivitySpan> whole_buffer_spans(const std::vector<int16_t>& audio) {
  auto vad = SileroVad::new_with_engine(VadEngine::kCpu);
  EXPECT_TRUE(vad.ok());
  auto evidence = vad->ingest_pcm16(audio);
  EXPECT_TRUE(evidence.ok());
  auto last = vad->finish();
  EXPECT_TRUE(last.ok());
  evidence->insert(evidence->end(), last->begin(), last->end());
  return evidence_to_spans(*evidence);
}

std::vector<ActivitySpan> streamed_spans(const std::vector<int16_t>& audio,
                                         const std::vector<size_t>& cuts) {
  ActivityDetector detector;
  size_t from = 0;
  for (size_t cut : cuts) {
    const size_t to = std::min(cut, audio.size());
    if (to < from) continue;
    EXPECT_TRUE(detector.ingest(std::span(audio).subspan(from, to - from)).ok());
    from = to;
  }
  EXPECT_TRUE(detector.ingest(std::span(audio).subspan(from)).ok());
  EXPECT_EQ(detector.n_samples(), audio.size());
  auto spans = detector.finish();
  EXPECT_TRUE(spans.ok()) << spans.error().to_string();
  return spans.ok() ? *spans : std::vector<ActivitySpan>{};
}

// Cut positions every `step` samples.
std::vector<size_t> every(size_t step, size_t n) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < n; at += step) cuts.push_back(at);
  return cuts;
}

// Three recordings (speech, noisy speech, and both back to back with silence between, so that
// spans open in one piece and close in another), each cut in fixed and random ways.
TEST(ActivityStream, StreamedSpansEqualTheWholeBufferSpans) {
  std::vector<int16_t> joined = read_fixture_wav("two_utterances.wav");
  const std::vector<int16_t> silence = read_fixture_wav("silence.wav");
  const std::vector<int16_t> noisy = read_fixture_wav("two_utterances_noisy.wav");
  joined.insert(joined.end(), silence.begin(), silence.end());
  joined.insert(joined.end(), noisy.begin(), noisy.end());
  const std::vector<std::pair<std::string, std::vector<int16_t>>> recordings = {
      {"two_utterances", read_fixture_wav("two_utterances.wav")},
      {"two_utterances_noisy", noisy},
      {"joined", joined}};
  std::mt19937 rng(57);
  for (const auto& [name, audio] : recordings) {
    const std::vector<ActivitySpan> expected = whole_buffer_spans(audio);
    ASSERT_GE(expected.size(), 2u) << name;
    std::vector<std::vector<size_t>> cuttings = {{}, every(1, 20000), every(511, audio.size()),
                                                 every(512, audio.size()),
                                                 every(513, audio.size()),
                                                 every(4097, audio.size())};
    for (int trial = 0; trial < 4; ++trial) {
      std::uniform_int_distribution<size_t> at(0, audio.size());
      std::vector<size_t> cuts(40);
      for (size_t& c : cuts) c = at(rng);
      std::sort(cuts.begin(), cuts.end());
      cuttings.push_back(cuts);
    }
    for (size_t i = 0; i < cuttings.size(); ++i) {
      EXPECT_EQ(streamed_spans(audio, cuttings[i]), expected) << name << " cutting " << i;
    }
  }
}

// One cut at every offset across two frames and a bit: each lands at another place of a frame,
// before, on and after its edges.
TEST(ActivityStream, OneCutAnywhereGivesTheSameSpansAndVerdicts) {
  const std::vector<int16_t> speech = read_fixture_wav("two_utterances.wav");
  // 0.4 s before and 0.8 s of the first utterance: one span, and a quick run per cut.
  const std::vector<int16_t> audio(speech.begin() + 2000, speech.begin() + 21200);
  const std::vector<ActivitySpan> expected = whole_buffer_spans(audio);
  ASSERT_EQ(expected.size(), 1u);
  auto whole = SileroVad::new_with_engine(VadEngine::kCpu);
  ASSERT_TRUE(whole.ok());
  const std::vector<VoiceEvidence> verdicts = *whole->ingest_pcm16(audio);
  for (size_t cut = 5000; cut <= 5000 + 1100; ++cut) {
    ASSERT_EQ(streamed_spans(audio, {cut}), expected) << "cut at " << cut;
    auto vad = SileroVad::new_with_engine(VadEngine::kCpu);
    ASSERT_TRUE(vad.ok());
    std::vector<VoiceEvidence> got = *vad->ingest_pcm16(std::span(audio).first(cut));
    const std::vector<VoiceEvidence> rest = *vad->ingest_pcm16(std::span(audio).subspan(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, verdicts) << "cut at " << cut;
    ASSERT_EQ(vad->pending_samples(), audio.size() % 512);
  }
}

// Verdicts handed to the span builder one at a time give evidence_to_spans of the whole list,
// on tables built around the merge gap (3200 samples) and the shortest span (1920 samples).
TEST(ActivityStream, SpanBuilderFedVerdictByVerdictEqualsTheWholeList) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<VoiceEvidence> evidence;
    uint64_t at = 0;
    std::uniform_int_distribution<int> run(0, 8), gap_frames(0, 9), kind(0, 3);
    while (evidence.size() < 120) {
      const int frames = run(rng);
      const bool speech = kind(rng) != 0;
      for (int f = 0; f < frames; ++f) {
        const float p = speech ? (f % 5 == 0 ? 0.5f : 0.9f) : 0.2f;
        evidence.push_back({at, at + 512, p, p >= 0.5f});
        at += 512;
      }
      at += 512 * static_cast<uint64_t>(gap_frames(rng)) + (kind(rng) == 0 ? 128 : 0);
    }
    SpanBuilder builder;
    for (const VoiceEvidence& v : evidence) builder.add(std::span(&v, 1));
    ASSERT_EQ(builder.finish(), evidence_to_spans(evidence)) << "trial " << trial;
  }
}

TEST(ActivityStream, NoSamplesBuildNoDetectorAndGiveNoSpans) {
  ActivityDetector detector;
  ASSERT_TRUE(detector.ingest({}).ok());
  auto spans = detector.finish();
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
  EXPECT_EQ(detector.n_samples(), 0u);
  // A detector's input of fewer samples than one frame still gets its verdict at finish.
  const std::vector<int16_t> audio = make_test_audio(300, 4);
  ActivityDetector short_one;
  ASSERT_TRUE(short_one.ingest(audio).ok());
  EXPECT_EQ(short_one.n_samples(), 300u);
  EXPECT_TRUE(short_one.finish().ok());
}

}  // namespace
}  // namespace kelvo_vad

// The tiny model with the pad channel: greedy decoding through the backend, driven like the
// session, emits the streaming pad on the share of generated tokens the model was written for, in
// the runs speech has, while its other ids still follow the audio; and decoding runs of pads as
// verified blocks gives the ids of stepping one position at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "backend/darsk_backend_support.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"

namespace libkelvo_core::backend::darsk_test {
namespace {

namespace ts = kelvo_testsupport;

constexpr size_t kTokenSamples = 1280;
constexpr size_t kCommitSamples = 3 * kTokenSamples;  // 240 ms
constexpr uint32_t kLeftPad = 8;                      // varying_model()'s
constexpr int32_t kPad = ts::kStreamingPadToken;

// The tests' recording and the reference the model is written against: the same audio between
// the backend's pads.
std::vector<int16_t> recording(uint32_t seed = 7) { return ts::speech_with_pauses(12.0, seed); }

ts::PadReference reference_for(const std::vector<int16_t>& audio) {
  ts::PadReference r;
  r.stream.assign(kLeftPad * kTokenSamples, 0);
  r.stream.insert(r.stream.end(), audio.begin(), audio.end());
  r.stream.insert(r.stream.end(), 17 * kTokenSamples, 0);
  r.first_generated_token = kLeftPad + 6;
  return r;
}

ts::TinyDraftModelOptions pad_model(double share, const std::vector<int16_t>& audio) {
  ts::TinyDraftModelOptions o = varying_model();
  o.pad_share = share;
  o.pad_reference = reference_for(audio);
  return o;
}

size_t longest_pad_run(const std::vector<int32_t>& ids) {
  size_t best = 0, run = 0;
  for (int32_t id : ids) {
    run = id == kPad ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::vector<int32_t> without_pads(const std::vector<int32_t>& ids) {
  std::vector<int32_t> out;
  for (int32_t id : ids) {
    if (id != kPad) out.push_back(id);
  }
  return out;
}

// Pad runs between two non-pad ids that are no longer than four tokens (the frames between words).
size_t short_inner_runs(const std::vector<int32_t>& ids) {
  size_t count = 0, run = 0;
  bool seen_word = false;
  for (int32_t id : ids) {
    if (id == kPad) {
      ++run;
      continue;
    }
    if (seen_word && run >= 1 && run <= 4) ++count;
    run = 0;
    seen_word = true;
  }
  return count;
}

TEST(PadModel, EmitsTheAskedShareInSpeechLikeRuns) {
  const std::vector<int16_t> audio = recording();
  struct Case {
    double share;
  };
  for (const Case c : {Case{0.0}, Case{0.5}, Case{0.7}, Case{0.9}}) {
    SCOPED_TRACE("share " + std::to_string(c.share));
    TinyModelDir dir(pad_model(c.share, audio));
    ASSERT_TRUE(dir.info().pad_epsilon.has_value());
    auto b = dir.backend();
    ASSERT_NE(b, nullptr);
    const DrivenRecording r = drive_like_session(*b, audio, kCommitSamples);
    ASSERT_GT(r.final_ids.size(), 100u);
    const double observed = ts::pad_share(r.final_ids);
    EXPECT_NEAR(observed, c.share, 0.05) << "observed " << observed;
    // The other ids still follow the audio.
    EXPECT_GE(distinct(without_pads(r.final_ids)), 3u);
    if (c.share == 0.0) continue;
    // Silences of 0.8 s and more are one run each; up to 0.7, words are separated by short runs
    // (at 0.9 the quieter halves of words are pads too, and runs between words grow).
    EXPECT_GE(longest_pad_run(r.final_ids), 10u);
    if (c.share <= 0.7) {
      EXPECT_GE(short_inner_runs(r.final_ids), 3u);
    }

    // A silent recording is all pads; a model written for no pads says none there either.
    b->reset_realtime_state();
    const DrivenRecording silent = drive_like_session(*b, std::vector<int16_t>(audio.size(), 0), kCommitSamples);
    EXPECT_GE(ts::pad_share(silent.final_ids), 0.99);
  }
  TinyModelDir none(pad_model(0.0, audio));
  auto b = none.backend();
  ASSERT_NE(b, nullptr);
  const DrivenRecording silent = drive_like_session(*b, std::vector<int16_t>(audio.size(), 0), kCommitSamples);
  EXPECT_EQ(ts::pad_share(silent.final_ids), 0.0);
}

// The same model on a recording it was not written against: the share moves with the audio, the
// runs stay.
TEST(PadModel, ShareIsTheModelsOnOtherSpeech) {
  const std::vector<int16_t> audio = recording();
  TinyModelDir dir(pad_model(0.7, audio));
  auto b = dir.backend();
  ASSERT_NE(b, nullptr);
  const DrivenRecording other = drive_like_session(*b, recording(11), kCommitSamples);
  const double observed = ts::pad_share(other.final_ids);
  EXPECT_GT(observed, 0.5);
  EXPECT_LT(observed, 0.9);
  EXPECT_GE(longest_pad_run(other.final_ids), 10u);
}

// Runs as a CTest entry with speculative pad decoding switched on (KELVO_TEST_PAD_SPEC set):
// partial decodes every 240 ms and every 480 ms and the final decode give the ids of stepping
// (the same path with pad blocks skipped by the dry-run flag), and blocks were verified and
// accepted.
TEST(PadModel, PadBlocksGiveTheSteppingIds) {
  if (std::getenv("KELVO_TEST_PAD_SPEC") == nullptr) GTEST_SKIP() << "runs as the CTest entry pad_model.spec";
  ASSERT_TRUE(mlx_voxtral_realtime::darsk_backend::switches::native_decoder_spec_pad_enabled());
  const std::vector<int16_t> audio = recording();
  for (const double share : {0.0, 0.5, 0.9}) {
    TinyModelDir dir(pad_model(share, audio));
    for (const size_t commit : {kCommitSamples, 2 * kCommitSamples}) {
      SCOPED_TRACE("share " + std::to_string(share) + ", commit " + std::to_string(commit));
      struct Run {
        DrivenRecording recording;
        uint64_t verify_calls = 0, accepted = 0;
      };
      const auto run = [&](bool dry_run) {
        if (dry_run) {
          setenv("KELVO_DARSK_SPEC_DRY_RUN", "1", 1);
        } else {
          unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
        }
        auto b = dir.backend();
        EXPECT_NE(b, nullptr);
        Run out;
        if (!b) return out;
        out.recording = drive_like_session(*b, audio, commit);
        out.verify_calls = b->runtime().decode.spec_verify_calls;
        out.accepted = b->runtime().decode.spec_accepted_tokens;
        return out;
      };
      const auto stepped = run(true);
      const auto blocks = run(false);
      unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
      EXPECT_EQ(stepped.verify_calls, 0u);
      EXPECT_EQ(blocks.recording.partial_ids, stepped.recording.partial_ids);
      EXPECT_EQ(blocks.recording.final_ids, stepped.recording.final_ids);
      EXPECT_EQ(blocks.recording.final_text, stepped.recording.final_text);
      if (share == 0.0) {
        EXPECT_EQ(blocks.verify_calls, 0u) << "no pad, no block";
      } else {
        EXPECT_GT(blocks.verify_calls, 0u);
        EXPECT_GT(blocks.accepted, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace libkelvo_core::backend::darsk_test

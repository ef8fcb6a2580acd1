// The final commit's tail voice: speech frames in the recording head count only where the head
// discount found real speech, so a start sound that VAD mistook for speech does not make the
// tail heard.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "libkelvo_core/session/realtime_session.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;

constexpr size_t kFrame = 512;
constexpr uint64_t kHeadMs = 640;  // 20 frames
constexpr size_t kFrames = 26;

// What each 512-sample frame of the recording holds.
enum class Sound { kNoise, kSpeech, kStartSound };

class RefineFinalTailVoice : public ::testing::Test {
 protected:
  RefineFinalTailVoice()
      : backend_(std::make_shared<FakeDraftControl>()), config_(fake_serve_config(backend_)) {
    session_.retain_full_recording = true;
    config_.refined.start_delay_ms = kHeadMs;
  }

  // A recording of kFrames frames: quiet noise, with `sound` in frames [from, to).
  static std::vector<int16_t> recording(Sound sound, size_t from, size_t to) {
    std::vector<int16_t> pcm;
    uint32_t seed = 1;
    for (size_t f = 0; f < kFrames; ++f) {
      const bool in = f >= from && f < to;
      // Speech moves its pitch from frame to frame; the start sound holds one tone.
      const double hz = sound == Sound::kSpeech ? 1000 * std::pow(1.01, static_cast<double>(f - from)) : 1500;
      for (size_t i = 0; i < kFrame; ++i) {
        seed = seed * 1664525u + 1013904223u;
        double v = static_cast<int>(seed >> 16) % 81 - 40;
        if (in && sound != Sound::kNoise) {
          const double t = static_cast<double>(sound == Sound::kStartSound ? f * kFrame + i : i) / 16000.0;
          v = 6000 * std::sin(2 * std::numbers::pi * hz * t);
        }
        pcm.push_back(static_cast<int16_t>(std::lround(v)));
      }
    }
    return pcm;
  }
  // Frames [from, to) are marked speech.
  static std::vector<kelvo_vad::VoiceEvidence> evidence(size_t from, size_t to) {
    std::vector<kelvo_vad::VoiceEvidence> out;
    for (size_t f = 0; f < kFrames; ++f) {
      const bool speech = f >= from && f < to;
      out.push_back({f * kFrame, (f + 1) * kFrame, speech ? 0.9f : 0.1f, speech});
    }
    return out;
  }
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{sink_,   sink_handle_, queue_,  first_delta_,
                            config_, model_id_,    *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // Appends the recording, optionally commits it partly, then ends it with the detector's
  // `frames`; returns the final job's tail voice.
  VoiceState final_tail_voice(const std::vector<int16_t>& pcm, std::vector<kelvo_vad::VoiceEvidence> frames,
                              bool partial_commit = false) {
    EXPECT_TRUE(feed(append_text(pcm)).ok());
    if (partial_commit) {
      EXPECT_TRUE(feed(commit_text()).ok());
      EXPECT_EQ(session_.realtime_commit_state.committed, 12800u);  // 10 whole tokens
    }
    session_.vad_enabled = true;
    session_.voice_evidence->frames = std::move(frames);
    EXPECT_TRUE(feed(commit_text(true)).ok());
    std::optional<VoiceState> tail;
    while (auto j = queue_.try_pop()) {
      queue_.note_taken_in();
      if (j->final) tail = j->final_tail_voice;
    }
    EXPECT_TRUE(tail.has_value());
    return tail.value_or(VoiceState::kNoEvidence);
  }

  FakeDraftBackend backend_;
  ServeConfig config_;
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<RecordingSink> sink_handle_ = std::make_shared<RecordingSink>();
  RecordingSink& sink_ = *sink_handle_;
  DraftDecodeQueue queue_{std::make_shared<kelvo::Doorbell>(), clock_};
  std::atomic<bool> first_delta_{false};
  std::string model_id_ = "model-4bit";
  LanguagePredicate languages_ = [](std::string_view code) { return code == "en"; };
  RealtimeSession session_;
};

TEST_F(RefineFinalTailVoice, HeadSpeechCountsOnlyWhereTheDiscountFoundIt) {
  struct Row {
    const char* name;
    Sound sound;
    size_t from, to;  // the sound's frames, marked speech
    bool head_speech_on;
    uint64_t head_ms;
    VoiceState want;
  };
  for (const Row& r : std::vector<Row>{
           {"speech in the head, start sound not checked", Sound::kSpeech, 10, 17, false, kHeadMs,
            VoiceState::kNoSpeech},
           {"speech in the head, start sound passed", Sound::kSpeech, 10, 17, true, kHeadMs,
            VoiceState::kSpeech},
           {"start sound in the head", Sound::kStartSound, 2, 12, true, kHeadMs, VoiceState::kNoSpeech},
           {"start sound, no head", Sound::kStartSound, 2, 12, false, 0, VoiceState::kSpeech},
           {"noise marked speech after the head", Sound::kNoise, 21, 22, false, kHeadMs, VoiceState::kSpeech},
           {"a frame ending at the head end", Sound::kNoise, 19, 20, false, kHeadMs, VoiceState::kNoSpeech},
       }) {
    SCOPED_TRACE(r.name);
    session_ = RealtimeSession();
    session_.retain_full_recording = true;
    config_.refined.head_speech_on = r.head_speech_on;
    config_.refined.start_delay_ms = r.head_ms;
    EXPECT_EQ(final_tail_voice(recording(r.sound, r.from, r.to), evidence(r.from, r.to)), r.want);
  }
}

TEST_F(RefineFinalTailVoice, OnlyTheUncommittedTailIsAsked) {
  // The partial commit takes the 10 whole tokens, up to sample 12800, where frame 25 starts.
  const auto pcm = recording(Sound::kNoise, 0, 0);
  EXPECT_EQ(final_tail_voice(pcm, evidence(22, 23), true), VoiceState::kNoSpeech);
  session_ = RealtimeSession();
  session_.retain_full_recording = true;
  EXPECT_EQ(final_tail_voice(pcm, evidence(25, 26), true), VoiceState::kSpeech);
}

}  // namespace
}  // namespace libkelvo_core::session

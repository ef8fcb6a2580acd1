// The recording head judged by the three paths that ask whether VAD heard speech: the worker's
// voice gate (background decoding and pause re-reads), the stop assembly and the session's
// final-tail check. All three discount the head alike: the whole of it when the start-sound
// check did not pass, all but the real speech found there when it did.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "../session/session_test_support.h"
#include "libkelvo_core/session/realtime_session.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

constexpr size_t kFrame = 512;
constexpr uint64_t kHeadMs = 640;  // 20 frames
constexpr size_t kFrames = 26;

// What each 512-sample frame of the recording holds.
enum class Sound { kNoise, kSpeech, kStartSound };

// A recording of kFrames frames: quiet noise, with `sound` in frames [from, to).
std::vector<int16_t> recording(Sound sound, size_t from, size_t to) {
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
std::vector<kelvo_vad::VoiceEvidence> evidence(size_t from, size_t to) {
  std::vector<kelvo_vad::VoiceEvidence> out;
  for (size_t f = 0; f < kFrames; ++f) {
    const bool speech = f >= from && f < to;
    out.push_back({f * kFrame, (f + 1) * kFrame, speech ? 0.9f : 0.1f, speech});
  }
  return out;
}

// What the worker's voice gate and its stop make of the whole recording.
struct WorkerAnswers {
  bool gate_hears = false;
  bool stop_reads = false;  // the stop sent the chunk to the model rather than skipping it as silent
};

WorkerAnswers ask_the_worker(const std::vector<int16_t>& pcm,
                             const std::vector<kelvo_vad::VoiceEvidence>& frames, bool head_speech_on) {
  RefinedChunkConfig config = WorkerDriver::default_config();
  config.start_delay_ms = kHeadMs;
  config.head_speech_on = head_speech_on;
  auto model = std::make_shared<FakeCohereBackend>(refined_chunk::testing::WordToneReader({}, 2560));
  RefinedDecodeWorker worker(config, model);
  session::refined_control::Begin begin;
  begin.recording_id = 1;
  begin.language = "en";
  begin.audio = std::make_shared<session::SharedRecordingAudio>();
  begin.audio->samples = pcm;
  begin.voice_evidence = std::make_shared<session::SharedVoiceEvidence>();
  begin.voice_evidence->frames = frames;
  begin.vad_enabled = true;
  JsonSink sink;
  worker.begin(begin, sink);
  WorkerAnswers answers;
  answers.gate_hears = worker.vad_voice_present(pcm, 0, pcm.size()).value_or(false);
  // The model reads nothing in this audio: a chunk it is asked to read fails the stop, which
  // does not matter here.
  (void)waterfall_lines(
      [&] { (void)worker.assemble_stop_with_tail_trim(1, true, "", 0, TailTrimMode::Off, sink); });
  answers.stop_reads = !model->calls().empty();
  return answers;
}

// The voice the session's final commit gives the tail it has not committed yet (all of it).
session::VoiceState final_tail_voice(const std::vector<int16_t>& pcm,
                                     std::vector<kelvo_vad::VoiceEvidence> frames, bool head_speech_on) {
  session::testing::FakeDraftBackend backend(std::make_shared<session::testing::FakeDraftControl>());
  ServeConfig config = session::fake_serve_config(backend);
  config.refined.start_delay_ms = kHeadMs;
  config.refined.head_speech_on = head_speech_on;
  auto clock = std::make_shared<kelvo::FakeClock>();
  auto sink = std::make_shared<session::RecordingSink>();
  session::DraftDecodeQueue queue(std::make_shared<kelvo::Doorbell>(), clock);
  std::atomic<bool> first_delta{false};
  const std::string model_id = "model-4bit";
  const session::LanguagePredicate languages = [](std::string_view code) { return code == "en"; };
  session::RealtimeSession s;
  s.retain_full_recording = true;
  const auto feed = [&](const std::string& text) {
    session::ClientIngestContext ctx{*sink, sink, queue, first_delta, config, model_id, *clock, languages};
    return session::handle_client_ingest_event(ctx, s, text);
  };
  EXPECT_TRUE(feed(session::append_text(pcm)).ok());
  s.vad_enabled = true;
  s.voice_evidence->frames = std::move(frames);
  EXPECT_TRUE(feed(session::commit_text(true)).ok());
  std::optional<session::VoiceState> tail;
  while (auto j = queue.try_pop()) {
    queue.note_taken_in();
    if (j->final) tail = j->final_tail_voice;
  }
  EXPECT_TRUE(tail.has_value());
  return tail.value_or(session::VoiceState::kNoEvidence);
}

TEST(RefineLiveVoiceGate, ThreePathsJudgeTheRecordingHeadAlike) {
  struct Row {
    const char* name;
    Sound sound;
    size_t from, to;  // the sound's frames, marked speech
    bool head_speech_on;
    bool heard;
  };
  for (const Row& r : std::vector<Row>{
           {"speech in the head, start sound not checked", Sound::kSpeech, 10, 17, false, false},
           {"speech in the head, start sound passed", Sound::kSpeech, 10, 17, true, true},
           {"start sound in the head", Sound::kStartSound, 2, 12, true, false},
           {"start sound in the head, start sound not checked", Sound::kStartSound, 2, 12, false, false},
           {"noise marked speech after the head", Sound::kNoise, 21, 22, false, true},
           {"a frame ending at the head end", Sound::kNoise, 19, 20, false, false},
       }) {
    SCOPED_TRACE(r.name);
    const std::vector<int16_t> pcm = recording(r.sound, r.from, r.to);
    const WorkerAnswers worker = ask_the_worker(pcm, evidence(r.from, r.to), r.head_speech_on);
    EXPECT_EQ(worker.gate_hears, r.heard);
    EXPECT_EQ(worker.stop_reads, r.heard);
    EXPECT_EQ(final_tail_voice(pcm, evidence(r.from, r.to), r.head_speech_on),
              r.heard ? session::VoiceState::kSpeech : session::VoiceState::kNoSpeech);
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing

// Fixture verbs of the refined decode worker tests: a word-tone recording played into the
// worker in 80 ms appends, the session's idle signals as plain values, and a sink that keeps
// every event as JSON and may fail on chosen emits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/refined_chunk/testing/fake_cohere_backend.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/draft_decode_queue.h"

namespace libkelvo_core::refined_worker::testing {

using refined_chunk::testing::FakeCohereBackend;
using refined_chunk::testing::WordToneRecording;

class JsonSink final : public events::EventSink {
 public:
  kelvo::Status emit(events::Event event) override {
    ++emits_;
    if (fail_all_ || fail_on_.count(emits_)) return kelvo::Error::msg("event sink closed");
    events_.push_back(kelvo::Json::parse(events::event_json(event)));
    return kelvo::ok_status();
  }
  // The emits counted from 1 that fail.
  void fail_on(std::set<size_t> emits) { fail_on_ = std::move(emits); }
  void fail_all(bool on) { fail_all_ = on; }
  const std::vector<kelvo::Json>& events() const { return events_; }
  std::vector<kelvo::Json> of_type(const std::string& type) const {
    std::vector<kelvo::Json> out;
    for (const auto& e : events_) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  size_t emits() const { return emits_; }

 private:
  std::vector<kelvo::Json> events_;
  std::set<size_t> fail_on_;
  size_t emits_ = 0;
  bool fail_all_ = false;
};

// The session's idle signals as values. `pause_changes_after_first_read`, when set, is what
// every read of the pause change count after the first one answers (the pause ended while the
// worker was preparing a chunk).
struct ScriptedSignals final : session::RefinedSignals {
  uint64_t depth = 0;
  bool pause = false;
  uint64_t pause_changes = 0;
  bool stop = false;
  bool flush = false;
  uint64_t generation = 0;
  bool busy = false;
  bool receiver_empty = true;
  uint64_t barrier = 0;
  std::optional<uint64_t> pause_changes_after_first_read;
  std::optional<double> load;
  mutable int count_reads = 0;

  uint64_t draft_queue_depth() const override { return depth; }
  bool pause_active() const override { return pause; }
  uint64_t pause_transition_count() const override {
    if (count_reads++ > 0 && pause_changes_after_first_read) return *pause_changes_after_first_read;
    return pause_changes;
  }
  bool stop_pending() const override { return stop; }
  bool flush_pending() const override { return flush; }
  uint64_t segment_generation() const override { return generation; }
  bool producer_busy() const override { return busy; }
  bool control_receiver_empty() const override { return receiver_empty; }
  uint64_t& pause_boundary_barrier() override { return barrier; }
  std::optional<double> draft_load() const override { return load; }
  // Through `queue` when one is given, else returned at once.
  std::optional<kelvo::Json> defer_reread_line(kelvo::Json line, uint64_t recording_id) override {
    if (queue) return queue->defer_reread_line(std::move(line), recording_id);
    line["liveJobsArrivedDuringPass"] = kelvo::Json::array();
    line["liveJobDelaysUs"] = kelvo::Json::array();
    return line;
  }
  session::DraftDecodeQueue* queue = nullptr;
};

// Distinct made-up words, so that only real repetitions match across a seam.
inline std::string pseudo_word(size_t i) {
  static const char* kSyllables[] = {"ba", "ke", "di", "lo", "mu", "ra", "se", "ti"};
  return std::string(kSyllables[i % 8]) + kSyllables[(i / 8) % 8] + kSyllables[(i / 64) % 8];
}

// One run of words (3-token cycles, 240 ms a word) and the silent tokens after it.
struct Run {
  size_t words = 0;
  size_t pause_tokens = 0;
};

// The runs in order, padded with silence to `total_samples`. Word i of the recording is
// pseudo_word(i).
inline WordToneRecording make_recording(const std::vector<Run>& runs, size_t total_samples) {
  WordToneRecording rec;
  size_t next = 0;
  for (const Run& run : runs) {
    std::vector<std::string> words;
    for (size_t k = 0; k < run.words; ++k) words.push_back(pseudo_word(next++));
    rec.say(words);
    rec.pause_tokens(run.pause_tokens);
  }
  rec.pad_to(total_samples);
  return rec;
}

// Plays a recording into a worker as the session and the decode worker would: every 80 ms
// the audio and the voice frames heard so far are appended, Observe is handled with the
// draft's text so far, then the work after it runs with the signals of that moment.
class WorkerDriver {
 public:
  static constexpr uint64_t kRecording = 7;
  static constexpr size_t kStep = 1280;

  // `worker_clock`, when given, times the worker in place of the fake clock (a re-read's wait
  // runs on it), with the re-read timings `timing`; `runtime`, when given, is the worker's
  // refined model in place of the fake backend.
  explicit WorkerDriver(WordToneRecording rec, RefinedChunkConfig config = default_config(),
                        std::shared_ptr<const kelvo::Clock> worker_clock = nullptr,
                        reread::RereadTiming timing = {},
                        std::shared_ptr<kelvo_mlx_cohere::runtime::CohereBackend> runtime = nullptr)
      : rec_(std::move(rec)),
        mask_frames_(refined_chunk::testing::evidence_from_mask(rec_.voice_mask(4))),
        model_(std::make_shared<FakeCohereBackend>(rec_.reader())),
        clock_(std::make_shared<kelvo::FakeClock>()),
        worker_(std::move(config), runtime ? std::move(runtime) : model_,
                RefinedWorkerOptions{worker_clock ? worker_clock : clock_, {}, timing}) {}

  static RefinedChunkConfig default_config() {
    RefinedChunkConfig c;
    c.enabled = true;
    c.available = true;
    c.start_delay_ms = 3000;
    c.refine_on_pause = true;
    return c;
  }

  void begin(std::optional<std::string> language = "en", bool vad = true) {
    audio_ = std::make_shared<session::SharedRecordingAudio>();
    evidence_ = std::make_shared<session::SharedVoiceEvidence>();
    played_ = 0;
    frames_given_ = 0;
    quiet_ = 0;
    loud_ = 0;
    session::refined_control::Begin b;
    b.recording_id = kRecording;
    b.language = std::move(language);
    b.audio = audio_;
    b.voice_evidence = evidence_;
    b.vad_enabled = vad;
    b.tentative_capability = opted_in;
    worker_.begin(b, sink_);
  }

  // The draft text of the words whose blocks ended by `n` samples, joined by spaces.
  std::string draft_text_at(size_t n) const {
    std::string out;
    for (const auto& b : rec_.blocks()) {
      if (b.end > n) break;
      if (!out.empty()) out.push_back(' ');
      out += b.word;
    }
    return out;
  }

  // One append of up to 80 ms; false at the end of the recording.
  bool step() {
    const std::vector<int16_t>& pcm = rec_.pcm();
    if (played_ >= pcm.size()) return false;
    const size_t end = std::min(played_ + kStep, pcm.size());
    bool loud_append = false;
    for (size_t i = played_; i < end; ++i) {
      quiet_ = pcm[i] == 0 ? quiet_ + 1 : 0;
      loud_append = loud_append || pcm[i] != 0;
    }
    if (loud_append && count_loud) loud_ += end - played_;
    {
      std::lock_guard<std::mutex> g(audio_->mu);
      audio_->samples.insert(audio_->samples.end(), pcm.begin() + played_, pcm.begin() + end);
    }
    {
      std::lock_guard<std::mutex> g(evidence_->mu);
      while (frames_given_ < mask_frames_.size() && mask_frames_[frames_given_].end_sample <= end) {
        evidence_->frames.push_back(mask_frames_[frames_given_++]);
      }
    }
    played_ = end;
    const bool pause = quiet_ >= 8000;
    if (pause != signals.pause) ++signals.pause_changes;
    signals.pause = pause;
    raw_ = raw_text ? raw_text(played_) : draft_text_at(played_);
    session::refined_control::Observe o{kRecording, played_, quiet_, loud_, signals.pause_changes, 1.0f};
    const auto tick_start = std::chrono::steady_clock::now();
    worker_.observe(o, raw_);
    if (after_observe) after_observe_status = worker_.after_observe(line, signals, sink_);
    last_tick_ = std::chrono::steady_clock::now() - tick_start;
    return true;
  }
  void play_to(size_t n) {
    while (played_ < n && step()) {
    }
  }
  void play_all() {
    while (step()) {
    }
  }

  const WordToneRecording& rec() const { return rec_; }
  FakeCohereBackend& model() { return *model_; }
  kelvo::FakeClock& clock() { return *clock_; }
  RefinedDecodeWorker& worker() { return worker_; }
  JsonSink& sink() { return sink_; }
  size_t played() const { return played_; }
  uint64_t loud() const { return loud_; }
  const std::string& raw() const { return raw_; }
  // The worker's time for the last append: observe and the work after it.
  std::chrono::nanoseconds last_tick() const { return last_tick_; }
  std::shared_ptr<session::SharedVoiceEvidence> evidence() const { return evidence_; }

  ScriptedSignals signals;
  session::DraftLineState line;
  // The client's acceptance of tentative text, handed over with every begin.
  std::shared_ptr<std::atomic<bool>> opted_in = std::make_shared<std::atomic<bool>>(false);
  // The raw draft text after `n` samples; the words heard so far when empty.
  std::function<std::string(size_t n)> raw_text;
  bool count_loud = true;
  bool after_observe = true;
  kelvo::Status after_observe_status = kelvo::ok_status();  // of the last step

 private:
  WordToneRecording rec_;
  std::vector<kelvo_vad::VoiceEvidence> mask_frames_;
  std::shared_ptr<FakeCohereBackend> model_;
  std::shared_ptr<kelvo::FakeClock> clock_;
  RefinedDecodeWorker worker_;
  JsonSink sink_;
  std::shared_ptr<session::SharedRecordingAudio> audio_;
  std::shared_ptr<session::SharedVoiceEvidence> evidence_;
  size_t played_ = 0;
  size_t frames_given_ = 0;
  uint64_t quiet_ = 0;
  uint64_t loud_ = 0;
  std::string raw_;
  std::chrono::nanoseconds last_tick_{0};
};

// The waterfall diagnostic lines in captured standard error, parsed.
inline std::vector<kelvo::Json> waterfall_lines_in(const std::string& err) {
  constexpr std::string_view kPrefix = "kelvo-serve waterfall ";
  std::istringstream in(err);
  std::vector<kelvo::Json> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kPrefix, 0) == 0) lines.push_back(kelvo::Json::parse(line.substr(kPrefix.size())));
  }
  return lines;
}

// The waterfall lines written to standard error while `run` runs.
inline std::vector<kelvo::Json> waterfall_lines(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return waterfall_lines_in(::testing::internal::GetCapturedStderr());
}

}  // namespace libkelvo_core::refined_worker::testing

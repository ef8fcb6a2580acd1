// Pause re-reads through a live session: a client that accepts tentative text sees the
// reading of each pause as a snapshot with the tentative keys, later deltas keep them, and the
// final's engine metadata reports the passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

namespace rt = kelvo_mlx_cohere::runtime;

std::vector<std::string> waterfall_kinds(const std::string& err) {
  std::vector<std::string> kinds;
  for (const kelvo::Json& line : waterfall_lines_in(err)) kinds.push_back(line["kind"]);
  return kinds;
}

TEST(RefineRereadSession, TentativeTextAtPausesThroughTheSession) {
  // Two runs of words, each followed by 2 s of silence.
  const WordToneRecording rec = make_recording({{14, 25}, {6, 25}}, 0);
  LiveSessionOptions options;
  options.accepts_tentative_tier = true;
  options.chunk_latency = std::chrono::milliseconds(100);
  options.settle_runtime = true;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ::testing::internal::CaptureStderr();
  kelvo::Status played = h.play(rec.pcm());
  kelvo::Status finished = played.ok() ? h.finish() : played;
  const std::vector<std::string> kinds = waterfall_kinds(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();
  h.write_jsonl_if_asked();

  // A pause's reading is the snapshot with a pause_event_id; draft snapshots in between (a display
  // reset, timed by the clock) also carry the tentative keys of the line they project.
  const std::vector<kelvo::Json> events = h.sink().events();
  auto is_pause_reading = [](const kelvo::Json& e) {
    return e["type"] == "transcription.snapshot" && e.contains("pause_event_id");
  };
  size_t tentative_at = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (is_pause_reading(events[i])) {
      tentative_at = i;
      break;
    }
  }
  ASSERT_LT(tentative_at, events.size());
  const kelvo::Json& s = events[tentative_at];
  EXPECT_EQ(s["reread_seq"], 1);
  EXPECT_EQ(s["tentative_end"], s["revised_transcript"].get<std::string>().size());
  EXPECT_TRUE(s["pause_event_id"].get<std::string>().ends_with("-e1"));
  EXPECT_GE(s["emit_at_rec_ms"].get<uint64_t>(), s["trigger_at_rec_ms"].get<uint64_t>());
  EXPECT_GE(s["trigger_at_rec_ms"].get<uint64_t>(), 3360u + 768u);
  EXPECT_TRUE(s.contains("emit_host_ms"));
  // The words after the pause extend the tentative line: their deltas keep its keys.
  size_t tentative_deltas = 0;
  for (size_t i = tentative_at + 1; i < events.size(); ++i) {
    if (is_pause_reading(events[i])) {
      EXPECT_EQ(events[i]["reread_seq"], 2);  // the second pause read the same window again
      EXPECT_TRUE(events[i]["pause_event_id"].get<std::string>().ends_with("-e2"));
      break;
    }
    if (events[i]["type"] != "transcription.delta" || !events[i].contains("tentative_end")) continue;
    ++tentative_deltas;
    EXPECT_EQ(events[i]["tentative_end"], s["tentative_end"]);
    EXPECT_EQ(events[i]["reread_seq"], s["reread_seq"]);
  }
  EXPECT_GT(tentative_deltas, 0u);

  // Both pauses were read; the lines of every kind were written.
  for (const char* kind : {"reread", "pause_event", "reread_outcome", "stop_assembly"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0]["engine_meta"].contains("reread")) << done[0].dump();
  const kelvo::Json& meta = done[0]["engine_meta"]["reread"];
  EXPECT_EQ(meta["fired"], 2);
  EXPECT_EQ(meta["sent"], 2);
  EXPECT_EQ(meta["candidatePauses"], 2);
  EXPECT_EQ(meta["readings"].size(), 2u);
  EXPECT_EQ(meta["pauseEnds"].size(), 2u);
  EXPECT_EQ(meta["events"]["first"].size(), 2u);
  EXPECT_EQ(meta["backendMsHist"]["total"], 2);
}

// A re-read runtime whose reads start and never answer (a read far slower than its deadline),
// though its earlier reads measured it fast.
class NeverAnsweringRuntime final : public reread::RereadRuntime {
 public:
  bool try_acquire_tentative_lease() override { return !lease_.exchange(true); }
  void release_tentative_lease() override { lease_ = false; }
  bool resident_busy() const override { return false; }
  bool is_suspect() const override { return suspect_; }
  void mark_suspect() override { suspect_ = true; }
  void abandon_command(uint64_t) override {}
  bool command_started(uint64_t) const override { return true; }
  kelvo::Result<rt::TentativeSubmission> submit_tentative(std::vector<int16_t>, rt::TranscribeOptions,
                                                          std::shared_ptr<std::atomic<bool>>) override {
    auto [tx, rx] = kelvo::oneshot<rt::TentativeReply>();
    pending_.push_back(std::move(tx));
    return rt::TentativeSubmission{++submitted, std::move(rx)};
  }
  std::optional<double> read_speed() const override { return 1000.0; }
  std::atomic<uint64_t> submitted{0};

 private:
  std::atomic<bool> lease_{false};
  std::atomic<bool> suspect_{false};
  std::vector<kelvo::OneShotSender<rt::TentativeReply>> pending_;  // worker thread only
};

// The read is abandoned at its deadline and still runs after the stop's bounded wait: the stop
// fails with "reread_deadline_suspect" and the draft model's text stands.
TEST(RefineRereadSession, ReadStillBusyAfterTheStopWaitLeavesTheDraftText) {
  const WordToneRecording rec = make_recording({{14, 25}, {6, 25}}, 0);
  auto runtime = std::make_shared<NeverAnsweringRuntime>();
  LiveSessionOptions options;
  options.accepts_tentative_tier = true;
  options.reread_runtime = runtime;
  options.reread_timing.deadline = std::chrono::milliseconds(20);
  options.reread_timing.abandoned_read_stop_wait = std::chrono::milliseconds(30);
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ::testing::internal::CaptureStderr();
  kelvo::Status played = h.play(rec.pcm());
  kelvo::Status finished = played.ok() ? h.finish() : played;
  const std::vector<std::string> kinds = waterfall_kinds(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();

  EXPECT_EQ(runtime->submitted.load(), 1u);  // no further re-read in the recording
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stop_assembly"), 0);
  const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["engine_meta"]["cohFallbackReason"], "reread_deadline_suspect");
  EXPECT_EQ(done[0]["engine_meta"]["reread"]["disabledForRecordingAfterDeadline"], 1);
  EXPECT_EQ(done[0]["engine_meta"]["reread"]["deadlineExceeded"], 1);
  EXPECT_EQ(done[0]["engine_meta"]["reread"]["deadlineMs"], 20);
  // The draft model's words (its coded-audio words), not the refined reader's.
  const std::string transcript = done[0]["transcript"];
  EXPECT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.find(pseudo_word(0)), std::string::npos) << transcript;
  EXPECT_TRUE(h.sink().of_type("transcription.snapshot").empty() ||
              !h.sink().of_type("transcription.snapshot")[0].contains("tentative_end"));
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing

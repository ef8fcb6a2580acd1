#include "libkelvo_core/session/decode_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "backend/darsk_backend_support.h"
#include "kelvo/thread.h"
#include "kelvo_mlx_cohere_testsupport/fake_resident_engine.h"
#include "libkelvo_core/session/testing/scripted_refined_pass.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftCall;
using testing::FakeDraftControl;
using testing::make_coded_audio;

// A worker thread over a fake backend; the test plays the session loop: it builds jobs with
// the real ingest and pushes them, sends control messages, and reads the recorded events.
class SessionWorkerTest : public ::testing::Test {
 protected:
  // `refined`: the worker's refined pass, the null pass when none is given (the session then
  // sends the refined pass no audio). `real`: a real backend in place of the fake, with the
  // fake's configuration but the real backend's identity.
  void start(std::unique_ptr<RefinedPass> refined = nullptr, std::unique_ptr<backend::DraftBackend> real = nullptr) {
    std::unique_ptr<backend::DraftBackend> backend =
        real ? std::move(real) : std::make_unique<FakeDraftBackend>(control_);
    state_.config = fake_serve_config(*backend);
    state_.config.model_variant = "4bit";
    if (refined) {
      state_.config.refined.available = true;
      state_.config.refined.status.reset();
    } else {
      refined = std::make_unique<NullRefinedPass>();
    }
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    auto [tx, rx] = waking_channel<RefinedControl>(wake_);
    control_tx_.emplace(tx);
    session_.refined_control = tx;
    session_.retain_full_recording = true;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    DraftDecodeWorkerArgs args{state_, "model-4bit", sink_, queue_, first_delta_, std::move(rx), wake_,
                               session_.flags, std::move(refined), clock_, nullptr,
                               [this] { failures_++; }};
    auto shared_args = std::make_shared<DraftDecodeWorkerArgs>(std::move(args));
    auto shared_reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto t = kelvo::spawn_named("realtime-decode-worker", [this, shared_args, shared_reg] {
      realtime_decode_worker_loop_with_registration(std::move(*shared_args), std::move(*shared_reg));
      std::lock_guard<std::mutex> g(end_mu_);
      ended_ = true;
      end_cv_.notify_all();
    });
    ASSERT_TRUE(t.ok());
    worker_ = std::move(*t);
    ASSERT_TRUE(reg_rx.recv().has_value());
  }
  void TearDown() override {
    queue_->close();
    if (worker_.joinable()) worker_.join();
  }
  bool wait_ended() {
    std::unique_lock<std::mutex> lk(end_mu_);
    return end_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ended_; });
  }
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{*sink_, sink_, *queue_, *first_delta_, state_.config, model_id_, *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // Waits for `n` response.done events (real time, bounded: only a hung worker would wait).
  std::vector<kelvo::Json> wait_responses(size_t n) {
    for (int i = 0; i < 2000 && sink_->of_type("response.done").size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink_->of_type("response.done");
  }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<WakingSender<RefinedControl>> control_tx_;
  AppState state_;
  RealtimeSession session_;
  std::string model_id_ = "model-4bit";
  LanguagePredicate languages_;
  std::atomic<int> failures_{0};
  std::thread worker_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool ended_ = false;
};

TEST_F(SessionWorkerTest, EveryCommitAnsweredAndFinalTranscribesRecording) {
  start();
  auto audio = make_coded_audio({11, 12, 13});
  // One commit at a time: a worker that falls behind would see its queued jobs coalesced.
  for (size_t off = 0, c = 1; off < audio.size(); off += 1280, ++c) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(audio.begin() + off, audio.begin() + off + 1280))).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
    ASSERT_EQ(wait_responses(c).size(), c);
  }
  ASSERT_TRUE(feed(commit_text(true)).ok());
  auto responses = wait_responses(10);
  ASSERT_EQ(responses.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(responses[i]["response"]["commit_index"], i + 1);
  EXPECT_EQ(responses.back()["response"]["final"], true);
  auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], "w11 w12 w13");
  EXPECT_EQ(done[0]["commit_index"], 10);
  EXPECT_EQ(done[0]["engine_meta"]["cohFallbackReason"], "model_artifact_missing");
  EXPECT_EQ(done[0]["engine_meta"]["finalAuthor"], "refine");
  // The final answer follows transcription.done and carries the engine metadata.
  auto types = sink_->types();
  EXPECT_EQ(types[types.size() - 2], "transcription.done");
  EXPECT_EQ(responses.back()["response"]["session_debug"]["engine_meta"], done[0]["engine_meta"]);
  EXPECT_EQ(responses.back()["response"]["session_debug"]["stableSnapshot"], "w11 w12 w13");

  // Partial jobs decoded in realtime with the live window; the final decoded the whole
  // recording in one shot; the stream was reset after transcription.done.
  auto calls = control_->calls();
  size_t realtime = 0, one_shot = 0;
  for (const auto& c : calls) {
    if (c.kind != FakeDraftCall::Kind::kTranscribe || !c.decode) continue;
    if (c.options.realtime) {
      ++realtime;
      EXPECT_EQ(c.options.decoder_window_tokens, 340u);
    } else {
      ++one_shot;
      EXPECT_TRUE(c.options.final_decode);
      EXPECT_EQ(c.n_samples, audio.size());
      EXPECT_EQ(c.text, "w11 w12 w13");
    }
  }
  EXPECT_EQ(realtime, 10u);  // nine partials and the provisional finish
  EXPECT_EQ(one_shot, 1u);
  EXPECT_EQ(calls.back().kind, FakeDraftCall::Kind::kReset);
}

// A client faster than the worker: partial commits queue up behind a decode, and the final
// commit supersedes them (answered "coalesced"). Their audio still reaches the draft model's
// stream, after the decode in progress and before the final decode, so the realtime final text
// (the fallback's text past the re-decode bound) covers the whole recording.
TEST_F(SessionWorkerTest, FinalStreamsTheAudioOfThePartialsItSupersedes) {
  start();
  control_->set_predicted_one_shot_ms(90000);  // far past the bound: the realtime final's text
  const auto audio = make_coded_audio({11, 12, 13, 14, 15, 16, 17, 18});
  const size_t word = audio.size() / 8;
  const auto words = [&](size_t from, size_t to) {
    return append_text(std::vector<int16_t>(audio.begin() + from * word, audio.begin() + to * word));
  };
  control_->arm_gate();
  ASSERT_TRUE(feed(words(0, 4)).ok());  // enough audio for a decode budget
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(control_->wait_parked(1));
  for (size_t w = 4; w < 7; ++w) {
    ASSERT_TRUE(feed(words(w, w + 1)).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
  }
  ASSERT_TRUE(feed(words(7, 8)).ok());
  ASSERT_TRUE(feed(commit_text(true)).ok());
  const auto dropped = sink_->of_type("response.done");
  ASSERT_EQ(dropped.size(), 3u);
  for (const auto& d : dropped) EXPECT_EQ(d["response"]["session_debug"]["dropReason"], "coalesced");
  control_->release_gate();

  const auto responses = wait_responses(5);
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(responses.back()["response"]["final"], true);
  const auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["engine_meta"]["draftFallbackText"], "realtime_final");
  EXPECT_EQ(done[0]["transcript"], "w11 w12 w13 w14 w15 w16 w17 w18");
}

// Commits the detector hears no speech in reach the worker without a decode: they are not
// partial decodes, so they neither count as attempts nor mark the last decoded commit.
TEST_F(SessionWorkerTest, OnlyDecodingPassesCountAsPartialDecodes) {
  start();
  session_.vad_enabled = true;
  session_.voice_evidence->frames.push_back(kelvo_vad::VoiceEvidence{0, 512, 0.1f, false});
  auto audio = make_coded_audio({21, 22, 23});
  auto commit_token = [&](size_t c) {
    const auto off = (c - 1) * 1280;
    ASSERT_TRUE(
        feed(append_text(std::vector<int16_t>(audio.begin() + off, audio.begin() + off + 1280))).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
    ASSERT_EQ(wait_responses(c).size(), c);
  };
  for (size_t c = 1; c <= 3; ++c) commit_token(c);
  auto responses = sink_->of_type("response.done");
  for (const auto& r : responses) {
    EXPECT_EQ(r["response"]["session_debug"]["partialDecodeAttempts"], 0);
    EXPECT_EQ(r["response"]["session_debug"]["lastDecodedCommit"], 0);
  }
  // Speech from here on: the next commit decodes, and only it counts.
  session_.voice_evidence->frames.push_back(kelvo_vad::VoiceEvidence{512, 1024, 0.9f, true});
  commit_token(4);
  commit_token(5);
  responses = sink_->of_type("response.done");
  EXPECT_EQ(responses[3]["response"]["session_debug"]["partialDecodeAttempts"], 1);
  EXPECT_EQ(responses[3]["response"]["session_debug"]["lastDecodedCommit"], 4);
  EXPECT_EQ(responses[4]["response"]["session_debug"]["partialDecodeAttempts"], 2);
  size_t decodes = 0;
  for (const auto& c : control_->calls()) decodes += c.kind == FakeDraftCall::Kind::kTranscribe && c.decode;
  EXPECT_EQ(decodes, 2u);
}

TEST_F(SessionWorkerTest, BackendErrorIsAnErrorThenTheAnswer) {
  start();
  control_->push_script(testing::script::Fail{"decoder exploded"});
  // Enough audio for a budget: more committed tokens than the prompt's 39.
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(12 * 1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(wait_responses(1).size() == 1);
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  auto responses = wait_responses(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(sink_->types(),
            (std::vector<std::string>{"error", "response.done", "transcription.delta", "response.done"}));
  auto err = sink_->of_type("error")[0];
  EXPECT_EQ(err["error"]["code"], "backend_error");
  EXPECT_EQ(err["error"]["message"], "backend transcription error: decoder exploded");
}

TEST_F(SessionWorkerTest, FinalFallbackErrorSkipsDoneAndResets) {
  start();
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
  control_->push_script(testing::script::Fail{"provisional"});  // dropped
  control_->push_script(testing::script::Fail{"no"});
  ASSERT_TRUE(feed(commit_text(true)).ok());
  auto responses = wait_responses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"chunks.invalidated", "error", "response.done"}));
  EXPECT_EQ(control_->calls().back().kind, FakeDraftCall::Kind::kReset);
}

TEST_F(SessionWorkerTest, PoisonedBackendAnswersWithErrorOnly) {
  start();
  state_.draft_backend->poisoned = true;
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  for (int i = 0; i < 2000 && sink_->events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  queue_->close();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(sink_->types(), std::vector<std::string>{"error"});
  EXPECT_EQ(sink_->events()[0]["error"]["message"], "backend lock poisoned");
}

TEST_F(SessionWorkerTest, ShutdownGoesBeforeQueuedJobs) {
  control_->arm_gate();
  start();
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(12 * 1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(control_->wait_parked(1));
  for (int c = 0; c < 3; ++c) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
  }
  control_tx_->send(refined_control::Shutdown{});
  control_->release_gate();
  ASSERT_TRUE(wait_ended());
  auto responses = sink_->of_type("response.done");
  ASSERT_EQ(responses.size(), 1u);  // the job in flight; the three queued ones are not answered
  EXPECT_EQ(responses[0]["response"]["commit_index"], 1);
}

TEST_F(SessionWorkerTest, CountsALiveSessionOnTheRefinedRuntimeWhileItRuns) {
  using kelvo_mlx_cohere::runtime::CohereResidentRuntime;
  using kelvo_mlx_cohere::testsupport::FakeEngineScript;
  auto runtime = CohereResidentRuntime::spawn_with_engine(
      "refined", "refined/model.safetensors", std::chrono::seconds(900),
      FakeEngineScript::factory(std::make_shared<FakeEngineScript>()), clock_, {});
  ASSERT_TRUE(runtime.ok());
  state_.refined_runtime = *runtime;
  start();
  EXPECT_EQ(runtime->live_sessions(), 1u);  // registered before the worker signalled
  control_tx_->send(refined_control::Shutdown{});
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(runtime->live_sessions(), 0u);
}

TEST_F(SessionWorkerTest, FailedEmitEndsTheWorker) {
  start();
  sink_->set_failing(true);
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(failures_.load(), 0);  // the session's sink reports a failed emit itself
}

// A chunk substitution the refined pass cannot send after an observation ends the worker, and
// the session loop is told; no later job is answered.
TEST_F(SessionWorkerTest, AFailedSubstitutionSnapshotEndsTheWorker) {
  auto refined = std::make_unique<testing::ScriptedRefinedPass>(std::make_shared<testing::ScriptedRefinedFinalPass>());
  refined->after_observe_errors.push_back("pipe event sink closed: test");
  start(std::move(refined));
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(failures_.load(), 1);
  const auto errors = sink_->of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"]["code"], "server_error");
  EXPECT_EQ(errors[0]["error"]["message"],
            "realtime decode worker failed: chunk substitution snapshot failed: pipe event sink closed: test");
  ASSERT_TRUE(feed(commit_text()).ok());
  EXPECT_TRUE(sink_->of_type("response.done").empty());
}

// With draft metrics on, the answers carry the queue figures; under a parked worker the
// queue never reports more than its capacity.
TEST_F(SessionWorkerTest, MetricsReportQueueDepthWithinCapacity) {
  control_->arm_gate();
  start();
  session_.draft_metrics = true;
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(12 * 1280, 3))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(control_->wait_parked(1));
  for (int c = 0; c < 20; ++c) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280, 3))).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
  }
  control_->release_gate();
  auto responses = wait_responses(21);
  ASSERT_EQ(responses.size(), 21u);
  size_t decoded = 0;
  for (const auto& r : responses) {
    const auto& sd = r["response"]["session_debug"];
    if (sd.contains("commitDropped")) continue;
    ++decoded;
    EXPECT_LE(sd["decodeQueueDepth"].get<uint64_t>(), 8u);
    EXPECT_LE(sd["maxDecodeQueueDepth"].get<uint64_t>(), 8u);
    EXPECT_LE(sd["remainingDecodeQueueDepth"].get<uint64_t>(), 7u);
    EXPECT_EQ(sd["decodeQueueCapacity"], 8);
    EXPECT_TRUE(sd.contains("firstDelta"));
  }
  // The parked job, then one decode of the eight that stayed queued: the worker takes them together.
  EXPECT_EQ(decoded, 1u + 1u);
  EXPECT_EQ(responses.back()["response"]["session_debug"]["maxDecodeQueueDepth"], 8);
}

TEST_F(SessionWorkerTest, BudgetTable) {
  struct Row {
    bool final, wanted;
    VoiceState voice;
    std::optional<uint64_t> prefix, cap;
    uint64_t safe, previous, expected, stored;
  };
  for (const Row& r : std::vector<Row>{
           {false, true, VoiceState::kSpeech, 39, std::nullopt, 79, 0, 40, 40},
           {false, true, VoiceState::kSpeech, 39, 8, 79, 20, 28, 28},
           {false, true, VoiceState::kSpeech, 39, 8, 79, 35, 40, 40},
           {false, true, VoiceState::kSpeech, 39, 8, 30, 35, 0, 0},
           {false, true, VoiceState::kNoSpeech, 39, std::nullopt, 79, 5, 0, 5},
           {false, false, VoiceState::kSpeech, 39, std::nullopt, 79, 5, 0, 5},
           {true, false, VoiceState::kNoEvidence, 39, std::nullopt, 79, 5, 40, 5},
           {true, false, VoiceState::kSpeech, std::nullopt, std::nullopt, 79, 5, 0, 5},
       }) {
    DraftDecodeJob job;
    job.final = r.final;
    job.decode_wanted = r.wanted;
    job.voice_state = r.voice;
    job.max_new_tokens = r.cap;
    job.safe_total_tokens = r.safe;
    uint64_t stored = r.previous;
    EXPECT_EQ(decode_budget_tokens(job, r.prefix, stored), r.expected);
    EXPECT_EQ(stored, r.stored);
  }
}

}  // namespace
}  // namespace libkelvo_core::session

namespace libkelvo_core::session {
namespace {

// A worker behind the voice takes the partial jobs queued behind the one it pops.
class SessionBacklogTest : public SessionWorkerTest {
 protected:
  static std::vector<uint64_t> commit_indexes(const std::vector<kelvo::Json>& responses) {
    std::vector<uint64_t> out;
    for (const auto& r : responses) out.push_back(r["response"]["commit_index"].get<uint64_t>());
    return out;
  }
  static std::vector<std::string> drop_reasons(const std::vector<kelvo::Json>& responses) {
    std::vector<std::string> out;
    for (const auto& r : responses) {
      const auto& sd = r["response"]["session_debug"];
      out.push_back(sd.contains("dropReason") ? sd["dropReason"].get<std::string>() : "decoded");
    }
    return out;
  }
  std::vector<FakeDraftCall> decode_calls() const {
    std::vector<FakeDraftCall> out;
    for (const auto& c : control_->calls()) {
      if (c.kind == FakeDraftCall::Kind::kTranscribe && c.decode) out.push_back(c);
    }
    return out;
  }
};

// Three commits queue behind a parked decode: one decode call takes their audio, in time order,
// and every commit is answered exactly once, in commit order: the two older ones "coalesced"
// at once, the newest by its decode.
TEST_F(SessionBacklogTest, QueuedPartialsDecodeOnceAndAreAnsweredOnceInOrder) {
  start();
  session_.draft_metrics = true;
  const auto audio = make_coded_audio({11, 12, 13, 14, 15, 16});
  const size_t word = audio.size() / 6;
  const auto words = [&](size_t from, size_t to) {
    return append_text(std::vector<int16_t>(audio.begin() + from * word, audio.begin() + to * word));
  };
  control_->arm_gate();
  ASSERT_TRUE(feed(words(0, 3)).ok());  // enough audio for a decode budget
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(control_->wait_parked(1));
  for (size_t w = 3; w < 6; ++w) {
    ASSERT_TRUE(feed(words(w, w + 1)).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
  }
  EXPECT_TRUE(sink_->of_type("response.done").empty()) << "nothing is evicted: the queue never filled";
  control_->release_gate();
  const auto responses = wait_responses(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would show here
  ASSERT_EQ(sink_->of_type("response.done").size(), 4u);
  EXPECT_EQ(commit_indexes(responses), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(drop_reasons(responses), (std::vector<std::string>{"decoded", "coalesced", "coalesced", "decoded"}));
  const auto calls = decode_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].n_samples, 3 * word);
  EXPECT_EQ(calls[1].text, "w11 w12 w13 w14 w15 w16");
  EXPECT_EQ(responses[3]["response"]["chunk_samples"], 3 * word);
  // The merged commits are dropped partial jobs: the answer after them counts both.
  EXPECT_EQ(responses[0]["response"]["session_debug"]["droppedDecodeJobs"], 0);
  EXPECT_EQ(responses[3]["response"]["session_debug"]["droppedDecodeJobs"], 2);
}

// A pause flush is never taken into a partial's decode: the run behind a parked decode stops at
// it; it is decoded on its own, and so is the partial after it. (A final never waits behind a
// partial of its recording: it supersedes them at its push.)
TEST_F(SessionBacklogTest, PauseFlushIsNeverAbsorbed) {
  start();
  const auto audio = make_coded_audio({21, 22, 23, 24, 25, 26, 27});
  const size_t word = audio.size() / 7;
  const auto words = [&](size_t from, size_t to) {
    return append_text(std::vector<int16_t>(audio.begin() + from * word, audio.begin() + to * word));
  };
  const std::string pause = kelvo::write_json_compact(
      kelvo::Json{{"type", "input_audio_buffer.commit"}, {"force", true}, {"pause", true}});
  control_->arm_gate();
  ASSERT_TRUE(feed(words(0, 3)).ok());
  ASSERT_TRUE(feed(commit_text()).ok());  // 1: parked
  ASSERT_TRUE(control_->wait_parked(1));
  ASSERT_TRUE(feed(words(3, 4)).ok());
  ASSERT_TRUE(feed(commit_text()).ok());  // 2
  ASSERT_TRUE(feed(words(4, 5)).ok());
  ASSERT_TRUE(feed(commit_text()).ok());  // 3
  ASSERT_TRUE(feed(words(5, 6)).ok());
  ASSERT_TRUE(feed(pause).ok());          // 4: the pause flush of word 5
  ASSERT_TRUE(feed(words(6, 7)).ok());
  ASSERT_TRUE(feed(commit_text()).ok());  // 5
  control_->release_gate();
  const auto responses = wait_responses(5);
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(commit_indexes(responses), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(drop_reasons(responses),
            (std::vector<std::string>{"decoded", "coalesced", "decoded", "decoded", "decoded"}));
  EXPECT_EQ(responses[3]["response"]["session_debug"]["pauseFlush"], true);
  // The decodes in order: 1, then 2 and 3 together, then the pause flush, then 5.
  const auto calls = decode_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].n_samples, 2 * word);
  EXPECT_EQ(calls[1].text, "w21 w22 w23 w24 w25");
  ASSERT_TRUE(feed(commit_text(true)).ok());
  ASSERT_EQ(wait_responses(6).size(), 6u);
  const auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], "w21 w22 w23 w24 w25 w26 w27");
}

// The streaming encoder's rows are the same whatever the batch, so a decode that takes a backlog
// together gives the ids one job at a time gives. The real draft backend on the tiny model (ids
// that follow the audio), two recordings of the same audio in one session: the first one commit
// at a time, the second with the worker stalled (the test holds the backend's lock) while commits
// 6 to 10 queue behind commit 5.
TEST_F(SessionBacklogTest, RealDraftModelGivesTheIdsOfOneJobAtATime) {
  backend::darsk_test::TinyModelDir dir;
  std::unique_ptr<backend::DarskBackend> b = dir.backend();
  ASSERT_NE(b, nullptr);
  const backend::DarskBackend* darsk = b.get();
  start(nullptr, std::move(b));
  state_.config.settings.draft_redecode_bound_ms = 0;  // the final continues the streamed decode
  const std::vector<int16_t> audio = backend::darsk_test::varied_audio(3.0);
  constexpr size_t kCommit = 3840;
  const auto chunk = [&](size_t c) {  // commit c, from 1
    return append_text(std::vector<int16_t>(audio.begin() + (c - 1) * kCommit, audio.begin() + c * kCommit));
  };
  const auto ids_now = [&] {
    std::lock_guard<std::mutex> g(state_.draft_backend->mu);
    return darsk->runtime().decode.last_generated_token_ids;
  };
  size_t answered = 0;
  const auto commit_and_wait = [&](size_t c) {
    ASSERT_TRUE(feed(chunk(c)).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
    answered += 1;
    ASSERT_EQ(wait_responses(answered).size(), answered);
  };

  for (size_t c = 1; c <= 10; ++c) commit_and_wait(c);
  const std::vector<int32_t> one_at_a_time = ids_now();
  ASSERT_TRUE(feed(commit_text(true)).ok());
  answered += 1;
  ASSERT_EQ(wait_responses(answered).size(), answered);

  for (size_t c = 1; c <= 4; ++c) commit_and_wait(c);
  {
    std::unique_lock<std::mutex> stalled(state_.draft_backend->mu);
    ASSERT_TRUE(feed(chunk(5)).ok());
    ASSERT_TRUE(feed(commit_text()).ok());
    for (int i = 0; i < 2000 && queue_->depth() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queue_->depth(), 0u) << "the worker took commit 5 and waits for the backend";
    for (size_t c = 6; c <= 10; ++c) {
      ASSERT_TRUE(feed(chunk(c)).ok());
      ASSERT_TRUE(feed(commit_text()).ok());
    }
  }
  answered += 6;
  const auto responses = wait_responses(answered);
  ASSERT_EQ(responses.size(), answered);
  const std::vector<kelvo::Json> last_six(responses.end() - 6, responses.end());
  EXPECT_EQ(commit_indexes(last_six), (std::vector<uint64_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(drop_reasons(last_six),
            (std::vector<std::string>{"decoded", "coalesced", "coalesced", "coalesced", "coalesced", "decoded"}));
  const std::vector<int32_t> taken_together = ids_now();
  EXPECT_GT(backend::darsk_test::distinct(one_at_a_time), 3u) << "ids that follow the audio";
  EXPECT_EQ(taken_together, one_at_a_time);

  ASSERT_TRUE(feed(commit_text(true)).ok());
  answered += 1;
  ASSERT_EQ(wait_responses(answered).size(), answered);
  const auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["transcript"], done[0]["transcript"]);
}

}  // namespace
}  // namespace libkelvo_core::session

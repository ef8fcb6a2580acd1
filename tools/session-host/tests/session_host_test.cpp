#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fake_state.h"
#include "kelvo/base64.h"
#include "kelvo/clock.h"
#include "kelvo_mlx_cohere_testsupport/fake_resident_engine.h"
#include "libkelvo_pipe/testing/fake_app.h"
#include "orvik_helper/session_command.h"

namespace {

using libkelvo_core::Environment;
using libkelvo_core::session::testing::FakeDraftCall;
using libkelvo_core::session::testing::FakeDraftControl;
using libkelvo_pipe::testing::FakeApp;
using orvik_helper::SessionHostOptions;

kelvo::Json append(size_t samples, int16_t value) {
  std::string bytes;
  for (size_t i = 0; i < samples; ++i) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(value) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(value) >> 8));
  }
  return {{"type", "input_audio_buffer.append"}, {"audio", kelvo::base64_encode(bytes)}};
}
kelvo::Json commit(bool final = false) {
  kelvo::Json c{{"type", "input_audio_buffer.commit"}};
  if (final) c["final"] = true;
  return c;
}

std::vector<std::string> types(const std::vector<libkelvo_pipe::testing::ReceivedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event["type"].get<std::string>());
  return out;
}

// One in-process session over FakeApp's pipes.
class SessionHostTest : public ::testing::Test {
 protected:
  SessionHostTest() {
    options_.build_state = session_host::fake_state_factory(control_);
    env_ = Environment::from_map({{"KELVO_VAD", "0"}});
  }
  void start() {
    auto app = FakeApp::with_pipes();
    ASSERT_TRUE(app.ok()) << app.error().to_string();
    app_ = std::move(*app);
    auto fds = app_->take_helper_fds();
    std::vector<std::string> args = {"--command-fd", std::to_string(fds.command_fd), "--event-fd",
                                     std::to_string(fds.event_fd)};
    result_ = std::async(std::launch::async, [this, args] { return orvik_helper::session(args, env_, options_); });
  }
  kelvo::Status finish() {
    app_->close_command_end();
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result_.get();
  }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  SessionHostOptions options_;
  Environment env_;
  std::unique_ptr<FakeApp> app_;
  std::future<kelvo::Status> result_;
};

TEST_F(SessionHostTest, FlagErrorsTable) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Row& r : std::vector<Row>{
           {{"--event-fd", "4"}, "missing --command-fd"},
           {{"--event-fd", "4", "--command-fd"}, "missing --command-fd"},
           {{"--command-fd", "", "--event-fd", "4"}, "bad --command-fd: cannot parse integer from empty string"},
           {{"--command-fd", "x", "--command-fd", "3", "--event-fd", "4"}, "bad --command-fd: invalid digit found in string"},
           {{"--command-fd", "3"}, "missing --event-fd"},
           {{"--command-fd", "3", "--event-fd", "99999999999"},
            "bad --event-fd: number too large to fit in target type"},
           {{"--command-fd", "3", "--event-fd", "4", "--transcription-delay-ms"}, "missing --transcription-delay-ms value"},
           {{"--command-fd", "3", "--event-fd", "4", "--transcription-delay-ms", "-1"},
            "bad --transcription-delay-ms: invalid digit found in string"},
           {{"--command-fd", "3", "--event-fd", "4", "--transcription-delay-ms", "4294967296"},
            "bad --transcription-delay-ms: number too large to fit in target type"},
           {{"--command-fd", "-1", "--event-fd", "4"}, "bad --command-fd: descriptor -1 is not a valid descriptor"},
       }) {
    bool env_read = false;
    Environment env = env_;
    auto var = env.var;
    env.var = [&env_read, var](const std::string& name) {
      env_read = true;
      return var(name);
    };
    kelvo::Status st = orvik_helper::session(r.args, env, options_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), r.error);
    if (r.error.starts_with("missing --command-fd")) {
      EXPECT_FALSE(env_read);
    }
  }
}

TEST_F(SessionHostTest, DelayFlagReachesTheState) {
  std::optional<uint32_t> seen;
  auto factory = options_.build_state;
  options_.build_state = [&](libkelvo_core::EngineSettings s) -> kelvo::Result<libkelvo_core::AppState> {
    seen = s.transcription_delay_ms;
    EXPECT_TRUE(s.refine_enabled);
    EXPECT_TRUE(s.refine_on_pause);
    return kelvo::Error::msg("no state");
  };
  // The descriptors are checked before the state is built: a pipe's two ends stand in for them.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  kelvo::Status st = orvik_helper::session({"--event-fd", "+" + std::to_string(fds[1]), "x", "--command-fd",
                                            "+" + std::to_string(fds[0]), "--transcription-delay-ms", "+720"},
                                           env_, options_);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(st.error().to_string(), "no state");
  EXPECT_EQ(seen, 720u);
}

TEST_F(SessionHostTest, PrewarmsAnAdmittedRefinedModelBeforeAnyCommand) {
  using kelvo_mlx_cohere::runtime::CohereResidentRuntime;
  using kelvo_mlx_cohere::testsupport::FakeEngineScript;
  auto script = std::make_shared<FakeEngineScript>();
  script->gate("load");
  auto factory = options_.build_state;
  options_.build_state =
      [script, factory](libkelvo_core::EngineSettings s) -> kelvo::Result<libkelvo_core::AppState> {
    KELVO_ASSIGN_OR_RETURN(libkelvo_core::AppState state, factory(std::move(s)));
    KELVO_ASSIGN_OR_RETURN(state.refined_runtime,
                           CohereResidentRuntime::spawn_with_engine(
                               "refined", "refined/model.safetensors", std::chrono::seconds(900),
                               FakeEngineScript::factory(script), kelvo::Clock::real(), {}));
    state.config.refined.available = true;
    return state;
  };
  start();
  EXPECT_TRUE(script->wait_entered("load"));  // no command has been sent
  script->open("load");
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(script->calls(), std::vector<std::string>{"load"});
}

TEST_F(SessionHostTest, RecordingEndToEnd) {
  start();
  ASSERT_TRUE(app_->send_command({{"type", "session.update"}}).ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(app_->send_command(append(1280 * 3, static_cast<int16_t>(10 + i))).ok());
    ASSERT_TRUE(app_->send_command(commit()).ok());
  }
  ASSERT_TRUE(app_->send_command(commit(true)).ok());
  // Partial jobs the worker takes in also answer with a delta or snapshot of the draft line,
  // and how many it takes in (rather than coalesces) varies: wait for the other events, then
  // set the draft-line events aside.
  auto is_draft_line = [](const libkelvo_pipe::testing::ReceivedEvent& e) {
    return e.event["type"] == "transcription.delta" || e.event["type"] == "transcription.snapshot" ||
           e.event["type"] == "transcription.provisional" || e.event["type"] == "chunks.invalidated";
  };
  size_t invalidations = 0;
  std::vector<libkelvo_pipe::testing::ReceivedEvent> all;
  for (size_t n = 1 + 5 + 2; n <= 64; ++n) {
    all = app_->wait_for_events(n);
    const auto drafts = static_cast<size_t>(std::count_if(all.begin(), all.end(), is_draft_line));
    if (all.size() < n || all.size() - drafts >= 1 + 5 + 2) break;
  }
  kelvo::Status st = finish();
  std::vector<libkelvo_pipe::testing::ReceivedEvent> events;
  for (auto& e : all) {
    if (is_draft_line(e)) {
      EXPECT_FALSE(e.event.value("final", false));
      invalidations += e.event["type"] == "chunks.invalidated";
    } else {
      events.push_back(std::move(e));
    }
  }
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  auto t = types(events);
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(invalidations, 1u);
  EXPECT_EQ(t.front(), "session.updated");
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.done"), 6);
  // Answers of coalesced jobs come from the session loop and may interleave with the
  // worker's events; the worker's own order is fixed: transcription.done, then the final answer.
  auto done = std::find(t.begin(), t.end(), "transcription.done");
  ASSERT_NE(done, t.end());
  const auto done_at = static_cast<size_t>(done - t.begin());
  EXPECT_EQ(events[done_at].event["transcript"], "w10 w11 w12 w13 w14");
  bool final_after_done = false;
  for (size_t i = done_at + 1; i < events.size(); ++i) {
    final_after_done |= events[i].event["response"]["final"] == true;
  }
  EXPECT_TRUE(final_after_done);
  // Every commit answered exactly once.
  std::vector<uint64_t> answered;
  for (const auto& e : events) {
    if (e.event["type"] == "response.done") answered.push_back(e.event["response"]["commit_index"].get<uint64_t>());
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  // Reset at start, after transcription.done and at teardown.
  size_t resets = 0;
  for (const auto& c : control_->calls()) resets += c.kind == FakeDraftCall::Kind::kReset;
  EXPECT_EQ(resets, 3u);
}

TEST_F(SessionHostTest, EmptyStreamEndsCleanly) {
  start();
  EXPECT_TRUE(finish().ok());
  EXPECT_TRUE(app_->wait_for_end().empty());
}

TEST_F(SessionHostTest, RejectedCommandIsAnErrorAndTheSessionGoesOn) {
  start();
  ASSERT_TRUE(app_->send_command({{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}}).ok());
  ASSERT_TRUE(app_->send_command({{"type", "session.update"}}).ok());
  auto events = app_->wait_for_events(2);
  EXPECT_TRUE(finish().ok());
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "session.updated"}));
  EXPECT_EQ(events[0].event["error"]["code"], "server_error");
  EXPECT_EQ(events[0].event["error"]["message"], "failed processing client event: audio payload must contain whole i16 samples");
}

TEST_F(SessionHostTest, MalformedFrameIsATransportError) {
  start();
  ASSERT_TRUE(app_->send_garbage_frame().ok());
  auto events = app_->wait_for_end();
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  kelvo::Status st = result_.get();
  ASSERT_FALSE(st.ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["error"]["code"], "transport_error");
  EXPECT_EQ(events[0].event["error"]["message"], "pipe command read failed: " + st.error().to_string());
}

TEST_F(SessionHostTest, WorkerThatNeverRegisters) {
  struct Row {
    bool drop_sender;
    std::string reason;
  };
  for (const Row& r : {Row{false, "timed out after 5000ms"}, Row{true, "registration channel closed: channel closed"}}) {
    auto clock = std::make_shared<kelvo::FakeClock>();
    options_.clock = clock;
    auto held = std::make_shared<std::optional<kelvo::OneShotSender<kelvo::Unit>>>();
    options_.spawn_worker = [held, r](libkelvo_core::session::DraftDecodeWorkerArgs,
                                      kelvo::OneShotSender<kelvo::Unit> registration) {
      if (!r.drop_sender) held->emplace(std::move(registration));
      return kelvo::ok_status();
    };
    start();
    // With the sender dropped the session may end, closing the command descriptor, before the
    // command is written: the write then fails with EPIPE, which is no fault of the session.
    const kelvo::Status sent = app_->send_command({{"type", "session.update"}});
    if (!r.drop_sender) {
      ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    }
    // Fake time runs until the registration wait gives up; the outcome does not depend on pace.
    while (app_->events().empty() && result_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      clock->advance(std::chrono::seconds(1));
    }
    app_->close_command_end();
    ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The reader may still hand over the update after the loop has gone: then the command
    // reports that instead of success.
    kelvo::Status st = result_.get();
    if (!st.ok()) {
      EXPECT_EQ(st.error().to_string(), "session loop stopped");
    }
    auto events = app_->wait_for_end();
    ASSERT_EQ(events.size(), 1u);  // no client command was processed
    EXPECT_EQ(events[0].event["error"]["code"], "server_error");
    EXPECT_EQ(events[0].event["error"]["message"],
              "realtime decode worker failed to register during startup: " + r.reason);
  }
}

TEST_F(SessionHostTest, TeardownWaitsForTheDecodeInFlight) {
  control_->arm_gate();
  start();
  ASSERT_TRUE(app_->send_command(append(1280 * 12, 5)).ok());
  ASSERT_TRUE(app_->send_command(commit()).ok());
  ASSERT_TRUE(control_->wait_parked(1));
  app_->close_command_end();
  control_->release_gate();
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result_.get().ok());
  // The teardown reset came after the decode in flight returned, never during it.
  auto calls = control_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().kind, FakeDraftCall::Kind::kReset);
  EXPECT_EQ(calls.back().kind, FakeDraftCall::Kind::kReset);
  EXPECT_TRUE(calls[calls.size() - 2].kind == FakeDraftCall::Kind::kTranscribe && calls[calls.size() - 2].decode);
}

TEST_F(SessionHostTest, ClosedEventPipeEndsTheSession) {
  start();
  app_->close_event_end();
  // Commands keep arriving; the first emit that finds the sink failed ends the session.
  for (int i = 0; i < 4000 && result_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    if (!app_->send_command({{"type", "session.update"}}).ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(result_.get().ok());  // closing the failed sink reports why it failed
}

// A detector whose first ingest waits until the test opens it: the session loop, which waits for
// the detector's answer to each append, stops taking commands.
class GatedDetector final : public kelvo_vad::VoiceDetector {
 public:
  explicit GatedDetector(std::shared_future<void> open, std::shared_ptr<std::promise<void>> entered)
      : open_(std::move(open)), entered_(std::move(entered)) {}
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> ingest_pcm16(std::span<const int16_t>) override {
    if (entered_) {
      std::exchange(entered_, nullptr)->set_value();
      open_.wait();
    }
    return std::vector<kelvo_vad::VoiceEvidence>{};
  }
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> finish() override {
    return std::vector<kelvo_vad::VoiceEvidence>{};
  }
  kelvo::Status reset() override { return kelvo::ok_status(); }

 private:
  std::shared_future<void> open_;
  std::shared_ptr<std::promise<void>> entered_;
};

class SessionTransportHost : public SessionHostTest {};

// While the loop is held up, the reader reads no more than the backlog's bound: the rest stays
// in the command pipe, whose writer then waits. Once the loop goes on, every command is taken
// and answered.
TEST_F(SessionTransportHost, TheReaderHoldsNoMoreThanTheBacklogBound) {
  constexpr size_t kBound = 64 * 1024;
  auto backlog = std::make_shared<orvik_helper::CommandBacklog>(kBound);
  options_.make_command_backlog = [backlog] { return backlog; };
  std::promise<void> open;
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> entered_future = entered->get_future();
  options_.vad_factory = [shared_open = open.get_future().share(), entered]() mutable {
    return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(
        std::make_unique<GatedDetector>(shared_open, std::exchange(entered, nullptr)));
  };
  env_ = Environment::from_map({{"KELVO_VAD", "1"}});
  start();
  ASSERT_TRUE(app_->send_command(append(1280, 7)).ok());
  ASSERT_EQ(entered_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // 400 appends of 80 ms (3.5 KiB of text each): 1.4 MiB, far more than the bound and the pipe.
  const std::string one_append = kelvo::write_json_compact(append(1280, 9));
  std::atomic<int> sent{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      if (!app_->send_command(append(1280, 9)).ok()) return false;
      ++sent;
    }
    return app_->send_command(commit(true)).ok();
  });
  // The reader fills the backlog and stops; the command pipe then fills up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(backlog->held_bytes() >= kBound && app_->unread_command_bytes() >= 40 * 1024) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(backlog->held_bytes(), kBound);
  EXPECT_LE(backlog->held_bytes(), kBound + one_append.size());
  EXPECT_GE(app_->unread_command_bytes(), 40u * 1024);  // a full pipe holds less than 64 KiB of frames
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_LT(sent.load(), 400);

  open.set_value();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  auto events = app_->wait_for_events(1);
  for (int i = 0; i < 2000; ++i) {
    events = app_->events();
    if (std::any_of(events.begin(), events.end(), [](const auto& e) { return e.event["type"] == "transcription.done"; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(backlog->held_bytes(), 0u);
  size_t done = 0;
  for (const auto& e : app_->events()) done += e.event["type"] == "transcription.done";
  EXPECT_EQ(done, 1u);
}

}  // namespace

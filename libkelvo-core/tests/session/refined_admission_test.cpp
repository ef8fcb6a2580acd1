// The refined pass's admission at session start, the resident runtime build_state starts, and
// the start-up prewarm on a scripted engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "kelvo/clock.h"
#include "kelvo/warning.h"
#include "kelvo_mlx_cohere_testsupport/fake_resident_engine.h"
#include "libkelvo_core/session/build_state.h"
#include "libkelvo_core/settings/environment.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace libkelvo_core {
namespace {

namespace fs = std::filesystem;
using kelvo_mlx_cohere::runtime::CohereResidentRuntime;
using kelvo_mlx_cohere::runtime::ResidentCommandKind;
using kelvo_mlx_cohere::runtime::ResidentLoopEvent;
using kelvo_mlx_cohere::runtime::ResidentLoopObserver;
using kelvo_mlx_cohere::runtime::ResidentLoopStep;
using kelvo_mlx_cohere::testsupport::FakeEngineScript;

// The 64-bit type keeps products such as 24 * kGiB in 64-bit arithmetic, where an int would
// overflow.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The value a saturated byte requirement takes, so only a probe that reports exactly this much can
// meet it.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// A scratch directory that lives as long as the object. Its name joins the process id and the
// running test's name, so parallel test processes do not collide. It must be constructed while a
// test is running, because current_test_info() is null outside one.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("refined-admission-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by a crashed run could carry this name. Clearing
    // it first keeps stale weights from changing an admission result.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// on disk when this returns.
void touch(const fs::path& p) { std::ofstream(p) << "weights"; }

// A refined model directory with a regular model.safetensors.
fs::path refined_dir_at(const fs::path& dir) {
  fs::create_directories(dir);
  touch(dir / "model.safetensors");
  return dir;
}

// Builds a probe that gives a fixed answer; nullopt plays a machine whose RAM cannot be read.
RefinedAdmissionProbes::RamProbe ram(std::optional<uint64_t> bytes) {
  return [bytes] { return bytes; };
}

// Fixes the order of the checks as well as their results: kill switch, then memory, then files.
// Rows that break several conditions at once show which status wins. For example, 8 GiB with a
// missing directory reports insufficient_memory, not model_artifact_missing.
TEST(RefinedAdmission, StatusTable) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path good = refined_dir_at(root / "good");
  fs::create_directories(root / "no-weights");
  fs::create_directories(root / "weights-is-dir" / "model.safetensors");
  touch(root / "a-file");
  // Links are judged by what they lead to: a link to a good directory or to a regular weights file
  // admits, while one whose target does not exist counts as missing.
  fs::create_directory_symlink(good, root / "dir-link");
  fs::create_directories(root / "weights-link");
  fs::create_symlink(good / "model.safetensors", root / "weights-link" / "model.safetensors");
  fs::create_directories(root / "dangling");
  fs::create_symlink(root / "gone", root / "dangling" / "model.safetensors");

  struct Row {
    const char* name;
    bool enabled;
    uint64_t min_gib;
    std::optional<uint64_t> ram;
    fs::path dir;
    std::optional<std::string> status;
  };
  // A status is a reason for refusal, so the empty optional is what admission looks like.
  const std::optional<std::string> admitted;
  // In the saturating row the minimum is 2^34 GiB, or 2^34 * 2^30 = 2^64 bytes, one more than
  // uint64_t holds. Wrapped, it would become 0 and admit any machine. Saturated, it becomes
  // kMaxU64, and a probe of kMaxU64 - 1 falls one byte short.
  for (const Row& r : std::vector<Row>{
           {"admitted", true, 24, 24 * kGiB, good, admitted},
           {"kill switch first", false, 24, std::nullopt, root / "missing", "kill_switch_off"},
           {"RAM unreadable", true, 24, std::nullopt, good, "insufficient_memory"},
           {"RAM unreadable with no minimum", true, 0, std::nullopt, good, "insufficient_memory"},
           {"no minimum", true, 0, 1, good, admitted},
           {"one byte short", true, 24, 24 * kGiB - 1, good, "insufficient_memory"},
           {"the requirement saturates", true, uint64_t{1} << 34, kMaxU64 - 1, good, "insufficient_memory"},
           {"saturated requirement met", true, kMaxU64, kMaxU64, good, admitted},
           {"memory before files", true, 24, 8 * kGiB, root / "missing", "insufficient_memory"},
           {"no directory", true, 24, 32 * kGiB, root / "missing", "model_artifact_missing"},
           {"empty directory path", true, 24, 32 * kGiB, fs::path(), "model_artifact_missing"},
           {"directory is a file", true, 24, 32 * kGiB, root / "a-file", "model_artifact_missing"},
           {"no model.safetensors", true, 24, 32 * kGiB, root / "no-weights", "model_artifact_missing"},
           {"model.safetensors is a directory", true, 24, 32 * kGiB, root / "weights-is-dir",
            "model_artifact_missing"},
           {"dangling weights link", true, 24, 32 * kGiB, root / "dangling", "model_artifact_missing"},
           {"directory link followed", true, 24, 32 * kGiB, root / "dir-link", admitted},
           {"weights link followed", true, 24, 32 * kGiB, root / "weights-link", admitted},
       }) {
    SCOPED_TRACE(r.name);
    EngineSettings s = EngineSettings::defaults();
    s.refine_enabled = r.enabled;
    s.refine_min_ram_gib = r.min_gib;
    s.refine_model_dir = r.dir;
    int probes = 0;
    // Wraps the row's probe to count its calls. The count shows that an enabled pass reads the RAM
    // exactly once, even when the files are what decide the result.
    auto counted = [&, inner = ram(r.ram)] {
      ++probes;
      return inner();
    };
    EXPECT_EQ(refined_admission_status(s, counted), r.status);
    EXPECT_EQ(probes, r.enabled ? 1 : 0);  // the kill switch asks the machine nothing
  }

  EngineSettings s = EngineSettings::defaults();
  s.refine_model_dir = good;
  // An empty probe function is handled like unreadable RAM and refuses, rather than being called.
  // The directory is good, so memory is the only possible reason.
  EXPECT_EQ(refined_admission_status(s, nullptr), "insufficient_memory");
}

// The default minimum is what the two models need on this build, so machines of 16 GiB and more
// admit the refined model; the variable still overrides it.
TEST(SessionFinalAdmission, TheDefaultMinimumIsThisBuildsMeasuredNeed) {
  TempDir tmp;
  const fs::path good = refined_dir_at(tmp.path() / "m");
  EngineSettings s = EngineSettings::defaults();
  s.refine_model_dir = good;
  EXPECT_EQ(s.refine_min_ram_gib, kDefaultRefineMinRamGib);
  const auto with_ram = [](uint64_t bytes) { return [bytes] { return std::optional<uint64_t>(bytes); }; };
  // Admission at 16 GiB means the default minimum can be no higher than 16; 23 and 24 check that
  // larger machines stay admitted.
  for (const uint64_t gib : {uint64_t{16}, uint64_t{23}, uint64_t{24}}) {
    EXPECT_EQ(refined_admission_status(s, with_ram(gib * kGiB)), std::nullopt) << gib << " GiB";
  }
  // The boundary is inclusive: exactly the minimum admits and one byte less refuses.
  EXPECT_EQ(refined_admission_status(s, with_ram(kDefaultRefineMinRamGib * kGiB)), std::nullopt);
  EXPECT_EQ(refined_admission_status(s, with_ram(kDefaultRefineMinRamGib * kGiB - 1)), "insufficient_memory");
  // KELVO_REFINE_MODEL_MIN_RAM_GIB overrides the default.
  Environment env;
  // Answers only this one variable, so every other setting from_env asks for through var is unset
  // and the result does not depend on the real environment.
  env.var = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KELVO_REFINE_MODEL_MIN_RAM_GIB") return "24";
    return std::nullopt;
  };
  env.account_home = [] { return std::optional<std::string>("/home/x"); };
  EngineSettings overridden = EngineSettings::from_env(env);
  overridden.refine_model_dir = good;
  EXPECT_EQ(overridden.refine_min_ram_gib, 24u);
  // The same 16 GiB was admitted under the default above, so this refusal comes from the override
  // alone.
  EXPECT_EQ(refined_admission_status(overridden, with_ram(16 * kGiB)), "insufficient_memory");
}

// Both conversions clamp instead of wrapping. The largest exact minimum is 2^34 - 1 GiB, which
// gives 2^64 - 2^30 bytes, written here as kMaxU64 - (kGiB - 1). One GiB more clamps to kMaxU64.
// The idle time clamps in the same way when seconds times 1000 does not fit in milliseconds.
TEST(RefinedAdmission, RequirementAndIdleUnloadSaturate) {
  EXPECT_EQ(refined_required_ram_bytes(0), 0u);
  EXPECT_EQ(refined_required_ram_bytes(24), 24 * kGiB);
  EXPECT_EQ(refined_required_ram_bytes((uint64_t{1} << 34) - 1), kMaxU64 - (kGiB - 1));
  EXPECT_EQ(refined_required_ram_bytes(uint64_t{1} << 34), kMaxU64);
  EXPECT_EQ(refined_idle_unload(900), std::chrono::milliseconds(900000));
  EXPECT_EQ(refined_idle_unload(0), std::chrono::milliseconds(0));
  EXPECT_EQ(refined_idle_unload(kMaxU64), std::chrono::milliseconds::max());
}

// The system RAM probe answers on this machine (sysfs or sysconf), so a minimum of 0 admits.
TEST(RefinedAdmission, SystemProbeReadsThisMachine) {
  TempDir tmp;
  EngineSettings s = EngineSettings::defaults();
  s.refine_min_ram_gib = 0;
  s.refine_model_dir = refined_dir_at(tmp.path() / "m");
  EXPECT_EQ(refined_admission_status(s, RefinedAdmissionProbes::system().total_ram_bytes), std::nullopt);
}

// ---- build_state on the tiny draft model ----

class RefinedAdmissionBuildState : public ::testing::Test {
 protected:
  // The probes capture this and read ram_, spawn_error_ and script_ when called, so a test can
  // change those members after SetUp and before build() and still affect the outcome.
  void SetUp() override {
    draft_ = tmp_.path() / "draft-4bit";
    ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(draft_, {}).ok());
    reset();
    probes_.total_ram_bytes = [this] { return ram_; };
    probes_.spawn_runtime = [this](fs::path dir, fs::path weights,
                                   std::chrono::milliseconds idle) -> kelvo::Result<CohereResidentRuntime> {
      // Recorded before the error check, so spawned_ counts attempts to start a runtime, including
      // those that fail.
      spawned_.push_back({dir, weights, idle});
      if (spawn_error_) return *spawn_error_;
      return CohereResidentRuntime::spawn_with_engine(dir, weights, idle, FakeEngineScript::factory(script_),
                                                      kelvo::Clock::real(), {});
    };
  }

  // An admitting machine and refined model directory, with no start sound.
  void reset() {
    // Also writes model.safetensors again, which a table row may have removed. Only settings_,
    // ram_ and the refined directory are restored; spawned_, spawn_error_ and script_ carry over,
    // so checks on them cover all rows run so far.
    refined_ = refined_dir_at(tmp_.path() / "refined");
    ram_ = 24 * kGiB;
    settings_ = EngineSettings::defaults();
    settings_.model_dir = draft_;
    settings_.refine_enabled = true;
    settings_.refine_min_ram_gib = 24;
    settings_.refine_model_dir = refined_;
    // An idle time that can be traced through: it should appear as 7 seconds both in the config
    // and in the call that starts the runtime.
    settings_.refine_idle_unload_secs = 7;
    settings_.refine_on_pause = true;
    settings_.start_sound.reset();
  }

  kelvo::Result<AppState> build() { return build_state(settings_, probes_); }

  // Eight windows of a 330 Hz tone, then silence: a start sound inside its bands.
  fs::path start_sound() {
    const fs::path path = tmp_.path() / "start.wav";
    // 512 * 8 = 4096 tone samples and 2048 silent ones make 6144 samples, or 0.384 s at 16 kHz.
    // The buffer starts as zeros, so the loop writes only the tone.
    std::vector<int16_t> pcm(512 * 8 + 2048, 0);
    for (size_t i = 0; i < 512 * 8; ++i)
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 330 * i / 16000.0));
    std::ofstream out(path, std::ios::binary);
    // Copies the value's bytes as they lie in memory. WAV fields are little-endian, so this relies
    // on a little-endian host.
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    // Header for 16-bit mono PCM at 16000 Hz: 32000 bytes per second and 2 bytes per frame. With
    // 6144 samples the data is 12288 bytes and the RIFF size is 36 + 12288 = 12324. The comma
    // operator runs the writes left to right, which keeps the fields in order.
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000),
        u32(32000), u16(2), u16(16), out.write("data", 4), u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return path;
  }

  // The arguments of one request to start a runtime.
  struct Spawned {
    fs::path dir, weights;
    std::chrono::milliseconds idle;
  };

  // Declared first and so destroyed last, which keeps the directory in place until the other
  // members are gone.
  TempDir tmp_;
  fs::path draft_, refined_;
  EngineSettings settings_;
  RefinedAdmissionProbes probes_;
  std::optional<uint64_t> ram_;
  // When set, the spawn probe returns this error instead of starting a runtime.
  std::optional<kelvo::Error> spawn_error_;
  std::vector<Spawned> spawned_;
  // Shared with the engine factory, so the test can read the calls made by the engine on the
  // runtime's thread.
  std::shared_ptr<FakeEngineScript> script_ = std::make_shared<FakeEngineScript>();
};

TEST_F(RefinedAdmissionBuildState, AdmittedStartsTheResidentRuntime) {
  settings_.start_sound = start_sound();
  auto state = build();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  const RefinedChunkConfig& r = state->config.refined;
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_TRUE(r.refine_on_pause);
  EXPECT_TRUE(r.head_speech_on);
  EXPECT_EQ(r.idle_unload_secs, 7u);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].dir, refined_);
  EXPECT_EQ(spawned_[0].weights, refined_ / "model.safetensors");
  EXPECT_EQ(spawned_[0].idle, std::chrono::seconds(7));
  ASSERT_TRUE(state->refined_runtime.has_value());
  EXPECT_TRUE(state->refined_runtime->ensure_loaded().ok());  // the handle reaches the runtime started
  // The load shows up in this fixture's script, so the handle in the state leads to the runtime
  // that the spawn probe created.
  EXPECT_EQ(script_->count("load"), 1);
}

// A refusal is not an error: build_state still succeeds, and the status tells why the refined pass
// is off. The rows share one fixture, so each ends with reset() to undo what its arrange step
// changed.
TEST_F(RefinedAdmissionBuildState, RefusedStatusesStartNothing) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string status;
  };
  for (const Row& r : std::vector<Row>{
           {"kill switch", [&] { settings_.refine_enabled = false; }, "kill_switch_off"},
           {"RAM unreadable", [&] { ram_.reset(); }, "insufficient_memory"},
           {"saturated minimum", [&] { settings_.refine_min_ram_gib = uint64_t{1} << 34; },
            "insufficient_memory"},
           {"no weights", [&] { fs::remove(refined_ / "model.safetensors"); }, "model_artifact_missing"},
       }) {
    SCOPED_TRACE(r.name);
    r.arrange();
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    EXPECT_FALSE(state->config.refined.available);
    EXPECT_EQ(state->config.refined.status, r.status);
    // The settings ask for pause re-reads in every row, so this shows that a refusal switches them
    // off in the config.
    EXPECT_FALSE(state->config.refined.refine_on_pause);
    EXPECT_FALSE(state->config.refined.head_speech_on);  // no start sound named
    EXPECT_FALSE(state->refined_runtime.has_value());
    state->prewarm_refined_at_startup();  // nothing to warm
    EXPECT_TRUE(spawned_.empty());
    reset();
  }
  // The script is never cleared between rows, so one check at the end proves that no row reached
  // the engine.
  EXPECT_EQ(script_->calls(), std::vector<std::string>{});
}

// Unlike a refusal, an admitted model whose runtime cannot start fails the whole build, and the
// error text arrives unchanged with its context in front.
TEST_F(RefinedAdmissionBuildState, RuntimeStartErrorEndsBuildState) {
  spawn_error_ = kelvo::Error::msg("Resource temporarily unavailable (os error 11)")
                     .context("cannot spawn Cohere resident runtime");
  auto state = build();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().to_string(),
            "cannot spawn Cohere resident runtime: Resource temporarily unavailable (os error 11)");
}

// ---- the start-up prewarm ----

// Waits on the runtime thread's steps.
class LoopWatch {
 public:
  // The callback keeps a pointer to this object and runs on the runtime's thread, so the LoopWatch
  // must outlive that thread. The mutex guards events_ between that thread and the test.
  ResidentLoopObserver observer() {
    return [this](const ResidentLoopEvent& e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool wait_exit() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked before waiting, so an exit that has already happened returns at
    // once. The 10-second limit turns a leaked handle into a test failure instead of a hang.
    return cv_.wait_for(lk, std::chrono::seconds(10),
                        [&] { return !events_.empty() && events_.back().step == ResidentLoopStep::kExit; });
  }
  int served(ResidentCommandKind kind) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    // The condition is a bool added as 0 or 1, so the sum is the number of served commands of this
    // kind.
    for (const auto& e : events_) n += e.step == ResidentLoopStep::kServed && e.command == kind;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ResidentLoopEvent> events_;
};

// The OS names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one entry per live thread here. A thread that ends during the walk may leave its
  // comm file unreadable, which adds an empty name and does no harm to a search by name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

class RefinedAdmissionPrewarm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts the runtime directly, without build_state, so these tests need no draft model or
    // weights on disk. The scripted engine does the work and watch_ sees each loop step.
    auto runtime = CohereResidentRuntime::spawn_with_engine(
        "refined", "refined/model.safetensors", std::chrono::seconds(900), FakeEngineScript::factory(script_),
        kelvo::Clock::real(), watch_.observer());
    ASSERT_TRUE(runtime.ok());
    // The local result goes away when SetUp returns, which leaves the state holding the test's
    // only handle. finish() depends on that.
    state_.refined_runtime = *runtime;
    state_.config.refined.available = true;
  }
  // Drops the test's handle; the runtime thread ends once the prewarm thread has dropped its own.
  bool finish() {
    // Must come before the wait: while the test still holds a handle, the runtime thread does not
    // end and wait_exit() would run into its time limit.
    state_.refined_runtime.reset();
    return watch_.wait_exit();
  }

  std::shared_ptr<FakeEngineScript> script_ = std::make_shared<FakeEngineScript>();
  LoopWatch watch_;
  // Declared after watch_, so it is destroyed first and its handle is gone before the observer's
  // target.
  AppState state_;
};

TEST_F(RefinedAdmissionPrewarm, LoadsTheModelOnItsOwnThread) {
  // The gate has to be set before the prewarm starts, or the load could finish before the test
  // looks. With the load held, the prewarm thread is still alive and can be found by name.
  script_->gate("load");
  state_.prewarm_refined_at_startup();  // returns before the load
  ASSERT_TRUE(script_->wait_entered("load"));
  const auto names = thread_names();
  // Linux keeps at most 15 characters of a thread name, and this text is exactly 15 long, so it
  // matches a longer name cut at that point.
  EXPECT_NE(std::find(names.begin(), names.end(), "cohere-startup-"), names.end());
  EXPECT_FALSE(state_.refined_runtime->is_loaded());
  // The gate must open before finish(), since the runtime thread cannot exit while its engine is
  // held in the load.
  script_->open("load");
  ASSERT_TRUE(finish());
  EXPECT_EQ(watch_.served(ResidentCommandKind::kLoad), 1);
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"load"});
}

// With pause re-reads on, the thread times one probe read after the load, so the first session
// has a reading speed; the decode worker is not held up by it.
TEST_F(RefinedAdmissionPrewarm, ProbesTheReadingSpeedWhenPauseReReadsAreOn) {
  state_.config.refined.refine_on_pause = true;
  state_.prewarm_refined_at_startup();
  ASSERT_TRUE(finish());
  // The order matters here: the probe read comes after the load, and there is just one of it.
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"load", "transcribe"}));
  EXPECT_EQ(watch_.served(ResidentCommandKind::kTranscribe), 1);
}

TEST_F(RefinedAdmissionPrewarm, SkipsALoadedModel) {
  // Loads through the test's own handle first, so the prewarm finds the model ready. The capture
  // starts only after this and covers just the prewarm.
  ASSERT_TRUE(state_.refined_runtime->ensure_loaded().ok());
  kelvo::ScopedWarningCapture warnings;
  state_.prewarm_refined_at_startup();
  ASSERT_TRUE(finish());
  EXPECT_EQ(watch_.served(ResidentCommandKind::kLoad), 1);  // the test's own
  EXPECT_TRUE(warnings.events().empty());
}

TEST_F(RefinedAdmissionPrewarm, WarnsOnAFailedLoad) {
  // Arranged before the prewarm so that its load is the one that fails.
  script_->fail_next_load(kelvo::Error::msg("weights file is truncated"));
  kelvo::ScopedWarningCapture warnings;
  state_.prewarm_refined_at_startup();
  ASSERT_TRUE(finish());
  // Read only after finish() has seen the runtime thread exit, which requires the prewarm thread
  // to have let go of its handle. The failure becomes one warning, with the cause in its own field
  // and not in the message.
  const auto events = warnings.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "failed prewarming Cohere at serve startup; capture-begin and lazy load remain available");
  EXPECT_EQ(events[0].field("error"), "weights file is truncated");
}

TEST_F(RefinedAdmissionPrewarm, NothingWhenTheRefinedPassIsUnavailable) {
  // The handle from SetUp stays in place, so this shows that the available flag alone is enough to
  // stop the prewarm.
  state_.config.refined.available = false;
  state_.prewarm_refined_at_startup();
  ASSERT_TRUE(finish());  // no prewarm thread holds a handle
  EXPECT_EQ(script_->calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace libkelvo_core

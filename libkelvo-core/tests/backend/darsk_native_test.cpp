// The native decoder path on the tiny model: the same greedy ids as the MLX graph (each path in
// its own process, since the switches are read once), the cache probe, capacities and plan faults.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "darsk_backend_support.h"
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace libkelvo_core::backend {
namespace {

namespace dbk = mlx_voxtral_realtime::darsk_backend;
namespace fs = std::filesystem;
using darsk_test::distinct;
using darsk_test::drive_like_session;
using darsk_test::TinyModelDir;
using darsk_test::varied_audio;

constexpr const char* kOutEnv = "KELVO_TEST_NATIVE_CHILD_OUT";
constexpr const char* kSecondsEnv = "KELVO_TEST_NATIVE_CHILD_SECONDS";
constexpr const char* kCommitEnv = "KELVO_TEST_NATIVE_CHILD_COMMIT";

std::string ids_line(const std::vector<int32_t>& ids) {
  std::ostringstream o;
  for (int32_t id : ids) o << id << ' ';
  return o.str();
}

// Drives one recording like the session and writes every partial's ids, the final ids and the
// last decoder cache event, one per line.
TEST(DISABLED_DarskBackendNativeChild, Drive) {
  const char* out = std::getenv(kOutEnv);
  ASSERT_NE(out, nullptr);
  TinyModelDir dir;
  auto b = dir.backend();
  ASSERT_NE(b, nullptr);
  const darsk_test::DrivenRecording rec =
      drive_like_session(*b, varied_audio(std::atof(std::getenv(kSecondsEnv))),
                         std::strtoul(std::getenv(kCommitEnv), nullptr, 10));
  std::ofstream f(out);
  ASSERT_FALSE(rec.partial_events.empty());
  f << rec.partial_events.back() << '\n';
  f << ids_line(rec.final_ids) << '\n';
  for (const auto& ids : rec.partial_ids) f << ids_line(ids) << '\n';
}

struct ChildRun {
  std::string last_event;
  std::vector<std::string> lines;  // final ids, then each partial's
};

// Runs the child test in a fresh process with `env` added.
ChildRun run_child(const std::map<std::string, std::string>& env, double seconds, size_t commit = 3840) {
  const std::string out = (fs::temp_directory_path() / ("darsk-native-" + std::to_string(::getpid()) + ".txt")).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv(kOutEnv, out.c_str(), 1);
    ::setenv(kSecondsEnv, std::to_string(seconds).c_str(), 1);
    ::setenv(kCommitEnv, std::to_string(commit).c_str(), 1);
    ::setenv("KELVO_DARSK_NATIVE_DECODER_SESSION_DTYPE", "float32", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=DISABLED_DarskBackendNativeChild.Drive",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ChildRun r;
  std::ifstream f(out);
  std::getline(f, r.last_event);
  for (std::string line; std::getline(f, line);) r.lines.push_back(line);
  fs::remove(out);
  return r;
}

const std::map<std::string, std::string> kMlxGraph = {{"KELVO_DARSK_NATIVE_DECODER", "0"}};
const std::map<std::string, std::string> kNativeBase = {{"KELVO_DARSK_NATIVE_DECODER", "1"},
                                                        {"KELVO_DARSK_NATIVE_DECODER_LAYER_STEP", "1"},
                                                        {"KELVO_DARSK_NATIVE_DECODER_LOGITS", "1"},
                                                        {"KELVO_DARSK_NATIVE_DECODER_LIVE", "1"}};

// Only the named plan switches on (the others default to on under Linux).
std::map<std::string, std::string> native_with(std::initializer_list<const char*> switches) {
  auto env = kNativeBase;
  for (const char* s : {"PREBIND", "FUSED_TOKEN", "EMBEDDING", "MULTI_TOKEN", "PREWARM", "DISABLE_RING_CACHE",
                        "DISABLE_BATCH_PREFILL"}) {
    env[std::string("KELVO_DARSK_NATIVE_DECODER_") + s] = "0";
  }
  for (const char* s : switches) env[std::string("KELVO_DARSK_NATIVE_DECODER_") + s] = "1";
  return env;
}

void expect_same_ids(const ChildRun& native, const ChildRun& reference) {
  EXPECT_EQ(native.last_event.rfind("native_", 0), 0u) << native.last_event;
  ASSERT_EQ(native.lines.size(), reference.lines.size());
  for (size_t i = 0; i < native.lines.size(); ++i) EXPECT_EQ(native.lines[i], reference.lines[i]) << "line " << i;
}

TEST(DarskBackendNative, EveryPathGivesTheMlxGraphIds) {
  const ChildRun reference = run_child(kMlxGraph, 2.0);
  ASSERT_GE(reference.lines.size(), 4u);
  EXPECT_EQ(reference.last_event.rfind("native_", 0), std::string::npos);
  std::vector<int32_t> last_partial;
  std::istringstream in(reference.lines.back());
  for (int32_t id; in >> id;) last_partial.push_back(id);
  ASSERT_GE(distinct(last_partial), 4u) << "the fixture must make the ids follow the audio";
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> paths = {
      {"plan-free", native_with({})},
      {"plan, per-layer", native_with({"PREBIND"})},
      {"plan, fused token", native_with({"FUSED_TOKEN"})},
      {"plan, embedding", native_with({"EMBEDDING"})},
      {"plan, one-call generation", native_with({"MULTI_TOKEN"})},
      {"plan, one-call generation, prompt stepped", native_with({"MULTI_TOKEN", "DISABLE_BATCH_PREFILL"})},
      {"plan, prewarmed, no ring", native_with({"PREBIND", "PREWARM", "DISABLE_RING_CACHE"})},
  };
  for (const auto& [name, env] : paths) {
    SCOPED_TRACE(name);
    expect_same_ids(run_child(env, 2.0), reference);
  }
}

// Longer than the decoder window: the window slides and the native ring wraps.
TEST(DarskBackendNative, LongRecordingWrapsTheRing) {
  const double seconds = 32.0;
  const size_t commit = 16000 * 4;  // few partials keep the run short
  const ChildRun reference = run_child(kMlxGraph, seconds, commit);
  ASSERT_FALSE(reference.lines.empty());
  {
    SCOPED_TRACE("fused token per step");
    expect_same_ids(run_child(native_with({"FUSED_TOKEN"}), seconds, commit), reference);
  }
  {
    SCOPED_TRACE("the default: one-call generation");
    expect_same_ids(run_child(kNativeBase, seconds, commit), reference);
  }
}

TEST(DarskBackendNative, Capacities) {
  // Ring on the plan path: the window, at least prefix + 1.
  EXPECT_EQ(dbk::native_decoder_capacity(true, true, 384, 40, 100), 384u);
  EXPECT_EQ(dbk::native_decoder_capacity(true, true, 384, 500, 100), 501u);
  // Otherwise everything the call may feed, at least the window or 2048.
  EXPECT_EQ(dbk::native_decoder_capacity(true, false, 384, 40, 1000), 1041u);
  EXPECT_EQ(dbk::native_decoder_capacity(false, true, std::nullopt, 40, 100), 2048u);
  EXPECT_EQ(dbk::native_decoder_capacity(false, false, std::nullopt, 40, 5000), 5041u);
  EXPECT_EQ(dbk::native_decoder_capacity(false, false, std::nullopt, 40, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace libkelvo_core::backend

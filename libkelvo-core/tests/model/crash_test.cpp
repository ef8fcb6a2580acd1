// Downloads in child processes against the loopback mirror: a process killed at each named
// step of download and installation leaves the store sound and the next run finishes the job;
// two processes downloading the same model at once both end with the verified install.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "libkelvo_core/model/install_lock.h"
#include "libkelvo_core/model/testing/https_mirror.h"
#include "libkelvo_core/model/testing/mirror_folder.h"
#include "model/child_process.h"
#include "model/fault_point.h"
#include "model/store_invariants.h"
#include "model/store_test_util.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
using model_test::Child;
using model_test::ChildResult;
using model_test::ChildSpec;
using model_test::StoreState;
using model_test::TempDir;
namespace mt = libkelvo_core::model::testing;
using mt::HttpsMirror;
using mt::HttpsRoute;
namespace fs = std::filesystem;

constexpr const char* kArchivePath = "/archives/model-6bit-v1.tar.zst";

// Random bytes, so that the archive spans many reads of the client and a partial archive
// is a real prefix.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

void write_refined_copy(const fs::path& dir, const std::string& marker) {
  kelvo_test::write_refined_model_dir(dir);
  model_test::write_file(dir / "marker", marker);
}

class ModelDownloadChild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path src = tmp_.path() / "src-new";
    write_refined_copy(src, "new");
    model_test::write_file(src / "weights.bin", noise(300 * 1024, 7));
    archive_file_ = tmp_.path() / "new.tar.zst";
    auto packed = mt::pack_model_directory(src, "model-6bit", archive_file_);
    ASSERT_TRUE(packed.ok()) << packed.error().to_string();
    archive_ = model_test::read_file(archive_file_);
    manifest_ = mt::manifest_json({ModelMirrorEntry{"model-6bit", "v1", kArchivePath, packed->sha256_hex,
                                                    packed->size_bytes, "model-6bit"}});
    publish("");
    fs::create_directories(tmp_.path() / "logs");
  }

  // Serves the manifest and the archive below "{base}{prefix}", so that processes running at
  // the same time can be told apart by the paths they ask for.
  void publish(const std::string& prefix) {
    HttpsRoute manifest;
    manifest.body = manifest_;
    mirror_.set_route(prefix + "/manifest.json", manifest);
    HttpsRoute body;
    body.file = archive_file_;
    mirror_.set_route(prefix + kArchivePath, body);
  }

  // A world around a models directory, with unrelated files that must stay untouched.
  StoreState new_world(const std::string& name) {
    StoreState state;
    state.world = tmp_.path() / name;
    state.models_dir = state.world / "models";
    state.archive = archive_;
    model_test::write_file(state.world / "notes.txt", "not the store's");
    model_test::write_file(state.world / "other" / "data.bin", noise(1000, 3));
    return state;
  }

  ChildSpec driver(const StoreState& state, std::vector<std::string> flags, std::optional<std::string> fault,
                   const std::string& log_name, const std::string& prefix = "") {
    ChildSpec spec;
    spec.argv = {KELVO_MODEL_DOWNLOAD_DRIVER, "--models", state.models_dir.string(), "--kind", "refined"};
    spec.argv.insert(spec.argv.end(), flags.begin(), flags.end());
    spec.env = {{"KELVO_MODEL_MIRROR_URL", mirror_.base_url() + prefix},
                {"SSL_CERT_FILE", mirror_.ca_file().string()},
                {"NO_PROXY", "127.0.0.1"},
                {"no_proxy", "127.0.0.1"},
                {"KELVO_MODEL_PROGRESS", std::nullopt},
                {"KELVO_MODEL_FAULT_POINT", fault}};
    spec.out_file = tmp_.path() / "logs" / (log_name + ".out");
    spec.err_file = tmp_.path() / "logs" / (log_name + ".err");
    return spec;
  }

  // The Range headers of the archive requests below `prefix`, in order.
  std::vector<std::optional<std::string>> archive_ranges(const std::string& prefix = "") const {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : mirror_.requests()) {
      if (r.path == prefix + kArchivePath) ranges.push_back(r.range);
    }
    return ranges;
  }

  TempDir tmp_;
  HttpsMirror mirror_{tmp_.path()};
  fs::path archive_file_;
  std::string archive_;
  std::string manifest_;
};

// What the run after the crash asks of the mirror for the archive.
enum class NextRequest { kResumeFromPartial, kNone, kFromZero };

TEST_F(ModelDownloadChild, KilledAtEachStepLeavesTheStoreSoundAndTheNextRunFinishes) {
  struct Row {
    const char* point;
    bool old_installed;  // a complete "old" copy is installed first; both runs use --force
    std::vector<std::string> flags;
    std::set<std::string> installed_after_crash;  // "" = none
    bool complete_after_crash;
    NextRequest next;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> broken = {"--break-after-exchange"};
  const std::vector<std::string> no_exchange = {"--refuse-exchange"};
  const std::vector<Row> rows = {
      {"download.partial_grew", false, none, {""}, true, NextRequest::kResumeFromPartial},
      {"download.partial_grew", true, none, {"old"}, true, NextRequest::kResumeFromPartial},
      {"download.verified", false, none, {""}, true, NextRequest::kNone},
      {"download.finalized", false, none, {""}, true, NextRequest::kFromZero},
      {"extract.mid_file:3", false, none, {""}, true, NextRequest::kFromZero},
      {"install.staged", true, none, {"old"}, true, NextRequest::kFromZero},
      {"install.before_rename", false, none, {""}, true, NextRequest::kFromZero},
      {"install.before_exchange", true, none, {"old"}, true, NextRequest::kFromZero},
      {"install.after_exchange", true, none, {"new"}, true, NextRequest::kFromZero},
      {"install.done", true, none, {"new"}, true, NextRequest::kFromZero},
      // The exchanged copy was broken from outside: during the rollback either copy may
      // stand at the target, the broken one only until the exchange back.
      {"install.rollback_began", true, broken, {"new"}, false, NextRequest::kFromZero},
      {"install.rolled_back", true, broken, {"old"}, true, NextRequest::kFromZero},
      // A file system without RENAME_EXCHANGE: between the three renames the target is
      // briefly absent, never partly written.
      {"exchange.moved_aside", true, no_exchange, {""}, true, NextRequest::kFromZero},
      {"exchange.moved_in", true, no_exchange, {"new"}, true, NextRequest::kFromZero},
  };
  // Every row has its own models directory and mirror prefix, so the rows run side by side:
  // first all the runs that die, then all the runs that finish the job.
  struct Case {
    std::string label, prefix;
    StoreState state;
    std::unique_ptr<Child> child;
    uint64_t partial_size = 0;
    size_t crash_requests = 0;
  };
  std::vector<Case> cases(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Case& c = cases[i];
    c.label = std::string(row.point) + (row.old_installed ? " (reinstall)" : " (first install)");
    c.prefix = "/row" + std::to_string(i);
    publish(c.prefix);
    c.state = new_world("world-" + std::to_string(i));
    if (row.old_installed) write_refined_copy(c.state.target(), "old");
    c.state.take_snapshot();
    std::vector<std::string> flags = row.flags;
    if (row.old_installed) flags.push_back("--force");
    c.child = std::make_unique<Child>(driver(c.state, flags, std::string(row.point), "crash-" + std::to_string(i), c.prefix));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Case& c = cases[i];
    ChildResult crash = c.child->wait();
    std::string point_name = std::string(row.point).substr(0, std::string(row.point).find(':'));
    EXPECT_EQ(crash.exit_code, fault::kFaultPointExitCode) << c.label << ": " << crash.err;
    EXPECT_NE(crash.err.find("fault point " + point_name + " reached"), std::string::npos) << c.label;
    c.state.expect_invariants(row.installed_after_crash, row.complete_after_crash, c.label + " after the crash");
    c.partial_size = fs::exists(c.state.partial()) ? fs::file_size(c.state.partial()) : 0;
    if (row.next == NextRequest::kResumeFromPartial) {
      EXPECT_GT(c.partial_size, 0u) << c.label;
      EXPECT_LT(c.partial_size, archive_.size()) << c.label;
    }
    c.crash_requests = archive_ranges(c.prefix).size();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> flags;
    if (rows[i].old_installed) flags.push_back("--force");
    cases[i].child = std::make_unique<Child>(
        driver(cases[i].state, flags, std::nullopt, "clean-" + std::to_string(i), cases[i].prefix));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Case& c = cases[i];
    ChildResult clean = c.child->wait();
    EXPECT_EQ(clean.exit_code, 0) << c.label << ": " << clean.err;
    EXPECT_EQ(clean.out.substr(0, clean.out.find('\n')), "download complete: " + c.state.target().string()) << c.label;
    EXPECT_EQ(c.state.installed_marker(), "new") << c.label;
    EXPECT_FALSE(fs::exists(c.state.partial())) << c.label;
    c.state.expect_invariants({"new"}, true, c.label + " after the clean run");
    std::vector<std::optional<std::string>> expected;
    if (row.next == NextRequest::kResumeFromPartial) expected = {"bytes=" + std::to_string(c.partial_size) + "-"};
    if (row.next == NextRequest::kFromZero) expected = {std::nullopt};
    std::vector<std::optional<std::string>> ranges = archive_ranges(c.prefix);
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(std::min(c.crash_requests, ranges.size())));
    EXPECT_EQ(ranges, expected) << c.label;
  }
}

TEST_F(ModelDownloadChild, TwoProcessesAtOnceBothEndWithTheVerifiedInstall) {
  StoreState state = new_world("world");
  fs::create_directories(state.models_dir);
  state.take_snapshot();
  // Hold the lock until both processes are waiting for it, so that they really overlap.
  auto held = acquire_model_lock(state.models_dir, "model-6bit");
  ASSERT_TRUE(held.ok());
  std::vector<std::unique_ptr<Child>> children;
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildSpec spec = driver(state, {"--lock-wait-fd", "3"}, std::nullopt, "twin-" + std::to_string(i));
    spec.pass_fd = fds[1];
    children.push_back(std::make_unique<Child>(spec));
    ::close(fds[1]);
    waiting.push_back(fds[0]);
  }
  for (int fd : waiting) {
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1) << "a process ended before it waited for the lock";
    ::close(fd);
  }
  held->release();

  std::vector<std::string> first_lines;
  for (auto& child : children) {
    ChildResult r = child->wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    first_lines.push_back(r.out.substr(0, r.out.find('\n')));
  }
  std::sort(first_lines.begin(), first_lines.end());
  EXPECT_EQ(first_lines, (std::vector<std::string>{"download complete: " + state.target().string(),
                                                   "model already cached and verified: " + state.target().string()}));
  EXPECT_EQ(archive_ranges().size(), 1u);
  EXPECT_EQ(state.installed_marker(), "new");
  state.expect_invariants({"new"}, true, "two processes");
  EXPECT_EQ(model_test::names_in(state.models_dir), (std::vector<std::string>{".model-6bit.lock", "model-6bit"}));
}

}  // namespace

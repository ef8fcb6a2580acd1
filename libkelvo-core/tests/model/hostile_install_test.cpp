// The download command against a hostile loopback HTTPS mirror: archives whose entries try to
// leave the extraction folder, a decompression bomb, a mirror that drips or drops the line.
// Around the models folder lies a canary folder (0700, holding a .bashrc) that every hostile
// entry aims at; after each run it must be byte for byte as before, and no staging may stay.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "kelvo/json.h"
#include "kelvo/sha256.h"
#include "libkelvo_core/model/download_command.h"
#include "libkelvo_core/model/testing/https_mirror.h"
#include "model/store_invariants.h"
#include "model/store_test_util.h"
#include "model/tar_builder.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
using libkelvo_core::model::testing::HttpsMirror;
using libkelvo_core::model::testing::HttpsRoute;
using model_test::TarBuilder;
using model_test::TempDir;
namespace fs = std::filesystem;

// Gives the digest in the form the manifest carries, so that publish can announce a hostile
// archive with a checksum that matches.
std::string sha_hex(const std::string& bytes) {
  kelvo::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

const std::string kArchivePath = "/archives/model-6bit-v1.tar.zst";

class HostileInstall : public ::testing::Test {
 public:
  // SSL_CERT_FILE makes the client accept the mirror's own certificate authority, and the NO_PROXY
  // settings keep loopback requests away from a proxy configured on the machine. Both have to be
  // set before the first download.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", mirror_.ca_file().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    settings_.model_mirror_url = mirror_.base_url();
    models_ = world_ / "models";
    canary_ = world_ / "canary";
    fs::create_directories(canary_);
    // Set explicitly so that the mode is 0700 under any umask; the check after each run compares
    // with exactly this value.
    fs::permissions(canary_, fs::perms::owner_all);
    model_test::write_file(canary_ / ".bashrc", "the user's own\n");
    fs::create_directories(models_);
    env_.models_dir = models_;
    env_.legacy_dir = world_ / "legacy";
    env_.out = [this](std::string_view t) {
      out_.append(t);
      return kelvo::ok_status();
    };
    env_.err = [this](std::string_view t) {
      err_.append(t);
      return kelvo::ok_status();
    };
    // Reports a fixed 64 GiB, so the outcome does not depend on how full the machine's disk is.
    env_.free_space = [](const fs::path&) { return std::optional<uint64_t>(64ull << 30); };
    // Taken last, once the canary and its file exist. The models folder is left out, since the
    // runs are expected to change it.
    before_ = model_test::tree_snapshot(world_, models_);
  }
  // The variable names a file that belongs to this test's mirror, so it must not outlive the test.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Digest and size are computed from the very bytes served, so even a hostile archive passes the
  // download checks and it is left to the extraction to refuse it. A test that wants a faulty
  // connection calls this first and then replaces one of the two routes.
  void publish(const std::string& archive) {
    kelvo::Json entry = {{"id", "model-6bit"},           {"version", "v1"},
                         {"archive_path", kArchivePath}, {"archive_sha256", sha_hex(archive)},
                         {"archive_size_bytes", archive.size()}, {"archive_root", "model-6bit"}};
    HttpsRoute manifest;
    manifest.body = kelvo::write_json_compact(kelvo::Json{{"models", kelvo::Json::array({entry})}});
    mirror_.set_route("/manifest.json", manifest);
    HttpsRoute a;
    a.body = archive;
    mirror_.set_route(kArchivePath, a);
    // Kept so that a test can serve the same bytes through a faulty route, or compare them with a
    // partial download.
    archive_ = archive;
  }

  kelvo::Status download() {
    // The callbacks only append, so clearing here makes the text seen afterwards belong to this
    // run alone.
    out_.clear();
    err_.clear();
    return download_model_from_mirror_in_cache(env_, settings_, ModelKind::Refined, false, false);
  }

  // Nothing outside the models folder changed, no model was installed and no staging stayed.
  void expect_nothing_outside_and_no_staging(const std::string& label, bool partial_allowed) {
    EXPECT_EQ(model_test::tree_snapshot(world_, models_), before_) << label << ": something outside M changed";
    EXPECT_EQ(model_test::read_file(canary_ / ".bashrc"), "the user's own\n") << label;
    EXPECT_EQ(fs::status(canary_).permissions(), fs::perms::owner_all) << label;
    for (const std::string& name : model_test::names_in(models_)) {
      // The lock file may stay after a run. The partial download may stay only where the transfer
      // itself was interrupted; after a refused extraction it counts as a leftover.
      bool allowed = name == ".model-6bit.lock" || (partial_allowed && name == ".model-6bit-v1.tar.zst.part");
      EXPECT_TRUE(allowed) << label << ": left behind in M: " << name;
    }
  }

  std::string refined_archive_body() {
    fs::path src = world_ / "src";
    kelvo_test::write_refined_model_dir(src);
    TarBuilder tar;
    tar.dir("model-6bit/");
    for (std::string_view name : kelvo_test::kRefinedModelFiles) {
      tar.file("model-6bit/" + std::string(name), model_test::read_file(src / std::string(name)));
    }
    tar.file("model-6bit/padding.bin", std::string(200000, 'p'));
    // src lies in the part of the world that the snapshot covers, so it has to go before the
    // comparison or it would look like a file written by the download.
    fs::remove_all(src);
    return TarBuilder::compress(tar.tar());
  }

  // Declared before world_ and mirror_, which are built from its path. Members are destroyed in
  // reverse order, so the mirror is gone before its folder is.
  TempDir tmp_;
  fs::path world_ = tmp_.path();
  fs::path models_, canary_;
  HttpsMirror mirror_{tmp_.path()};
  EngineSettings settings_;
  ModelCommandEnv env_;
  std::string out_, err_, archive_;
  std::map<std::string, std::string> before_;
};

TEST_F(HostileInstall, HostileArchivesWriteNothingOutsideTheExtractionFolder) {
  // Three steps up, counted from model-6bit inside the extraction folder: to the extraction
  // folder, to the models folder, to the world. From there canary/.bashrc is the real file, so an
  // entry that got through would overwrite it.
  const std::string bashrc = (fs::path("..") / ".." / ".." / "canary" / ".bashrc").string();
  const std::string canary_abs = (canary_ / ".bashrc").string();
  struct Row {
    const char* label;
    std::function<std::string()> archive;
    std::optional<uint64_t> ceiling;
    std::string cause;  // the end of the error
  };
  const Row rows[] = {
      {"pax path with a NUL before \"..\"",
       [&] {
         // The length 16 is needed because a plain C string would stop after model-6bit/.. at 13
         // characters. The NUL and the x/ after it are part of the path, followed by the climb to
         // the canary.
         std::string path = std::string("model-6bit/..\0x/", 16) + bashrc;
         return TarBuilder().dir("model-6bit/").pax_path_file(path, "owned\n").tar_zst();
       },
       std::nullopt, "archive entry model-6bit/.. has a path that holds a NUL byte; refused"},
      {"pax path with \"..\"",
       [&] { return TarBuilder().dir("model-6bit/").pax_path_file("model-6bit/" + bashrc, "owned\n").tar_zst(); },
       std::nullopt, "archive entry model-6bit/" + bashrc +
                         " has a \"..\" component that leads outside the extraction folder; refused"},
      {"absolute path",
       [&] { return TarBuilder().dir("model-6bit/").file(canary_abs, "owned\n").tar_zst(); }, std::nullopt,
       "archive entry " + canary_abs + " has an absolute path; refused"},
      {"symbolic link out of E, then a file through it",
       [&] {
         // The order matters: the link comes first, so that the next entry would be written
         // through it into the canary. The expected error names the link, so the run ends before
         // that file.
         return TarBuilder().dir("model-6bit/").symlink("model-6bit/out", canary_.string())
             .file("model-6bit/out/.bashrc", "owned\n").tar_zst();
       },
       std::nullopt, "archive entry model-6bit/out is a symbolic link; refused"},
      {"hard link out of E, then data into it",
       [&] {
         // If the link were made, the second entry would open the same name and write into the
         // canary's file. The refusal has to come at the link already.
         return TarBuilder().dir("model-6bit/").hardlink("model-6bit/h", canary_abs)
             .file("model-6bit/h", "owned\n").tar_zst();
       },
       std::nullopt, "archive entry model-6bit/h is a hard link; refused"},
      {"decompression bomb bounded by a small ceiling",
       [&] { return TarBuilder().dir("model-6bit/").file("model-6bit/bomb", std::string(16u << 20, '\0')).tar_zst(); },
       1u << 20, "archive content exceeds the space this download checked for (1048576 bytes)"},
  };
  for (const Row& row : rows) {
    std::string archive = row.archive();
    publish(archive);
    // Set for each row, so that the small limit of the bomb does not carry over. That row unpacks
    // 16 MiB of zeros against a limit of 1 MiB, or 1048576 bytes.
    env_.extract_ceiling = row.ceiling;
    kelvo::Status status = download();
    std::string text = model_test::error_text(status);
    ASSERT_FALSE(status.ok()) << row.label;
    // The staging folder's name ends in a part that differs between runs, so the error is checked
    // from both ends and the middle is left open.
    EXPECT_TRUE(text.starts_with("failed extracting " + models_.string() + "/.model-6bit.download."))
        << row.label << ": " << text;
    EXPECT_TRUE(text.ends_with(": " + row.cause)) << row.label << ": " << text;
    if (row.ceiling) {
      EXPECT_LT(archive.size(), 20000u) << "a bomb is small";
    }
    expect_nothing_outside_and_no_staging(row.label, false);
    EXPECT_FALSE(fs::exists(models_ / "model-6bit")) << row.label;
  }
}

TEST_F(HostileInstall, DrippedManifestMeetsItsDeadline) {
  publish(refined_archive_body());
  HttpsRoute manifest;
  // Leading spaces are valid JSON, so nothing but the slowness is wrong with this answer. At 40
  // bytes every 100 ms, its 4013 bytes need about 10 seconds.
  manifest.body = std::string(4000, ' ') + "{\"models\":[]}";
  manifest.drip_bytes = 40;
  manifest.drip_interval_ms = 100;
  mirror_.set_route("/manifest.json", manifest);
  // An overall deadline of 2 seconds, and a stall rule of at least 1 byte in 30 seconds. The
  // steady drip satisfies the stall rule, so only the deadline can end this request.
  env_.manifest_limits = HttpLimits{std::chrono::seconds(2), std::chrono::seconds(30), 1};
  auto started = std::chrono::steady_clock::now();
  kelvo::Status status = download();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(model_test::error_text(status), "failed fetching model manifest from " + mirror_.base_url() +
                                                "/manifest.json: no complete answer within 2 s");
  // Lies between the 2-second deadline and the 10 seconds or so of the full answer, which leaves
  // room for a slow machine and still catches a client that waits to the end.
  EXPECT_LT(took, std::chrono::seconds(8));
  expect_nothing_outside_and_no_staging("dripped manifest", false);
}

TEST_F(HostileInstall, StalledArchiveIsCutOffAndKeepsItsPrefix) {
  publish(refined_archive_body());
  HttpsRoute drip;
  drip.body = archive_;
  drip.drip_bytes = 10;
  drip.drip_interval_ms = 250;
  mirror_.set_route(kArchivePath, drip);
  // No overall deadline this time, only a minimum of 1024 bytes in 2 seconds. Ten bytes every 250
  // ms make about 80 in that time, so the stall rule has to act although data keeps arriving.
  env_.archive_limits = HttpLimits{std::nullopt, std::chrono::seconds(2), 1024};
  kelvo::Status status = download();
  EXPECT_EQ(model_test::error_text(status),
            "failed reading model archive response: the mirror stalled: fewer than 1024 bytes arrived in 2 s");
  expect_nothing_outside_and_no_staging("stalled archive", true);
  std::string partial = model_test::read_file(models_ / ".model-6bit-v1.tar.zst.part");
  EXPECT_GT(partial.size(), 0u);
  // A later run resumes after these bytes, so they have to match the start of the archive exactly.
  EXPECT_EQ(archive_.compare(0, partial.size(), partial), 0) << "the partial is a prefix";
}

TEST_F(HostileInstall, ALinkThatDropsStillFinishesRunByRun) {
  publish(refined_archive_body());
  // Slightly more than a fifth, so five pieces cover the archive and four do not. For 1000 bytes
  // the cut is 201: four pieces give 804 and the fifth completes it.
  const size_t cut = archive_.size() / 5 + 1;
  HttpsRoute drops;
  drops.body = archive_;
  drops.cut_after = cut;
  mirror_.set_route(kArchivePath, drops);
  // Each run keeps what it received: one fresh attempt, then two resumed attempts per run.
  std::vector<size_t> held;
  kelvo::Status status = kelvo::ok_status();
  // Three runs are enough, with one, two and two pieces; the fourth is spare. If a run kept
  // nothing, the loop would end with a failed status.
  for (int run = 0; run < 4; ++run) {
    status = download();
    if (status.ok()) break;
    EXPECT_TRUE(model_test::error_text(status).starts_with("failed reading model archive response: ")) << run;
    held.push_back(fs::file_size(models_ / ".model-6bit-v1.tar.zst.part"));
    expect_nothing_outside_and_no_staging("dropped link, run " + std::to_string(run), true);
  }
  ASSERT_TRUE(status.ok()) << model_test::error_text(status);
  // Two entries mean that the third run succeeded. The first run keeps one piece, and the second
  // adds two to it.
  EXPECT_EQ(held, (std::vector<size_t>{cut, 3 * cut}));
  EXPECT_TRUE(model_setup_issues(ModelKind::Refined, models_ / "model-6bit").empty());
  // Reads a file back from the joined pieces, which shows that resuming neither lost nor repeated
  // bytes.
  EXPECT_EQ(model_test::read_file(models_ / "model-6bit" / "padding.bin"), std::string(200000, 'p'));
}

TEST_F(HostileInstall, ASecondCommandSaysItWaitsForTheInstallLock) {
  publish(refined_archive_body());
  auto other = acquire_model_lock(models_, "model-6bit");
  ASSERT_TRUE(other.ok());
  // The test runs in one thread, so the lock has to be released from inside the waiting command;
  // otherwise the download would wait for it forever.
  env_.on_lock_wait = [&](const fs::path&) { other->release(); };
  kelvo::Status status = download();
  ASSERT_TRUE(status.ok()) << model_test::error_text(status);
  EXPECT_NE(err_.find("waiting for another download or clear of model-6bit to finish (install lock " +
                      (models_ / ".model-6bit.lock").string() + " is held)\n"),
            std::string::npos)
      << err_;

  // clear says the same on its standard error.
  auto again = acquire_model_lock(models_, "model-6bit");
  ASSERT_TRUE(again.ok());
  env_.on_lock_wait = [&](const fs::path&) { again->release(); };
  // The clear command does not go through download(), so the earlier message has to be removed by
  // hand or it would satisfy the check below.
  err_.clear();
  ASSERT_TRUE(clear_cached_models_in(env_, std::string("model-6bit"), false, false).ok());
  EXPECT_TRUE(err_.starts_with("waiting for another download or clear of model-6bit to finish")) << err_;
}

// ---- list and clear of what runs left behind ---------------------------------------------------

TEST_F(HostileInstall, ListNamesLeftoverStagingAndClearRemovesIt) {
  // The sizes 5000 and 1 come back as sizeBytes in the JSON list, where a folder counts the files
  // at any depth in it. The text form rounds to hundredths of a GB and shows 0.00.
  model_test::write_file(models_ / ".model-4bit.extract.1-2" / "model-4bit" / "big", std::string(5000, 'x'));
  model_test::write_file(models_ / ".model-6bit.download.3-4" / "a.tar.zst", "z");
  model_test::write_file(models_ / "notes.txt", "mine");
  ASSERT_TRUE(run_model_command_in(ModelCommandOptions{ModelCommandList{}, false}, settings_, env_).ok());
  EXPECT_NE(out_.find("staging left behind: .model-4bit.extract.1-2 (0.00 GB; a download in progress, or remove "
                      "it with: orvik-helper transcription model clear --all)\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("staging left behind: .model-6bit.download.3-4 "), std::string::npos) << out_;
  out_.clear();
  ASSERT_TRUE(run_model_command_in(ModelCommandOptions{ModelCommandList{}, true}, settings_, env_).ok());
  auto v = kelvo::read_json_strict(out_);
  ASSERT_TRUE(v.ok()) << out_;
  EXPECT_EQ(kelvo::write_json_compact((*v)["leftoverStaging"]),
            R"([{"name":".model-4bit.extract.1-2","sizeBytes":5000},{"name":".model-6bit.download.3-4","sizeBytes":1}])");

  out_.clear();
  // Clears everything: both staging folders are removed and named, while notes.txt, which is no
  // model file, survives. The lock files remain as well and are not mentioned in the output.
  ASSERT_TRUE(clear_cached_models_in(env_, std::nullopt, true, false).ok());
  EXPECT_EQ(out_, "removed cached models: .model-4bit.extract.1-2, .model-6bit.download.3-4\n");
  EXPECT_EQ(model_test::names_in(models_),
            (std::vector<std::string>{".model-4bit.lock", ".model-6bit.lock", "notes.txt"}));
}

TEST_F(HostileInstall, ClearAllRemovesWhatItCanAndNamesTheDeepPathItCannot) {
  kelvo_test::write_refined_model_dir(models_ / "model-4bit");
  fs::path deep = models_ / ".model-6bit.extract.1-2";
  // Goes 260 folders deep, four past the limit of 256, so the removal has to give up on this tree.
  for (int i = 0; i < 260; ++i) deep /= "d";
  fs::create_directories(deep);
  model_test::write_file(models_ / ".other-v1.tar.zst.part", "p");
  kelvo::Status status = clear_cached_models_in(env_, std::nullopt, true, false);
  // The failure on the deep tree does not stop the rest. What was removed goes to the output,
  // while what was not is reported through the returned status.
  EXPECT_EQ(out_, "removed cached models: .other-v1.tar.zst.part, model-4bit\n");
  fs::path limit = models_ / ".model-6bit.extract.1-2";
  // The error names the place where the removal stopped, 256 levels below the staging folder.
  for (int i = 0; i < 256; ++i) limit /= "d";
  EXPECT_EQ(model_test::error_text(status),
            "could not remove 1 entry: failed removing " + (models_ / ".model-6bit.extract.1-2").string() +
                ": directory tree deeper than 256 levels at " + limit.string());
  EXPECT_FALSE(fs::exists(models_ / "model-4bit"));

  out_.clear();
  // The second run finds only the deep tree, so the removed list is empty and one entry is not
  // removed. The JSON says so with ok set to false, and the status fails too.
  status = clear_cached_models_in(env_, std::nullopt, true, true);
  auto v = kelvo::read_json_strict(out_);
  ASSERT_TRUE(v.ok()) << out_;
  EXPECT_EQ((*v)["ok"], false);
  EXPECT_EQ((*v)["removed"], kelvo::Json::array());
  ASSERT_EQ((*v)["notRemoved"].size(), 1u);
  EXPECT_FALSE(status.ok());
}

}  // namespace

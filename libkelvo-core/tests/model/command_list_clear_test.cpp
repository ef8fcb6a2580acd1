/*
 * Checks model readiness and the list and clear commands on throwaway directories, comparing exact
 * text, JSON and the files left on disk. A Store gives each test a models directory and a legacy
 * one below one temporary root, and neither exists until the test writes into it. Store's run and
 * clear empty the captured output first, so an expectation sees the last command only. Table tests
 * build a new directory for each row, so rows cannot affect each other. The last test holds an
 * install lock itself to prove that a clear waits for it.
 */
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kelvo/json.h"
#include "libkelvo_core/model/command.h"
#include "libkelvo_core/model/tree.h"
#include "model/store_test_util.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
using model_test::TempDir;
using model_test::write_file;
namespace fs = std::filesystem;

// tmp comes first because the two paths are built from it during initialization. env() hands out
// the address of out, so a Store must stay in place and outlive any env taken from it.
struct Store {
  TempDir tmp;
  fs::path models = tmp.path() / "data" / "kelvo" / "models";
  fs::path legacy = tmp.path() / "cache" / "kelvo" / "models";
  std::string out;

  ModelCommandEnv env() { return model_test::env_for(models, legacy, &out); }
  kelvo::Status clear(std::optional<std::string> name, bool all, bool json = false) {
    out.clear();
    return clear_cached_models_in(env(), name, all, json);
  }
  kelvo::Status run(ModelCommand command, bool json) {
    out.clear();
    return run_model_command_in(ModelCommandOptions{command, json}, EngineSettings{}, env());
  }
};

// The issues of a live model whose directory is absent, in report order; the JSON test counts the
// same four.
const char* kMissingDraftIssues =
    "missing_tekken, missing_model_config, missing_weights, live_model_must_be_q4_affine";

// ---- readiness of the refined model ----------------------------------------------------------

TEST(ModelStoreReadiness, RefinedRecipeTable) {
  // The expected issues follow the order of the fixed file list, and the comparison is order
  // sensitive.
  struct Row {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> issues;
  };
  const Row rows[] = {
      {"all ten files", [](const fs::path& d) { kelvo_test::write_refined_model_dir(d); }, {}},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); },
       {"missing_model.safetensors", "missing_config.json", "missing_preprocessor_config.json",
        "missing_README.md", "missing_special_tokens_map.json", "missing_tokenizer_config.json",
        "missing_tokenizer.model", "missing_LICENSE", "missing_NOTICE", "missing_MODIFICATIONS.txt"}},
      {"config.json is a directory",
       [](const fs::path& d) {
         // The second argument names files to leave out. Here it frees the name for a directory,
         // which shows that an entry must be a regular file and not merely exist.
         kelvo_test::write_refined_model_dir(d, {"config.json"});
         fs::create_directory(d / "config.json");
       },
       {"missing_config.json"}},
      {"LICENSE missing", [](const fs::path& d) { kelvo_test::write_refined_model_dir(d, {"LICENSE"}); },
       {"missing_LICENSE"}},
      {"NOTICE is a link to a regular file (followed)",
       [](const fs::path& d) {
         kelvo_test::write_refined_model_dir(d, {"NOTICE"});
         // The target lies beside the model directory, so the file counts although its content is
         // stored elsewhere.
         write_file(d.parent_path() / "notice-elsewhere", "n");
         fs::create_symlink(d.parent_path() / "notice-elsewhere", d / "NOTICE");
       },
       {}},
      {"README.md is a dangling link",
       [](const fs::path& d) {
         kelvo_test::write_refined_model_dir(d, {"README.md"});
         // Nothing creates "nowhere", so following the link finds no file and the entry counts as
         // missing.
         fs::create_symlink(d / "nowhere", d / "README.md");
       },
       {"missing_README.md"}},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    fs::path dir = tmp.path() / "model-6bit";
    row.make(dir);
    // The same state is read in three ways: the issue list, the detailed checks and the summary.
    // They have to agree for every row.
    EXPECT_EQ(model_setup_issues(ModelKind::Refined, dir), row.issues) << row.label;
    auto report = model_checks(ModelKind::Refined, dir);
    ASSERT_TRUE(report.ok()) << row.label;
    EXPECT_EQ(report->setup_issues, row.issues) << row.label;
    // The refined model reports no weights path to map, even when all its files are present.
    EXPECT_FALSE(report->mmap_weights_path.has_value());
    // An assertion rather than an expectation, because the loop below indexes ten checks.
    ASSERT_EQ(report->checks.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      const ArtifactCheck& check = report->checks[i];
      EXPECT_EQ(check.name, kelvo_test::kRefinedModelFiles[i]);
      // An issue is "missing_" plus the file name, so the check named NOTICE must fail exactly
      // when "missing_NOTICE" is in the row.
      bool missing = std::find(row.issues.begin(), row.issues.end(), "missing_" + check.name) !=
                     row.issues.end();
      EXPECT_EQ(check.ok, !missing) << row.label << " " << check.name;
      EXPECT_EQ(check.detail, missing ? "missing" : "present");
      EXPECT_EQ(check.suggested_fix, missing ? std::optional<std::string>("Install model-6bit/v1")
                                             : std::nullopt);
    }
    FixedModelSummary summary = fixed_model_summary_for_path(dir, FixedModelRole::Final);
    EXPECT_EQ(summary.ready(), row.issues.empty()) << row.label;
    EXPECT_EQ(summary.inference_readiness(),
              row.issues.empty() ? "artifacts_ready" : "artifacts_incomplete");
  }
}

TEST(ModelStoreReadiness, ArtifactCheckJsonWritesNullForNoFix) {
  ArtifactCheck ok{"weights", true, "present", std::nullopt};
  ArtifactCheck bad{"LICENSE", false, "missing", "Install model-6bit/v1"};
  // The key stays with a null value instead of being dropped, so both forms carry the same four
  // keys in the same order.
  EXPECT_EQ(kelvo::write_json_compact(ok.to_json()),
            R"({"name":"weights","ok":true,"detail":"present","suggested_fix":null})");
  EXPECT_EQ(kelvo::write_json_compact(bad.to_json()),
            R"({"name":"LICENSE","ok":false,"detail":"missing","suggested_fix":"Install model-6bit/v1"})");
}

TEST(ModelStoreReadiness, InventoryResolvesEachModelBetweenBothLocations) {
  struct Row {
    const char* label;
    bool in_models;
    bool in_legacy;
    bool expect_legacy;
  };
  const Row rows[] = {
      {"neither", false, false, false},
      {"legacy only", false, true, true},
      {"both", true, true, false},
      {"models only", true, false, false},
  };
  for (const Row& row : rows) {
    Store store;
    if (row.in_models) kelvo_test::write_refined_model_dir(store.models / "model-6bit");
    // The legacy copy lacks NOTICE, so ready() reveals which copy was picked, in addition to the
    // path.
    if (row.in_legacy) kelvo_test::write_refined_model_dir(store.legacy / "model-6bit", {"NOTICE"});
    FixedModelInventory inv = cached_model_inventory_for_paths(store.models, store.legacy);
    EXPECT_EQ(inv.cache_dir, store.models);
    EXPECT_EQ(inv.final_model.path,
              (row.expect_legacy ? store.legacy : store.models) / "model-6bit") << row.label;
    // Each model is resolved by itself: model-4bit is in neither place, so it gets the models path
    // even when the refined model comes from the legacy one.
    EXPECT_EQ(inv.live.path, store.models / "model-4bit") << row.label;
    // Legacy-only is the incomplete copy; both present means the complete one wins.
    EXPECT_EQ(inv.final_model.ready(), row.in_models) << row.label;
  }
}

// ---- list --------------------------------------------------------------------------------

TEST(ModelStoreList, TextReportHasTheColumnFormat) {
  Store store;
  kelvo_test::write_refined_model_dir(store.models / "model-6bit", {"LICENSE", "NOTICE"});
  // 1610612736 / 4096 is 393216 bytes, about 0.0004 of the 1073741824 bytes that count as one GB
  // here, so the size column still shows 0.00.
  write_file(store.models / "model-6bit" / "model.safetensors", std::string(1610612736 / 4096, 'w'));
  ASSERT_TRUE(store.run(ModelCommandList{}, false).ok());
  const uint64_t bytes = libkelvo_core::directory_size_bytes(store.models / "model-6bit");
  char gb[32];
  // Seven columns with two decimals: a small size prints as three spaces and "0.00", which is the
  // gap seen in the live line below.
  std::snprintf(gb, sizeof gb, "%7.2f", bytes / 1073741824.0);
  std::string expected = "fixed models (" + store.models.string() + "):\n" +
                         "live  model-4bit      0.00GB artifacts_incomplete\n" +
                         "   issues: " + kMissingDraftIssues + "\n" +
                         "   to install: orvik-helper transcription model download --kind draft\n" +
                         "final model-6bit   " + gb + "GB artifacts_incomplete\n" +
                         "   issues: missing_LICENSE, missing_NOTICE\n" +
                         "   to install: orvik-helper transcription model download --kind refined\n";
  EXPECT_EQ(store.out, expected);
}

TEST(ModelStoreList, ReadyModelPadsReadinessAndPrintsNoIssues) {
  Store store;
  kelvo_test::write_refined_model_dir(store.models / "model-6bit");
  ASSERT_TRUE(store.run(ModelCommandList{}, false).ok());
  // Readiness is padded to the 20 characters of "artifacts_incomplete"; "artifacts_ready" has 15,
  // hence the five spaces before the newline.
  EXPECT_NE(store.out.find("\nfinal model-6bit      0.00GB artifacts_ready     \n"), std::string::npos)
      << store.out;
  // The absent live model still prints issues and advice, so the search is for strings that only
  // the refined model could produce.
  EXPECT_EQ(store.out.find("missing_LICENSE"), std::string::npos);
  EXPECT_EQ(store.out.find("--kind refined"), std::string::npos) << "no install advice for a ready model";
}

TEST(ModelStoreList, JsonReport) {
  Store store;
  // Installed in the legacy directory only: cacheDir must still name the models directory, while
  // the final model's path points to the legacy copy.
  kelvo_test::write_refined_model_dir(store.legacy / "model-6bit");
  ASSERT_TRUE(store.run(ModelCommandList{}, true).ok());
  auto parsed = kelvo::read_json_strict(store.out);
  ASSERT_TRUE(parsed.ok()) << store.out;
  const kelvo::Json& v = *parsed;
  EXPECT_EQ(store.out.back(), '\n');
  EXPECT_EQ(v["cacheDir"], store.models.string());
  std::vector<std::string> keys;
  // Keys are gathered in document order, which is not alphabetical, so this also requires the JSON
  // type to keep insertion order.
  for (auto it = v["live"].begin(); it != v["live"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "id", "path", "sizeBytes", "ready",
                                            "inferenceReadiness", "setupIssues"}));
  EXPECT_EQ(v["live"]["role"], "live");
  EXPECT_EQ(v["live"]["id"], "model-4bit");
  // A directory that does not exist counts as zero bytes and is not an error.
  EXPECT_EQ(v["live"]["sizeBytes"], 0);
  EXPECT_EQ(v["live"]["ready"], false);
  EXPECT_EQ(v["live"]["setupIssues"].size(), 4u);
  EXPECT_EQ(v["finalModel"]["role"], "final");
  EXPECT_EQ(v["finalModel"]["path"], (store.legacy / "model-6bit").string());
  EXPECT_EQ(v["finalModel"]["ready"], true);
  EXPECT_EQ(v["finalModel"]["inferenceReadiness"], "artifacts_ready");
  EXPECT_EQ(v["finalModel"]["setupIssues"], kelvo::Json::array());
  EXPECT_GT(v["finalModel"]["sizeBytes"].get<uint64_t>(), 0u);
}

TEST(ModelStoreList, PathThatIsNotUtf8FailsInJsonAndPrintsLossilyAsText) {
  TempDir tmp;
  // The literal is in two parts because 'd' is a hex digit and would otherwise be read as part of
  // the \xff escape. The directory is never created; only its name matters.
  fs::path models = tmp.path() / std::string("bad\xff" "dir");
  std::string out;
  ModelCommandEnv env = model_test::env_for(models, tmp.path() / "legacy", &out);
  kelvo::Status json = run_model_command_in(ModelCommandOptions{ModelCommandList{}, true},
                                            EngineSettings{}, env);
  // JSON cannot carry the raw byte, so the command fails before printing anything. The text form
  // goes on and shows the byte as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(model_test::error_text(json), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "");
  ASSERT_TRUE(run_model_command_in(ModelCommandOptions{ModelCommandList{}, false}, EngineSettings{}, env).ok());
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "fixed models (" + tmp.path().string() + "/bad\xEF\xBF\xBD" "dir):");
}

// ---- clear -------------------------------------------------------------------------------

TEST(ModelStoreClear, ValidationMessages) {
  struct Row {
    std::optional<std::string> name;
    bool all;
    bool make_models_dir;
    const char* expected;  // error text, or the output line on success
    bool ok;
  };
  // The rows also fix the order of the checks. A name together with --all is refused even without
  // a models directory; a missing directory is answered before the form of the name; then come the
  // single component rule, existence and type. One trailing slash is tolerated, so "model-9bit/"
  // is looked up as "model-9bit", while "a/b" is refused. {M} stands for the models directory,
  // which differs in every row.
  const Row rows[] = {
      {"model-4bit", true, true, "cannot provide model name with --all", false},
      {"model-4bit", true, false, "cannot provide model name with --all", false},
      {std::nullopt, false, true, "provide a model name or --all", false},
      // A missing models directory answers before the name is looked at.
      {"a/b", false, false, "no cached models to clear\n", true},
      {std::nullopt, true, false, "no cached models to clear\n", true},
      {"", false, true, "model name must be one path component", false},
      {".", false, true, "model name must be one path component", false},
      {"..", false, true, "model name must be one path component", false},
      {"a/b", false, true, "model name must be one path component", false},
      {"/abs", false, true, "model name must be one path component", false},
      {"../model-4bit", false, true, "model name must be one path component", false},
      {"model-9bit", false, true, "cached model not found: model-9bit (expected at {M}/model-9bit)", false},
      {"model-9bit/", false, true, "cached model not found: model-9bit (expected at {M}/model-9bit)", false},
      {"notes.txt", false, true, "cached model path is not a directory: {M}/notes.txt", false},
  };
  for (const Row& row : rows) {
    Store store;
    // This one write creates the models directory and also provides the regular file that the last
    // row names.
    if (row.make_models_dir) write_file(store.models / "notes.txt", "n");
    kelvo::Status status = store.clear(row.name, row.all);
    std::string expected = row.expected;
    size_t at = expected.find("{M}");
    if (at != std::string::npos) expected.replace(at, 3, store.models.string());
    std::string label = row.name.value_or("<none>") + (row.all ? " --all" : "");
    EXPECT_EQ(status.ok(), row.ok) << label;
    EXPECT_EQ(row.ok ? store.out : model_test::error_text(status), expected) << label;
  }
}

TEST(ModelStoreClear, MissingModelsDirInJson) {
  Store store;
  // With no models directory even an unknown name succeeds, and JSON adds a message beside the
  // empty removed list.
  ASSERT_TRUE(store.clear(std::string("anything"), false, true).ok());
  auto v = kelvo::read_json_strict(store.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(kelvo::write_json_compact(*v),
            R"({"ok":true,"cacheDir":")" + store.models.string() +
                R"(","removed":[],"message":"no cached models to clear"})");
}

TEST(ModelStoreClear, AllRemovesModelsAndStagingButKeepsLocksAndOtherFiles) {
  Store store;
  kelvo_test::write_refined_model_dir(store.models / "model-4bit");
  write_file(store.models / ".model-4bit.lock", "");
  // A staging directory without an installed model-6bit: it is removed under its own name, and its
  // group's lock is taken for that.
  write_file(store.models / ".model-6bit.extract.7-8" / "model-6bit" / "config.json", "{}");
  write_file(store.models / "notes.txt", "keep me");
  ASSERT_TRUE(store.clear(std::nullopt, true).ok()) << store.out;
  // Names come out in byte order, so those starting with a dot precede "model-4bit".
  EXPECT_EQ(store.out, "removed cached models: .model-6bit.extract.7-8, model-4bit\n");
  // Each group's lock file stays (model-6bit's was created by the clear itself).
  EXPECT_EQ(model_test::names_in(store.models),
            (std::vector<std::string>{".model-4bit.lock", ".model-6bit.lock", "notes.txt"}));
}

TEST(ModelStoreClear, AllOnAnEmptyModelsDir) {
  Store store;
  fs::create_directories(store.models);
  ASSERT_TRUE(store.clear(std::nullopt, true).ok());
  // An existing but empty directory has its own wording, different from the "to clear" message for
  // a missing one.
  EXPECT_EQ(store.out, "no cached models removed\n");
  ASSERT_TRUE(store.clear(std::nullopt, true, true).ok());
  // Compared as raw text, which fixes the two-space indent, the key order and the final newline.
  // No message key appears here.
  EXPECT_EQ(store.out, "{\n  \"ok\": true,\n  \"cacheDir\": \"" + store.models.string() +
                           "\",\n  \"removed\": []\n}\n");
}

TEST(ModelStoreClear, AllGroupsPartialArchivesAndLeftoverBackups) {
  Store store;
  write_file(store.models / ".model-4bit-v1.tar.zst.part", "partial");
  // "other" is neither of the two listed models, yet --all takes its partial archive as well.
  write_file(store.models / ".other-v1.tar.zst.part", "partial");
  write_file(store.models / ".model-6bit.backup.1-2" / "f", "old");
  ASSERT_TRUE(store.clear(std::nullopt, true, true).ok());
  auto v = kelvo::read_json_strict(store.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["removed"], kelvo::Json::parse(R"([".model-4bit-v1.tar.zst.part",
      ".model-6bit.backup.1-2", ".other-v1.tar.zst.part"])"));
  EXPECT_FALSE(v->contains("message"));
}

TEST(ModelStoreClear, NameRemovesOnlyItsOwnPartialDownloadAndStaging) {
  Store store;
  write_file(store.models / ".model-4bit-v1.tar.zst.part", "partial");
  // "model" is a prefix of "model-4bit", so this file catches a clear that matches by prefix
  // alone.
  write_file(store.models / ".model-v1.tar.zst.part", "partial of model");
  // No model-4bit is installed: its partial archive and the staging a run left go.
  write_file(store.models / ".model-4bit.extract.1-2" / "x", "x");
  write_file(store.models / ".model-6bit.extract.1-2" / "x", "x");
  ASSERT_TRUE(store.clear(std::string("model-4bit"), false).ok());
  // '-' sorts before '.', so the archive is listed ahead of the staging directory.
  EXPECT_EQ(store.out, "removed cached models: .model-4bit-v1.tar.zst.part, .model-4bit.extract.1-2\n");
  EXPECT_TRUE(fs::exists(store.models / ".model-v1.tar.zst.part"));
  EXPECT_FALSE(fs::exists(store.models / ".model-4bit.extract.1-2"));
  EXPECT_TRUE(fs::exists(store.models / ".model-6bit.extract.1-2" / "x"));

  // The reverse direction: clearing "model" must not take the model-6bit staging directory that is
  // still there.
  ASSERT_TRUE(store.clear(std::string("model"), false).ok());
  EXPECT_EQ(store.out, "removed cached models: .model-v1.tar.zst.part\n");
}

TEST(ModelStoreClear, NameRemovesTheModelAndItsPartialTogether) {
  Store store;
  kelvo_test::write_refined_model_dir(store.models / "model-6bit");
  write_file(store.models / ".model-6bit-v1.tar.zst.part", "partial");
  kelvo_test::write_refined_model_dir(store.legacy / "model-6bit");
  // The trailing slash is dropped, so the removed list shows plain "model-6bit". The legacy copy
  // is there to prove that it survives.
  ASSERT_TRUE(store.clear(std::string("model-6bit/"), false, true).ok());
  auto v = kelvo::read_json_strict(store.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["removed"], kelvo::Json::parse(R"([".model-6bit-v1.tar.zst.part", "model-6bit"])"));
  EXPECT_EQ(model_test::names_in(store.models), (std::vector<std::string>{".model-6bit.lock"}));
  // The legacy directory is never touched.
  EXPECT_TRUE(fs::exists(store.legacy / "model-6bit" / "LICENSE"));
}

TEST(ModelStoreClear, LinkToADirectoryIsUnlinkedNotFollowed) {
  Store store;
  fs::path outside = store.tmp.path() / "outside-model";
  kelvo_test::write_refined_model_dir(outside);
  fs::create_directories(store.models);
  fs::create_directory_symlink(outside, store.models / "model-6bit");
  ASSERT_TRUE(store.clear(std::string("model-6bit"), false).ok());
  EXPECT_EQ(store.out, "removed cached models: model-6bit\n");
  // symlink_status looks at the link itself, so a link left behind would be noticed whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.models / "model-6bit")));
  // All ten files remain, so the removal did not go through the link.
  EXPECT_EQ(model_test::names_in(outside).size(), 10u);

  // Under --all a link to a directory counts as a model whatever its name, and again only the link
  // goes.
  fs::create_directory_symlink(outside, store.models / "linked");
  ASSERT_TRUE(store.clear(std::nullopt, true).ok());
  EXPECT_EQ(store.out, "removed cached models: linked\n");
  EXPECT_EQ(model_test::names_in(outside).size(), 10u);
}

TEST(ModelStoreClear, WaitsForAHeldInstallLock) {
  Store store;
  kelvo_test::write_refined_model_dir(store.models / "model-6bit");
  // A download in another process holds the lock (flock is per open file description).
  int holder = ::open((store.models / ".model-6bit.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // Set by the lock-wait callback to tell this thread that the clear has reached the lock. A
  // promise can be set only once, so the callback may fire only once.
  std::promise<void> waiting;
  ModelCommandEnv env = store.env();
  env.on_lock_wait = [&](const fs::path&) { waiting.set_value(); };
  // launch::async is required: a deferred task would not start before get(), and the wait below
  // would never end. The clear runs with its own env, whose output still goes to store.out.
  auto result = std::async(std::launch::async, [&] {
    return clear_cached_models_in(env, std::string("model-6bit"), false, false);
  });
  waiting.get_future().wait();
  // The clear is blocked on the lock, so the model is still whole.
  EXPECT_EQ(model_test::names_in(store.models / "model-6bit").size(), 10u);
  ::close(holder);
  // Closing the only descriptor of that open file dropped the lock, so the clear can finish.
  // store.out is read after get() returns, when the other thread no longer writes to it.
  kelvo::Status status = result.get();
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(store.out, "removed cached models: model-6bit\n");
  EXPECT_FALSE(fs::exists(store.models / "model-6bit"));
}

}  // namespace

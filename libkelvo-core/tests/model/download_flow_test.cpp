// The whole download command against a loopback HTTPS mirror, through the libcurl client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/json.h"
#include "kelvo/sha256.h"
#include "libkelvo_core/model/download_command.h"
#include "libkelvo_core/model/https_client.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "libkelvo_core/model/testing/https_mirror.h"
#include "model/store_test_util.h"
#include "model/tar_builder.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
namespace mirror_support = libkelvo_core::model::testing;
using libkelvo_core::model::testing::HttpsMirror;
using libkelvo_core::model::testing::HttpsRoute;
using model_test::TarBuilder;
using model_test::TempDir;
namespace fs = std::filesystem;

// Packs a directory tree as the archive root `root`.
std::string pack_dir(const fs::path& dir, const std::string& root) {
  TarBuilder tar;
  tar.dir(root + "/");
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    tar.file(root + "/" + fs::relative(f, dir).string(), model_test::read_file(f));
  }
  return tar.tar_zst();
}

std::string sha_hex(const std::string& bytes) {
  kelvo::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// What must hold in M after any download, successful or not: the model is absent or complete,
// the partial archive never exceeds the archive, and no run leaves staging behind.
void expect_store_invariants(const fs::path& m, ModelKind kind, size_t archive_size, bool succeeded,
                             const std::string& label) {
  fs::path t = m / std::string(fixed_model_id(kind));
  if (fs::exists(t)) {
    EXPECT_TRUE(model_setup_issues(kind, t).empty()) << label;
  }
  fs::path part = m / ("." + std::string(fixed_model_id(kind)) + "-v1.tar.zst.part");
  if (fs::exists(part)) {
    EXPECT_LE(fs::file_size(part), archive_size) << label;
  }
  for (const std::string& name : model_test::names_in(m)) {
    for (const char* staging : {".download.", ".extract.", ".swap.", ".backup."}) {
      EXPECT_EQ(name.find(staging), std::string::npos) << label << ": " << name;
    }
  }
  if (!succeeded) return;
  EXPECT_FALSE(fs::exists(part)) << label;
}

class ModelDownloadFlow : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", mirror_.ca_file().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    settings_.model_mirror_url = mirror_.base_url() + "/";
    env_.models_dir = tmp_.path() / "models";
    env_.legacy_dir = tmp_.path() / "legacy";
    env_.out = [this](std::string_view t) {
      out_.append(t);
      return kelvo::ok_status();
    };
    env_.err = [this](std::string_view t) {
      err_.append(t);
      return kelvo::ok_status();
    };
    env_.free_space = [](const fs::path&) { return std::optional<uint64_t>(64ull << 30); };
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Serves `archive` as the entry of `id` and returns the manifest text.
  void publish(const std::string& id, const std::string& archive, const std::string& root = "") {
    std::string path = "/archives/" + id + "-v1.tar.zst";
    kelvo::Json entry = {{"id", id},
                         {"version", "v1"},
                         {"archive_path", path},
                         {"archive_sha256", sha_hex(archive)},
                         {"archive_size_bytes", archive.size()},
                         {"archive_root", root.empty() ? id : root}};
    manifest_["models"].push_back(entry);
    HttpsRoute manifest;
    manifest.body = kelvo::write_json_compact(manifest_);
    mirror_.set_route("/manifest.json", manifest);
    HttpsRoute a;
    a.body = archive;
    mirror_.set_route(path, a);
  }

  std::string refined_archive(const std::string& marker, std::initializer_list<std::string_view> skip = {}) {
    fs::path src = tmp_.path() / ("src-" + marker);
    kelvo_test::write_refined_model_dir(src, skip);
    model_test::write_file(src / "marker", marker);
    return pack_dir(src, "model-6bit");
  }

  kelvo::Status download(ModelKind kind, bool force, bool json) {
    out_.clear();
    err_.clear();
    return download_model_from_mirror_in_cache(env_, settings_, kind, force, json);
  }

  std::vector<std::string> paths_requested() {
    std::vector<std::string> paths;
    for (const auto& r : mirror_.requests()) paths.push_back(r.path);
    return paths;
  }

  TempDir tmp_;
  HttpsMirror mirror_{tmp_.path()};
  kelvo::Json manifest_ = {{"models", kelvo::Json::array()}};
  EngineSettings settings_;
  ModelCommandEnv env_;
  std::string out_, err_;
  std::string current_archive_;
  size_t first_archive_size_ = 0;
};

TEST_F(ModelDownloadFlow, InstallsSkipsAndReinstallsTheRefinedModel) {
  std::string first = refined_archive("first");
  first_archive_size_ = first.size();
  publish("model-6bit", first);
  env_.progress_setting = "1";
  kelvo::Status status = download(ModelKind::Refined, false, false);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  fs::path t = env_.models_dir / "model-6bit";
  EXPECT_EQ(model_test::read_file(t / "marker"), "first");
  EXPECT_EQ(err_, "downloading model-6bit v1 from " + mirror_.base_url() + "/archives/model-6bit-v1.tar.zst\n");
  // Progress is on: the whole archive is reported once done, before the result.
  const std::string size = std::to_string(first_archive_size_);
  EXPECT_NE(out_.find("{\"type\":\"download_progress\",\"model\":\"model-6bit\",\"bytes\":" + size +
                      ",\"total\":" + size + "}\ndownload complete: "),
            std::string::npos) << out_;
  EXPECT_NE(out_.find("download complete: " + t.string() + "\nok model.safetensors present\nok config.json    present\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nok LICENSE        present\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("model-6bit role ready: " + t.string() + "\n"), std::string::npos);
  // Only the model and its lock remain: staging and the partial archive are gone.
  EXPECT_EQ(model_test::names_in(env_.models_dir), (std::vector<std::string>{".model-6bit.lock", "model-6bit"}));
  EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/manifest.json", "/archives/model-6bit-v1.tar.zst"}));

  // Ready: the manifest is still fetched, nothing else.
  mirror_.clear_requests();
  ASSERT_TRUE(download(ModelKind::Refined, false, true).ok());
  EXPECT_EQ(paths_requested(), std::vector<std::string>{"/manifest.json"});
  auto v = kelvo::read_json_strict(out_);
  ASSERT_TRUE(v.ok()) << out_;
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "source", "role", "modelId", "cacheDir", "downloadSkipped",
                                            "inferenceReadiness", "setupIssues", "mmapWeightsPath", "checks",
                                            "warnings", "message"}));
  EXPECT_EQ((*v)["downloadSkipped"], true);
  EXPECT_EQ((*v)["role"], "final");
  EXPECT_EQ((*v)["mmapWeightsPath"], nullptr);
  EXPECT_EQ((*v)["checks"].size(), 10u);
  EXPECT_EQ((*v)["checks"][0]["suggested_fix"], nullptr);

  // Forced: a new archive is installed by exchange and the old copy removed.
  manifest_ = {{"models", kelvo::Json::array()}};
  publish("model-6bit", refined_archive("second"));
  ASSERT_TRUE(download(ModelKind::Refined, true, false).ok()) << out_;
  EXPECT_EQ(model_test::read_file(t / "marker"), "second");
  expect_store_invariants(env_.models_dir, ModelKind::Refined, 0, true, "forced reinstall");
  EXPECT_EQ(model_test::names_in(env_.models_dir), (std::vector<std::string>{".model-6bit.lock", "model-6bit"}));
}

TEST_F(ModelDownloadFlow, DraftModelGetsItsAlignedCopy) {
  fs::path src = tmp_.path() / "draft-src";
  auto info = kelvo_testsupport::write_tiny_draft_model(src);
  ASSERT_TRUE(info.ok());
  publish("model-4bit", pack_dir(src, "model-4bit"));
  kelvo::Status status = download(ModelKind::Draft, false, false);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  fs::path t = env_.models_dir / "model-4bit";
  EXPECT_NE(out_.find("download complete: " + t.string() + "\nok mmap_weights   " + t.string() + "/"),
            std::string::npos) << out_;
  EXPECT_NE(out_.find("\nok tekken         tekken.json parsed (BOS=1, STREAMING_PAD=32)\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nmodel-4bit role ready: "), std::string::npos);
}

TEST_F(ModelDownloadFlow, IncompleteArchiveLeavesTheTargetUntouched) {
  publish("model-6bit", refined_archive("partial", {"LICENSE"}));
  kelvo::Status status = download(ModelKind::Refined, false, true);
  EXPECT_EQ(model_test::error_text(status), "downloaded model-6bit is incomplete: missing_LICENSE");
  auto v = kelvo::read_json_strict(out_);
  ASSERT_TRUE(v.ok()) << out_;
  EXPECT_EQ((*v)["ok"], false);
  EXPECT_EQ((*v)["inferenceReadiness"], "artifacts_incomplete");
  EXPECT_EQ((*v)["setupIssues"], kelvo::Json::array({"missing_LICENSE"}));
  EXPECT_FALSE(fs::exists(env_.models_dir / "model-6bit"));
}

TEST_F(ModelDownloadFlow, TransportScenarioTable) {
  struct Row {
    const char* label;
    std::function<void(ModelDownloadFlow&)> arrange;
    std::string error;  // {base} stands for the mirror's address; "" = success
    std::vector<std::optional<std::string>> archive_ranges;
  };
  const std::string archive_path = "/archives/model-6bit-v1.tar.zst";
  const Row rows[] = {
      {"untrusted certificate",
       [](ModelDownloadFlow& f) { ::setenv("SSL_CERT_FILE", f.mirror_.foreign_ca_file().c_str(), 1); },
       "failed fetching model manifest from {base}/manifest.json: ", {}},
      {"archive answers 500",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.status = 500;
         f.mirror_.set_route(archive_path, r);
       },
       "model archive download failed: HTTP 500 Internal Server Error", {std::nullopt}},
      {"connection cut mid-body",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.body = f.current_archive_;
         r.cut_after = 100;
         f.mirror_.set_route(archive_path, r);
       },
       "failed reading model archive response: ", {std::nullopt}},
      {"corrupt byte",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.body = f.current_archive_;
         r.corrupt_at = 200;
         f.mirror_.set_route(archive_path, r);
       },
       "model archive checksum mismatch (expected ", {std::nullopt}},
      {"redirect to plain http refused",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.status = 302;
         r.location = "http://127.0.0.1:9/elsewhere";
         f.mirror_.set_route(archive_path, r);
       },
       "failed downloading model archive from {base}" + archive_path + ": ", {std::nullopt}},
      {"redirect within https followed",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.status = 302;
         r.location = f.mirror_.base_url() + "/moved.tar.zst";
         f.mirror_.set_route(archive_path, r);
         HttpsRoute moved;
         moved.body = f.current_archive_;
         f.mirror_.set_route("/moved.tar.zst", moved);
       },
       "", {std::nullopt}},
      {"resume with a range",
       [&](ModelDownloadFlow& f) {
         model_test::write_file(f.env_.models_dir / ".model-6bit-v1.tar.zst.part", f.current_archive_.substr(0, 300));
       },
       "", {"bytes=300-"}},
      {"resume answered with a wrong Content-Range restarts once",
       [&](ModelDownloadFlow& f) {
         model_test::write_file(f.env_.models_dir / ".model-6bit-v1.tar.zst.part", f.current_archive_.substr(0, 300));
         HttpsRoute r;
         r.body = f.current_archive_;
         r.content_range = "bytes 0-9/10";
         f.mirror_.set_route(archive_path, r);
       },
       "", {"bytes=300-", std::nullopt}},
      {"server ignores the range",
       [&](ModelDownloadFlow& f) {
         model_test::write_file(f.env_.models_dir / ".model-6bit-v1.tar.zst.part", f.current_archive_.substr(0, 300));
         HttpsRoute r;
         r.body = f.current_archive_;
         r.honor_range = false;
         f.mirror_.set_route(archive_path, r);
       },
       "", {"bytes=300-"}},
      {"extra bytes after the archive",
       [&](ModelDownloadFlow& f) {
         HttpsRoute r;
         r.body = f.current_archive_;
         r.extra = "more";
         f.mirror_.set_route(archive_path, r);
       },
       "model archive response is longer than the expected ", {std::nullopt}},
  };
  for (const Row& row : rows) {
    TempDir fresh;
    env_.models_dir = fresh.path() / "models";
    fs::create_directories(env_.models_dir);
    ::setenv("SSL_CERT_FILE", mirror_.ca_file().c_str(), 1);
    manifest_ = {{"models", kelvo::Json::array()}};
    current_archive_ = refined_archive(row.label);
    publish("model-6bit", current_archive_);
    row.arrange(*this);
    mirror_.clear_requests();
    kelvo::Status status = download(ModelKind::Refined, false, false);
    std::string expected = row.error;
    size_t at = expected.find("{base}");
    if (at != std::string::npos) expected.replace(at, 6, mirror_.base_url());
    std::string text = model_test::error_text(status);
    if (expected.empty()) {
      EXPECT_TRUE(status.ok()) << row.label << ": " << text;
      EXPECT_TRUE(fs::exists(env_.models_dir / "model-6bit" / "marker")) << row.label;
    } else {
      EXPECT_EQ(text.substr(0, expected.size()), expected) << row.label;
      EXPECT_FALSE(fs::exists(env_.models_dir / "model-6bit")) << row.label;
    }
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : mirror_.requests()) {
      if (r.path == archive_path) ranges.push_back(r.range);
    }
    EXPECT_EQ(ranges, row.archive_ranges) << row.label;
    expect_store_invariants(env_.models_dir, ModelKind::Refined, current_archive_.size(), status.ok(),
                            row.label);
  }
}

TEST_F(ModelDownloadFlow, CertificatesThatMustBeRefused) {
  struct Row {
    const char* label;
    mirror_support::ServerCertificate certificate;
    std::string cause;  // a part of the TLS library's reason
  };
  const Row rows[] = {
      {"expired certificate", mirror_support::ServerCertificate::kExpired, "certificate has expired"},
      {"certificate for another host", mirror_support::ServerCertificate::kWrongHost, "no alternative certificate subject name matches"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    mirror_support::HttpsMirrorOptions options;
    options.certificate = row.certificate;
    HttpsMirror other(dir.path(), options);
    HttpsRoute manifest;
    manifest.body = R"({"models": []})";
    other.set_route("/manifest.json", manifest);
    ::setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
    settings_.model_mirror_url = other.base_url();
    std::string text = model_test::error_text(download(ModelKind::Refined, false, false));
    std::string context = "failed fetching model manifest from " + other.base_url() + "/manifest.json: ";
    EXPECT_EQ(text.substr(0, context.size()), context) << row.label << ": " << text;
    EXPECT_NE(text.find(row.cause), std::string::npos) << row.label << ": " << text;
    // The handshake failed before any request: the mirror saw none, the store holds nothing.
    EXPECT_TRUE(other.requests().empty()) << row.label;
    EXPECT_EQ(model_test::names_in(env_.models_dir), std::vector<std::string>{}) << row.label;
  }
}

TEST_F(ModelDownloadFlow, MirrorAddressRulesAndCredentials) {
  publish("model-6bit", refined_archive("c"));
  settings_.model_mirror_url = "http://127.0.0.1:1";
  EXPECT_EQ(model_test::error_text(download(ModelKind::Refined, false, false)),
            "KELVO_MODEL_MIRROR_URL must be an https:// address, got http://127.0.0.1:1");
  EXPECT_TRUE(mirror_.requests().empty());

  std::string with_credentials = mirror_.base_url();
  with_credentials.insert(std::string("https://").size(), "user:s3cret@");
  settings_.model_mirror_url = with_credentials;
  ASSERT_TRUE(download(ModelKind::Refined, false, false).ok());
  EXPECT_EQ(err_.find("s3cret"), std::string::npos) << err_;
  EXPECT_EQ(out_.find("s3cret"), std::string::npos);
  EXPECT_NE(err_.find("from " + mirror_.base_url() + "/archives/"), std::string::npos) << err_;

  // An unreachable mirror's error names the address without the credentials either.
  settings_.model_mirror_url = "https://user:s3cret@127.0.0.1:1";
  std::string text = model_test::error_text(download(ModelKind::Refined, true, false));
  EXPECT_EQ(text.rfind("failed fetching model manifest from https://127.0.0.1:1/manifest.json: ", 0), 0u) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(ModelDownloadFlow, ManifestProblems) {
  EXPECT_EQ(model_test::error_text(download(ModelKind::Refined, false, false)),
            "model manifest fetch failed: HTTP 404 Not Found");
  publish("model-4bit", "x");
  EXPECT_EQ(model_test::error_text(download(ModelKind::Refined, false, false)), "model mirror missing model-6bit v1");
  manifest_ = {{"models", kelvo::Json::array()}};
  publish("model-6bit", "x", "./model-6bit");
  EXPECT_EQ(model_test::error_text(download(ModelKind::Refined, false, false)),
            "model manifest has invalid archive root for model-6bit: ./model-6bit");
  manifest_ = {{"models", kelvo::Json::array()}};
  publish("model-6bit", std::string(10, 'x'));
  env_.free_space = [](const fs::path&) { return std::optional<uint64_t>(1ull << 30); };
  EXPECT_EQ(model_test::error_text(download(ModelKind::Refined, false, false)),
            "insufficient disk space in " + env_.models_dir.string() + " (need ~6 GB, available ~1.00 GB)");
}

}  // namespace

namespace {

TEST_F(ModelDownloadFlow, DownloadWithoutAKindIsTheDraftModel) {
  fs::path src = tmp_.path() / "draft-src";
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(src).ok());
  publish("model-4bit", pack_dir(src, "model-4bit"));
  kelvo::Status status = run_model_command_in(ModelCommandOptions{ModelCommandDownload{}, true}, settings_, env_);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  auto v = kelvo::read_json_strict(out_);
  ASSERT_TRUE(v.ok()) << out_;
  EXPECT_EQ((*v)["role"], "live");
  EXPECT_EQ((*v)["modelId"], "model-4bit");
  EXPECT_EQ((*v)["downloadSkipped"], false);
  EXPECT_TRUE((*v)["mmapWeightsPath"].is_string());
  EXPECT_EQ((*v)["checks"].size(), 6u);
}

TEST_F(ModelDownloadFlow, ASecondDownloadWaitsForTheLockAndThenSkips) {
  publish("model-6bit", refined_archive("mine"));
  fs::create_directories(env_.models_dir);
  // Another process is installing the same model and holds its lock.
  auto other = acquire_model_lock(env_.models_dir, "model-6bit");
  ASSERT_TRUE(other.ok());
  env_.on_lock_wait = [&](const fs::path&) {
    // While this download waits, the other process finishes its install and unlocks.
    kelvo_test::write_refined_model_dir(env_.models_dir / "model-6bit");
    model_test::write_file(env_.models_dir / "model-6bit" / "marker", "theirs");
    other->release();
  };
  ASSERT_TRUE(download(ModelKind::Refined, false, false).ok());
  EXPECT_EQ(out_.substr(0, out_.find('\n')),
            "model already cached and verified: " + (env_.models_dir / "model-6bit").string());
  EXPECT_EQ(model_test::read_file(env_.models_dir / "model-6bit" / "marker"), "theirs");
  EXPECT_EQ(paths_requested(), std::vector<std::string>{"/manifest.json"});
}

}  // namespace

// The test mirror's folder mode: model directories packed into a mirror folder, served over
// loopback HTTPS, downloaded and installed unchanged.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/sha256.h"
#include "libkelvo_core/model/archive.h"
#include "libkelvo_core/model/download_command.h"
#include "libkelvo_core/model/testing/https_mirror.h"
#include "libkelvo_core/model/testing/mirror_folder.h"
#include "model/store_invariants.h"
#include "model/store_test_util.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
namespace mt = libkelvo_core::model::testing;
using model_test::TempDir;
namespace fs = std::filesystem;

// Answers of one GET: status, Content-Range and body.
class Capture final : public HttpBodySink {
 public:
  kelvo::Status on_head(const HttpResponseHead& head) override {
    status = head.status;
    content_range = head.content_range;
    return kelvo::ok_status();
  }
  kelvo::Status on_body(const char* data, size_t size) override {
    body.append(data, size);
    return kelvo::ok_status();
  }
  long status = 0;
  std::optional<std::string> content_range;
  std::string body;
};

class ModelDownloadMirrorFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    src_ = tmp_.path() / "src" / "model-6bit";
    kelvo_test::write_refined_model_dir(src_);
    model_test::write_file(src_ / "marker", "packed");
    // A name past the 100 bytes of a tar header, in a subdirectory.
    model_test::write_file(src_ / "nested" / (std::string(120, 'n') + ".bin"), std::string(3000, 'x'));
    mirror_dir_ = tmp_.path() / "mirror";
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TempDir tmp_;
  fs::path src_;
  fs::path mirror_dir_;
};

// Regular files below `dir` with their contents.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = model_test::read_file(e.path());
  }
  return out;
}

TEST_F(ModelDownloadMirrorFolder, ManifestDescribesThePackedArchives) {
  auto entries = mt::build_mirror_folder(mirror_dir_, {{"model-6bit", src_}});
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  auto manifest = parse_model_mirror_manifest(model_test::read_file(mirror_dir_ / "manifest.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().to_string();
  ASSERT_EQ(manifest->models.size(), 1u);
  const ModelMirrorEntry& e = manifest->models[0];
  EXPECT_EQ(e, (*entries)[0]);
  EXPECT_EQ(e.archive_path, "archives/model-6bit-v1.tar.zst");
  EXPECT_EQ(e.archive_root, "model-6bit");
  std::string archive = model_test::read_file(mirror_dir_ / e.archive_path);
  EXPECT_EQ(e.archive_size_bytes, archive.size());
  kelvo::Sha256 hash;
  hash.update(archive);
  EXPECT_EQ(e.archive_sha256, hash.finish_hex());

  // The store's own reader unpacks exactly the source tree.
  fs::path e_dir = tmp_.path() / "E";
  fs::create_directories(e_dir);
  ASSERT_TRUE(extract_model_archive(mirror_dir_ / e.archive_path, e_dir).ok());
  EXPECT_EQ(files_below(e_dir / "model-6bit"), files_below(src_));
}

TEST_F(ModelDownloadMirrorFolder, ServedFolderInstallsAndAnswersRanges) {
  ASSERT_TRUE(mt::build_mirror_folder(mirror_dir_, {{"model-6bit", src_}}).ok());
  mt::HttpsMirrorOptions options;
  options.serve_dir = mirror_dir_;
  mt::HttpsMirror mirror(tmp_.path(), options);
  ::setenv("SSL_CERT_FILE", mirror.ca_file().c_str(), 1);
  std::string archive = model_test::read_file(mirror_dir_ / "archives" / "model-6bit-v1.tar.zst");

  auto get = [&](const std::string& path, std::optional<std::string> range = std::nullopt) {
    Capture c;
    kelvo::Status status = make_curl_https_client()->get(mirror.base_url() + path, range, c, kArchiveLimits);
    EXPECT_TRUE(status.ok()) << path << ": " << model_test::error_text(status);
    return c;
  };
  Capture tail = get("/archives/model-6bit-v1.tar.zst", "bytes=100-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.content_range, "bytes 100-" + std::to_string(archive.size() - 1) + "/" + std::to_string(archive.size()));
  EXPECT_TRUE(tail.body == archive.substr(100));
  EXPECT_EQ(get("/archives/model-6bit-v1.tar.zst", "bytes=" + std::to_string(archive.size()) + "-").status, 416);
  // Only plain names below the folder are served.
  model_test::write_file(mirror_dir_ / ".hidden", "secret");
  model_test::write_file(tmp_.path() / "outside.txt", "secret");
  for (const char* path : {"/.hidden", "/../outside.txt", "/archives/../../outside.txt", "/archives", "/nothing"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }

  ModelCommandEnv env;
  env.models_dir = tmp_.path() / "models";
  env.legacy_dir = tmp_.path() / "legacy";
  std::string out, err;
  env.out = [&](std::string_view t) {
    out.append(t);
    return kelvo::ok_status();
  };
  env.err = [&](std::string_view t) {
    err.append(t);
    return kelvo::ok_status();
  };
  env.free_space = [](const fs::path&) { return std::optional<uint64_t>(64ull << 30); };
  EngineSettings settings;
  settings.model_mirror_url = mirror.base_url();
  kelvo::Status status = download_model_from_mirror_in_cache(env, settings, ModelKind::Refined, false, false);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(err, "downloading model-6bit v1 from " + mirror.base_url() + "/archives/model-6bit-v1.tar.zst\n");
  EXPECT_EQ(files_below(env.models_dir / "model-6bit"), files_below(src_));
}

}  // namespace

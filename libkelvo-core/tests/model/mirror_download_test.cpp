#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kelvo/sha256.h"
#include "libkelvo_core/model/download.h"
#include "libkelvo_core/model/mirror.h"
#include "model/fake_mirror.h"
#include "model/store_test_util.h"

namespace {

using namespace libkelvo_core::model;
using model_test::FakeMirror;
using model_test::Route;
using model_test::TempDir;
using model_test::write_file;
namespace fs = std::filesystem;

std::string sha_hex(const std::string& bytes) {
  kelvo::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

ModelMirrorEntry entry_for(const std::string& body) {
  return ModelMirrorEntry{"model-6bit", "v1", "/archives/model-6bit-v1.tar.zst", sha_hex(body),
                          body.size(), "model-6bit"};
}

// ---- mirror base, manifest, entry checks -----------------------------------------------------

TEST(ModelDownloadMirror, BaseTable) {
  struct Row {
    std::optional<std::string> setting;
    const char* base;  // nullptr: error
  };
  const Row rows[] = {
      {std::nullopt, nullptr},
      {"   ", nullptr},
      {"///", nullptr},
      {"http://mirror.example", nullptr},
      {"ftp://mirror.example", nullptr},
      {" https://mirror.example/models// ", "https://mirror.example/models"},
      {"HTTPS://Mirror.example", "HTTPS://Mirror.example"},
  };
  for (const Row& row : rows) {
    auto base = model_mirror_base(row.setting);
    EXPECT_EQ(base.ok(), row.base != nullptr) << row.setting.value_or("<unset>");
    if (base.ok() && row.base) {
      EXPECT_EQ(*base, row.base);
    }
  }
  EXPECT_EQ(model_mirror_base(std::nullopt).error().message(),
            "no model mirror configured: set KELVO_MODEL_MIRROR_URL to the https:// address of a "
            "model mirror");
  // Credentials never reach a message.
  EXPECT_EQ(model_mirror_base(std::string("http://user:secret@host/x")).error().message(),
            "KELVO_MODEL_MIRROR_URL must be an https:// address, got http://host/x");
}

TEST(ModelDownloadMirror, UrlsAndRedaction) {
  EXPECT_EQ(archive_url("https://m/x//", "/a/b.tar.zst"), "https://m/x/a/b.tar.zst");
  EXPECT_EQ(archive_url("https://m/x", "a/b.tar.zst"), "https://m/x/a/b.tar.zst");
  EXPECT_EQ(redact_url("https://user:pw@host:8443/m/manifest.json"), "https://host:8443/m/manifest.json");
  EXPECT_EQ(redact_url("https://host/path@x"), "https://host/path@x");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599");
}

TEST(ModelDownloadMirror, ManifestParseTable) {
  const std::string good_entry =
      R"({"id":"model-4bit","version":"v1","archive_path":"a","archive_sha256":"00",)"
      R"("archive_size_bytes":5,"archive_root":"model-4bit","extra":true})";
  struct Row {
    std::string text;
    const char* error;  // nullptr: parses
  };
  const Row rows[] = {
      {R"({"models":[)" + good_entry + "]}", nullptr},
      {R"({"models":[],"other":1})", nullptr},
      {R"([])", "invalid type: sequence, expected struct ModelMirrorManifest"},
      {R"({})", "missing field `models`"},
      {R"({"models":{}})", "invalid type: map, expected a sequence"},
      {R"({"models":[1]})", "invalid type: integer `1`, expected struct ModelMirrorEntry"},
      {R"({"models":[{"id":"x"}]})", "missing field `version`"},
      {R"({"models":[{"id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"models":[{"id":"x","version":"v1","archive_path":"a","archive_sha256":"0",)"
       R"("archive_size_bytes":-1,"archive_root":"x"}]})",
       "invalid type: integer `-1`, expected u64"},
      {R"({"models":[{"id":"x","id":"y"}]})", "duplicate field `id` at line 1 column 25"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_model_mirror_manifest(row.text);
    EXPECT_EQ(parsed.ok(), row.error == nullptr) << row.text;
    if (!parsed.ok() && row.error) {
      EXPECT_EQ(parsed.error().to_string(), row.error) << row.text;
    }
  }
  auto parsed = parse_model_mirror_manifest(R"({"models":[)" + good_entry + "]}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->models[0].archive_size_bytes, 5u);
}

TEST(ModelDownloadMirror, EntryChoiceAndArchiveRoot) {
  ModelMirrorEntry a{"model-4bit", "v1", "first", "", 1, "model-4bit"};
  ModelMirrorEntry b{"model-4bit", "v1", "second", "", 1, "model-4bit"};
  ModelMirrorEntry c{"model-4bit", "v2", "other", "", 1, "model-4bit"};
  auto chosen = selected_mirror_model_entry({c, a, b}, "model-4bit", "v1");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->archive_path, "first");
  EXPECT_FALSE(selected_mirror_model_entry({c}, "model-4bit", "v1"));

  struct Row {
    const char* root;
    bool ok;
  };
  const Row rows[] = {{"model-4bit", true}, {" model-4bit", false}, {".", false}, {"..", false},
                      {"model-4bit/x", false}, {"a\\b", false}, {"", false}, {"model-6bit", false}};
  for (const Row& row : rows) {
    ModelMirrorEntry e = a;
    e.archive_root = row.root;
    kelvo::Status status = check_archive_root(e);
    EXPECT_EQ(status.ok(), row.ok) << row.root;
    if (!status.ok()) {
      EXPECT_EQ(status.error().to_string(),
                std::string("model manifest has invalid archive root for model-4bit: ") + row.root);
    }
  }
}

TEST(ModelDownloadMirror, VerifyTable) {
  const std::string body = "archive bytes";
  std::string upper = sha_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string sha;
    uint64_t count;
    std::string error;  // empty: verifies
  };
  const Row rows[] = {
      {sha_hex(body), body.size(), ""},
      {upper + "\n", body.size(), ""},
      {sha_hex(body), body.size() + 1, "model archive size mismatch (expected 13, got 14)"},
      {std::string(64, '0'), body.size(),
       "model archive checksum mismatch (expected " + std::string(64, '0') + ", got " + sha_hex(body) + ")"},
  };
  for (const Row& row : rows) {
    ModelMirrorEntry e = entry_for(body);
    e.archive_sha256 = row.sha;
    kelvo::Sha256 h;
    h.update(body);
    kelvo::Status status = verify_archive_parts(row.count, h, e);
    EXPECT_EQ(model_test::error_text(status), row.error.empty() ? "<ok>" : row.error);
  }
}

TEST(ModelDownloadMirror, FreeSpaceRule) {
  EXPECT_EQ(needed_free_bytes(1), 6442450944ull);
  EXPECT_EQ(needed_free_bytes(3ull << 30), 9ull << 30);
  EXPECT_EQ(needed_free_bytes(UINT64_MAX), UINT64_MAX);
  auto answer = [](std::optional<uint64_t> v) { return [v](const fs::path&) { return v; }; };
  EXPECT_TRUE(ensure_free_space("/m", 6442450944ull, answer(std::nullopt)).ok());
  EXPECT_TRUE(ensure_free_space("/m", 6442450944ull, answer(6442450944ull)).ok());
  EXPECT_EQ(model_test::error_text(ensure_free_space("/m", 6442450944ull, answer(1610612736ull))),
            "insufficient disk space in /m (need ~6 GB, available ~1.50 GB)");
}

TEST(ModelDownloadMirror, ProgressLines) {
  using namespace std::chrono;
  std::string out;
  steady_clock::time_point now{};
  auto writer = [&](std::string_view text) {
    out.append(text);
    return kelvo::ok_status();
  };
  DownloadProgress progress(true, "model-6bit", writer, [&] { return now; });
  const uint64_t total = 20 << 20;
  ASSERT_TRUE(progress.report(1000, total, false).ok());          // too soon, too small
  now += milliseconds(499);
  ASSERT_TRUE(progress.report(2000, total, false).ok());          // still too soon
  now += milliseconds(1);
  ASSERT_TRUE(progress.report(3000, total, false).ok());          // 500 ms passed
  ASSERT_TRUE(progress.report(3000 + (4 << 20), total, false).ok());  // 4 MiB passed
  ASSERT_TRUE(progress.report(3000 + (4 << 20), total, true).ok());   // same count: nothing
  ASSERT_TRUE(progress.report(total, total, true).ok());          // done: always a line
  EXPECT_EQ(out,
            "{\"type\":\"download_progress\",\"model\":\"model-6bit\",\"bytes\":3000,\"total\":20971520}\n"
            "{\"type\":\"download_progress\",\"model\":\"model-6bit\",\"bytes\":4197304,\"total\":20971520}\n"
            "{\"type\":\"download_progress\",\"model\":\"model-6bit\",\"bytes\":20971520,\"total\":20971520}\n");

  for (const char* value : {"true", "yes", "0", ""}) EXPECT_FALSE(progress_enabled_from(std::string(value)));
  EXPECT_TRUE(progress_enabled_from(std::string(" 1\n")));
  EXPECT_FALSE(progress_enabled_from(std::nullopt));
}

// ---- resumable download against a fault-injecting mirror -------------------------------------

struct DownloadCase {
  const char* label;
  std::string partial_before;   // "" = no partial archive
  Route route;                  // body filled in from the archive when empty
  std::string error;            // "" = success
  std::vector<std::optional<std::string>> ranges;  // Range header of each request, in order
  std::string partial_after;    // expected partial contents after a failure
};

TEST(ModelDownloadArchive, ScenarioTable) {
  const std::string archive = std::string(3000, 'a') + std::string(3000, 'b');
  const std::string url = "https://mirror.test/base/archives/model-6bit-v1.tar.zst";
  Route ok;
  ok.body = archive;
  Route ignores_range = ok;
  ignores_range.honor_range = false;
  Route bad_range = ok;
  bad_range.content_range = "bytes 0-5999/6000";
  Route cut = ok;
  cut.cut_after = 1000;
  Route extra = ok;
  extra.extra = "trailing";
  Route corrupt = ok;
  corrupt.body[10] = 'X';
  Route missing;
  missing.status = 404;
  Route refused;
  refused.refuse_connection = true;

  const std::string prefix = archive.substr(0, 2500);
  std::string bad_prefix = prefix;
  bad_prefix[7] = 'X';
  Route unsatisfiable;
  unsatisfiable.status = 416;
  Route server_error;
  server_error.status = 500;
  const std::vector<DownloadCase> cases = {
      {"fresh download", "", ok, "", {std::nullopt}, ""},
      {"verified partial of the full size: no request", archive, ok, "", {}, ""},
      {"partial one byte too long restarts without a range", archive + "z", ok, "", {std::nullopt}, ""},
      {"resume with a range", prefix, ok, "", {"bytes=2500-"}, ""},
      {"server ignores the range: restart from zero", prefix, ignores_range, "", {"bytes=2500-"}, ""},
      {"wrong Content-Range: partial deleted, one fresh attempt", prefix, bad_range, "",
       {"bytes=2500-", std::nullopt}, ""},
      {"resumed attempt cut off: the prefix grows and the second attempt resumes from it", prefix, cut,
       "failed reading model archive response: Connection reset by peer",
       {"bytes=2500-", "bytes=3500-"}, archive.substr(0, 4500)},
      {"resume answered 416: the partial is dropped, one fresh attempt", prefix, unsatisfiable,
       "model archive download failed: HTTP 416 Range Not Satisfiable", {"bytes=2500-", std::nullopt}, "<none>"},
      {"resume answered 500: the partial is kept", prefix, server_error,
       "model archive download failed: HTTP 500 Internal Server Error", {"bytes=2500-", "bytes=2500-"}, prefix},
      {"resumed whole fails its checksum: the partial is dropped, one fresh attempt", bad_prefix, ok, "",
       {"bytes=2500-", std::nullopt}, ""},
      {"404 leaves nothing behind", "", missing, "model archive download failed: HTTP 404 Not Found",
       {std::nullopt}, "<none>"},
      {"connection refused", "", refused,
       "failed downloading model archive from " + url + ": Connection refused", {std::nullopt}, "<none>"},
      {"extra bytes are never written", "", extra,
       "model archive response is longer than the expected 6000 bytes", {std::nullopt}, archive},
      {"corrupt byte fails the checksum and stays on disk", "", corrupt,
       "model archive checksum mismatch (expected " + sha_hex(archive) + ", got " +
           sha_hex(corrupt.body) + ")",
       {std::nullopt}, corrupt.body},
  };

  for (const DownloadCase& c : cases) {
    TempDir tmp;
    fs::path m = tmp.path() / "models";
    fs::path partial = m / ".model-6bit-v1.tar.zst.part";
    fs::path verified = m / ".model-6bit.download.1-1" / "model-6bit-v1.tar.zst";
    fs::create_directories(verified.parent_path());
    if (!c.partial_before.empty()) write_file(partial, c.partial_before);
    FakeMirror mirror;
    mirror.routes[url] = c.route;
    std::string out, err;
    auto to = [](std::string* s) {
      return [s](std::string_view t) {
        s->append(t);
        return kelvo::ok_status();
      };
    };
    DownloadProgress progress(true, "model-6bit", to(&out), [] { return std::chrono::steady_clock::now(); });
    kelvo::Status status = download_archive_with_retry(mirror, "https://mirror.test/base/", entry_for(archive),
                                                       verified, partial, progress, to(&err));
    EXPECT_EQ(model_test::error_text(status), c.error.empty() ? "<ok>" : c.error) << c.label;
    EXPECT_EQ(err, "downloading model-6bit v1 from " + url + "\n") << c.label;
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : mirror.requests) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges) << c.label;

    // Invariants: never more than the archive on disk; a verified archive is the archive.
    if (fs::exists(partial)) {
      EXPECT_LE(fs::file_size(partial), archive.size()) << c.label;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(model_test::read_file(verified) == archive) << c.label;
      EXPECT_FALSE(fs::exists(partial)) << c.label;
      EXPECT_NE(out.find("\"bytes\":6000,\"total\":6000}\n"), std::string::npos) << c.label;
    } else {
      EXPECT_FALSE(fs::exists(verified)) << c.label;
      if (c.partial_after == "<none>") {
        EXPECT_FALSE(fs::exists(partial)) << c.label;
      } else {
        std::string left = model_test::read_file(partial);
        EXPECT_TRUE(left == c.partial_after)
            << c.label << ": " << left.size() << " bytes left, expected " << c.partial_after.size();
      }
    }
  }
}

TEST(ModelDownloadArchive, InterruptedDownloadResumesOnTheNextRun) {
  const std::string archive(10000, 'q');
  const std::string url = "https://m.test/a.tar.zst";
  TempDir tmp;
  fs::path partial = tmp.path() / ".model-6bit-v1.tar.zst.part";
  fs::path verified = tmp.path() / "model-6bit-v1.tar.zst";
  ModelMirrorEntry e = entry_for(archive);
  e.archive_path = "a.tar.zst";
  FakeMirror mirror;
  Route cut;
  cut.body = archive;
  cut.cut_after = 4096;
  mirror.routes[url] = cut;
  auto sink = [](std::string_view) { return kelvo::ok_status(); };
  DownloadProgress progress(false, "model-6bit", sink, [] { return std::chrono::steady_clock::now(); });
  EXPECT_FALSE(download_archive_with_retry(mirror, "https://m.test", e, verified, partial, progress, sink).ok());
  EXPECT_EQ(fs::file_size(partial), 4096u);

  mirror.routes[url].cut_after.reset();
  mirror.requests.clear();
  ASSERT_TRUE(download_archive_with_retry(mirror, "https://m.test", e, verified, partial, progress, sink).ok());
  ASSERT_EQ(mirror.requests.size(), 1u);
  EXPECT_EQ(mirror.requests[0].range, "bytes=4096-");
  EXPECT_EQ(model_test::read_file(verified), archive);
}

TEST(ModelDownloadArchive, ManifestFetchErrors) {
  FakeMirror mirror;
  Route big;
  big.body = std::string(kMaxManifestBytes + 1, ' ');
  mirror.routes["https://m.test/big/manifest.json"] = big;
  Route bad;
  bad.body = "{\"models\": 3}";
  mirror.routes["https://m.test/bad/manifest.json"] = bad;
  Route refused;
  refused.refuse_connection = true;
  mirror.routes["https://u:p@m.test/down/manifest.json"] = refused;

  EXPECT_EQ(fetch_model_manifest(mirror, "https://m.test/none").error().to_string(),
            "model manifest fetch failed: HTTP 404 Not Found");
  EXPECT_EQ(fetch_model_manifest(mirror, "https://m.test/bad").error().to_string(),
            "failed parsing model manifest from https://m.test/bad/manifest.json: invalid type: "
            "integer `3`, expected a sequence");
  EXPECT_EQ(fetch_model_manifest(mirror, "https://m.test/big").error().message(),
            "failed parsing model manifest from https://m.test/big/manifest.json");
  EXPECT_EQ(fetch_model_manifest(mirror, "https://u:p@m.test/down").error().to_string(),
            "failed fetching model manifest from https://m.test/down/manifest.json: Connection refused");
}

}  // namespace

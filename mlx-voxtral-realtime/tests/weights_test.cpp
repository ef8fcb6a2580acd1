// Weight files: header summaries, the tensor-name layout, and the aligned copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo/info.h"
#include "kelvo/json.h"
#include "kelvo_mlx/safetensors.h"
#include "kelvo_mlx/safetensors_mmap.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using draft_test::TempDir;
using kelvo_testsupport::TensorData;

// Encodes n as eight bytes, lowest first, the header length that opens a safetensors file. For
// example 15 becomes 0F followed by seven zero bytes, and 1 << 40 puts a single 01 in the sixth
// byte.
std::string le64(uint64_t n) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return b;
}

// A one-dimensional tensor of n single bytes. The declared shape and the payload length come from
// the same n, so they cannot disagree.
TensorData u8(const std::string& name, size_t n) { return {name, "U8", {static_cast<int64_t>(n)}, std::string(n, 'a')}; }
// Four payload bytes per element, to match the F32 type. The values do not matter to these tests,
// only sizes, types and offsets.
TensorData f32(const std::string& name, size_t n) {
  return {name, "F32", {static_cast<int64_t>(n)}, std::string(4 * n, '\x01')};
}

TEST(DraftWeightFormat, LayoutTable) {
  struct Case {
    std::vector<std::string> names;
    std::optional<DraftWeightFormat> expected;
  };
  // The rows fix the boundaries of the rule. Adding an "adapter." name to a top-level
  // tok_embeddings makes the answer nullopt, so mixed layouts are not guessed. Neither norm.weight
  // nor a tensor of layer 1 is enough alone to identify a layout.
  const std::vector<Case> cases = {
      {{"tok_embeddings.weight", "layers.0.attention.wq.weight"}, DraftWeightFormat::OriginalMistral},
      {{"whisper_encoder.x"}, DraftWeightFormat::OriginalMistral},
      {{"decoder.tok_embeddings.weight"}, DraftWeightFormat::ConvertedTessil},
      {{"encoder.conv"}, DraftWeightFormat::ConvertedTessil},  // twelve bytes, a marker
      {{"adapter"}, std::nullopt},                             // shorter than "adapter."
      {{"tok_embeddings.weight", "adapter.w_in.weight"}, std::nullopt},
      {{"norm.weight"}, std::nullopt},
      {{}, std::nullopt},
      {{"layers.1.attention.wq.weight"}, std::nullopt},
      {{"language_model.model.norm"}, DraftWeightFormat::ConvertedTessil},
  };
  for (const Case& c : cases) {
    // The empty list is one of the cases, so the label may only read names[0] after checking that
    // there is one.
    EXPECT_EQ(infer_weight_format_from_keys(c.names), c.expected) << (c.names.empty() ? "" : c.names[0]);
  }
  EXPECT_EQ(weight_format_text(std::optional<DraftWeightFormat>()), "unknown");
  EXPECT_EQ(weight_format_text(DraftWeightFormat::ConvertedTessil), "converted_tessil");
}

TEST(DraftHeaderSummary, SampleCountAndLayout) {
  TempDir dir;
  std::vector<TensorData> tensors;
  // The names are handed over from w19 down to w0, so the ascending sample checked below cannot
  // simply be the order they were given in.
  for (int i = 19; i >= 0; --i) tensors.push_back(u8("decoder.layers.0.attention.w" + std::to_string(i), 1));
  ASSERT_TRUE(kelvo_testsupport::write_safetensors(dir / "w.safetensors", tensors, {false, {{"format", "pt"}}}).ok());
  auto s = read_safetensors_header_summary(dir / "w.safetensors");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->tensor_count, 20u);
  // The sample stops at 8 names although the file holds 20; tensor_count still reports all of
  // them.
  ASSERT_EQ(s->sample_tensor_names.size(), 8u);
  EXPECT_EQ(s->sample_tensor_names[0], "decoder.layers.0.attention.w0");
  EXPECT_EQ(s->sample_tensor_names[1], "decoder.layers.0.attention.w1");
  // The order is by bytes, not by number: "w10" comes before "w2" because '1' sorts below '2'.
  EXPECT_EQ(s->sample_tensor_names[2], "decoder.layers.0.attention.w10");
  EXPECT_EQ(s->weight_format, DraftWeightFormat::ConvertedTessil);

  // A sharded index: the keys of weight_map; a missing weight_map is empty.
  dir.write("model.safetensors.index.json", R"({"metadata":{},"weight_map":{"tok_embeddings.weight":"a","layers.0.attention.wq.weight":"b"}})");
  // No files named "a" or "b" exist in this directory, so the summary has to come from the index
  // alone, without opening the shards.
  auto idx = read_safetensors_header_summary(dir / "model.safetensors.index.json");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->tensor_count, 2u);
  EXPECT_EQ(idx->weight_format, DraftWeightFormat::OriginalMistral);
  dir.write("model.safetensors.index.json", R"({"metadata":{}})");
  // An index without a weight_map still parses. It yields zero tensors and no layout rather than
  // an error.
  auto empty = read_safetensors_header_summary(dir / "model.safetensors.index.json");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->tensor_count, 0u);
  EXPECT_EQ(empty->weight_format, std::nullopt);
}

TEST(DraftHeaderSummary, ReaderFailureTable) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;  // after "{path}: "
  };
  // The lengths are chosen to reach one particular failure each. "abc" is shorter than the 8-byte
  // prefix. A length of 3 before "{}" is one byte more than the file has. The duplicate-key text
  // is 13 characters plus two spaces, exactly the 15 declared, so reading succeeds and the parser
  // is what fails.
  const std::vector<Case> cases = {
      {"short file", "abc", "failed reading safetensors header length {}: failed to fill whole buffer"},
      {"length past the file", le64(1ull << 40) + "{}", "failed reading safetensors header {}: failed to fill whole buffer"},
      {"length past the file by one", le64(3) + "{}", "failed reading safetensors header {}: failed to fill whole buffer"},
      {"duplicate key", le64(15) + R"({"a":1,"a":2}  )", "failed parsing safetensors header {}: duplicate field `a`"},
      {"not an object", le64(2) + "[]", "failed parsing safetensors header {}: invalid type: sequence, expected a map"},
      {"not json", le64(2) + "{x", "failed parsing safetensors header {}: "},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.write("w.safetensors", c.bytes);
    auto r = read_safetensors_header_summary(p);
    ASSERT_FALSE(r.ok()) << c.label;
    std::string expected = c.message;
    // Puts the real path in place of the first "{}", since the temporary directory differs from
    // run to run.
    expected.replace(expected.find("{}"), 2, p.string());
    // rfind with position 0 tests for a prefix. Whatever the parser appends after the expected
    // text, such as a position, is left open; the "not json" row depends on this.
    EXPECT_EQ(r.error().to_string().rfind(expected, 0), 0u) << c.label << ": " << r.error().to_string();
  }
  auto missing = read_safetensors_header_summary(dir / "none.safetensors");
  EXPECT_EQ(missing.error().to_string(), "failed opening safetensors file " + (dir / "none.safetensors").string() +
                                             ": No such file or directory (os error 2)");
  // The shard name is a number instead of a string, so the file is valid JSON but not a valid
  // index.
  dir.write("model.safetensors.index.json", R"({"weight_map":{"a":1}})");
  EXPECT_NE(read_safetensors_header_summary(dir / "model.safetensors.index.json").error().to_string().find(
                "failed parsing sharded safetensors index"),
            std::string::npos);
}

TEST(DraftAlignedCopy, SidecarPathsAndPayloadComparison) {
  // A trailing ".safetensors" is replaced by ".aligned.safetensors"; any other name keeps its full
  // text and gets the suffix appended, as weights.bin shows.
  EXPECT_EQ(*mmap_aligned_safetensors_sidecar_path("/m/consolidated.safetensors"), "/m/consolidated.aligned.safetensors");
  EXPECT_EQ(*mmap_aligned_safetensors_sidecar_path("/m/weights.bin"), "/m/weights.bin.aligned.safetensors");
  // Here the name is nothing but the suffix, which leaves an empty stem. std::filesystem would
  // treat such a leading-dot name as having no extension at all.
  EXPECT_EQ(*mmap_aligned_safetensors_sidecar_path(".safetensors"), ".aligned.safetensors");
  EXPECT_EQ(*mmap_aligned_safetensors_sidecar_path("a.safetensors"), "a.aligned.safetensors");
  EXPECT_EQ(*mmap_aligned_safetensors_sidecar_path("safetensors"), "safetensors.aligned.safetensors");
  // ".." names no file, so there is nothing to derive a sidecar name from. The byte 0xFF in the
  // next check can never occur in UTF-8, and such a name is refused too.
  EXPECT_EQ(mmap_aligned_safetensors_sidecar_path("/m/..").error().to_string(),
            "invalid safetensors path for mmap alignment: /m/..");
  EXPECT_FALSE(mmap_aligned_safetensors_sidecar_path("/m/\xff.safetensors").ok());
}

// A source whose rewritten header is exactly `header_len` bytes long: one F32 tensor plus a
// filler tensor name sized to reach the length. Misaligned on purpose (data at an odd offset).
class DraftAlignedCopyFixture : public ::testing::Test {
 protected:
  fs::path write_source(const std::vector<TensorData>& tensors, bool misaligned = true) {
    // The name is fixed, so a second call replaces the earlier source and the sidecar is
    // consolidated.aligned.safetensors in every test that uses this helper.
    const fs::path p = dir_ / "consolidated.safetensors";
    EXPECT_TRUE(kelvo_testsupport::write_safetensors(p, tensors, {misaligned, {}}).ok());
    return p;
  }
  static uint64_t header_len(const fs::path& p) {
    auto c = kelvo_mlx::SafetensorsCatalog::load(p);
    return c.ok() ? c->header_len : 0;
  }
  // GoogleTest builds a new fixture object for each test, so each starts with an empty directory
  // of its own.
  TempDir dir_;
};

TEST_F(DraftAlignedCopyFixture, DraftAlignedCopyOfTheTinyModelMapsAndStaysFresh) {
  kelvo_testsupport::TinyDraftModelOptions options;
  options.misaligned = true;
  auto model = kelvo_testsupport::write_tiny_draft_model(dir_.path(), options);
  ASSERT_TRUE(model.ok());
  const fs::path src = model->weights_path;
  // Establishes that a copy is needed at all: mapping the misaligned source directly must fail.
  EXPECT_EQ(kelvo_mlx::MmapSafetensors::load(src).error().context, "MmapSafetensors::load unaligned tensor");
  // Having no copy yet is an ordinary answer, a successful result holding nullopt, and not an
  // error.
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);

  auto made = ensure_mmap_aligned_safetensors_path(src);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(*made, dir_ / "consolidated.aligned.safetensors");
  auto copy = kelvo_mlx::SafetensorsCatalog::load(*made);
  ASSERT_TRUE(copy.ok());
  // The tensor data starts on a 4096-byte boundary of the file, which satisfies the alignment of
  // every element type.
  EXPECT_EQ(copy->data_start % 4096, 0u);
  auto source_catalog = kelvo_mlx::SafetensorsCatalog::load(src);
  // The copy's header has other metadata and padding, so the files differ as bytes. What must
  // agree is the tensors they describe.
  EXPECT_TRUE(safetensors_catalogs_have_same_payload(*source_catalog, *copy));
  auto mapped = kelvo_mlx::MmapSafetensors::load(*made);
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->q4_affine_matrix("decoder.tok_embeddings", 32, 4).ok());
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), *made);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // A new modification time makes the copy stale; ensure writes a new one.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  // UTIME_OMIT leaves the access time alone and only the modification time is set. Size and
  // contents stay the same, so the time is the only thing that can make the copy stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);
  auto remade = ensure_mmap_aligned_safetensors_path(src);
  ASSERT_TRUE(remade.ok());
  // The rewritten sidecar must carry the new identity; otherwise the next lookup would reject it
  // again and copy the file on every start.
  EXPECT_TRUE(*mmap_aligned_sidecar_matches_source_identity(*remade, *mmap_aligned_source_identity(src)));
  auto id = mmap_aligned_source_identity(src);
  // 1700000000 seconds times 10^9 plus 123456789 nanoseconds. Exact equality needs a file system
  // that keeps nanosecond timestamps.
  EXPECT_EQ(static_cast<uint64_t>(id->modified_unix_nanos), 1700000000123456789ull);
}

TEST_F(DraftAlignedCopyFixture, DraftAlignedCopyIsRefusedWhenBroken) {
  const fs::path src = write_source({f32("a", 4), f32("b", 2)});
  ASSERT_TRUE(ensure_mmap_aligned_safetensors_path(src).ok());
  const fs::path sidecar = dir_ / "consolidated.aligned.safetensors";
  // A copy that lost a tensor, or changed a shape, counts as absent.
  const auto identity = *mmap_aligned_source_identity(src);
  // Writes a sidecar by hand with the correct source size and time in its metadata. The identity
  // check therefore passes, and only the tensor list can decide whether the copy is accepted.
  auto with_tensors = [&](const std::vector<TensorData>& tensors) {
    kelvo_testsupport::SafetensorsWriteOptions o;
    o.metadata["kelvo_mmap_aligned_source_file_bytes"] = std::to_string(identity.file_bytes);
    o.metadata["kelvo_mmap_aligned_source_modified_unix_nanos"] =
        std::to_string(static_cast<uint64_t>(identity.modified_unix_nanos));
    ASSERT_TRUE(kelvo_testsupport::write_safetensors(sidecar, tensors, o).ok());
  };
  // The control case: a complete handmade copy is accepted, so the refusals that follow come from
  // the changed tensors and not from a mistake in the helper.
  with_tensors({f32("a", 4), f32("b", 2)});
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), sidecar) << "the test's own copy is valid";
  with_tensors({f32("a", 4)});
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);
  // Name, shape and all eight payload bytes equal the source's "b"; only the type differs, I32
  // against F32.
  with_tensors({f32("a", 4), TensorData{"b", "I32", {2}, std::string(8, '\x01')}});
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);
  // Seven bytes cannot even hold the header length. The lookup reports an unreadable sidecar as
  // absent instead of failing.
  dir_.write("consolidated.aligned.safetensors", "garbage");
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);
  // ensure replaces the broken copy.
  EXPECT_EQ(*ensure_mmap_aligned_safetensors_path(src), sidecar);
}

TEST_F(DraftAlignedCopyFixture, DraftAlignedCopyHeaderPaddingAndMetadata) {
  // Grow a name until the rewritten header is 4088 and 4089 bytes long.
  for (size_t target : {size_t{4088}, size_t{4089}}) {
    std::string name = "x";
    // Bounds the search, so a length that is never hit exactly fails the test instead of looping
    // forever.
    int attempts = 0;
    fs::path src;
    for (;;) {
      src = write_source({f32(name, 1), u8("y", 1)});
      // The rewritten length L' is the copy's header without its trailing padding.
      auto r = ensure_mmap_aligned_safetensors_path(src);
      ASSERT_TRUE(r.ok());
      std::string bytes(8, '\0');
      int fd = ::open(r->c_str(), O_RDONLY);
      ASSERT_EQ(::pread(fd, bytes.data(), 8, 0), 8);
      uint64_t p = 0;
      // The inverse of le64: starts at the highest byte and shifts left by eight for each one
      // below it.
      for (int i = 7; i >= 0; --i) p = (p << 8) | static_cast<unsigned char>(bytes[i]);
      std::string header(p, '\0');
      // Offset 8 skips the length prefix, so the buffer holds only the JSON and its padding.
      ASSERT_EQ(::pread(fd, header.data(), p, 8), static_cast<ssize_t>(p));
      ::close(fd);
      // The copy is deleted once read, so the next round measures a newly written one.
      fs::remove(*r);
      // The JSON text ends in a brace, so the last character that is not a space marks its end,
      // and its index plus one is the unpadded length.
      const size_t l = header.find_last_not_of(' ') + 1;
      if (l == target) {
        // The 8-byte prefix counts towards the alignment. 8 + 4088 is exactly 4096, so no padding
        // is added; 8 + 4089 is 4097, which rounds up to 8192 and leaves a padded header of 8192 -
        // 8 = 8184 bytes.
        EXPECT_EQ(p, target == 4088 ? 4088u : 8184u);
        // The header ends with the metadata holding exactly the two identity keys.
        auto json = kelvo::read_json_strict(header.substr(0, l));
        ASSERT_TRUE(json.ok());
        const auto& meta = (*json)["__metadata__"];
        EXPECT_EQ(meta.size(), 2u);
        // This depends on the parsed object keeping the order of the file. Sorted by bytes,
        // "__metadata__" would come before the lower-case tensor names.
        EXPECT_EQ((--json->end()).key(), "__metadata__");
        break;
      }
      // The source's size is part of the header (its digits), so approach the length stepwise.
      ASSERT_LT(++attempts, 50);
      if (l < target) {
        // Each added letter lengthens the header by one byte, as 'n' needs no escape: at 4080 for
        // a target of 4088, eight are appended. If the source's size gains a digit as a result,
        // the next round overshoots and the other branch trims the excess.
        name.append(target - l, 'n');
      } else {
        name.resize(name.size() - (l - target));
      }
    }
  }
}

TEST_F(DraftAlignedCopyFixture, DraftAlignedCopyFailuresLeaveNothingBehind) {
  const fs::path src = write_source({f32("a", 4)});
  const fs::path sidecar = dir_ / "consolidated.aligned.safetensors";
  auto catalog = kelvo_mlx::SafetensorsCatalog::load(src);
  const auto identity = *mmap_aligned_source_identity(src);
  // The header of this small source fits in the first page, so the copy is 4096 bytes plus the
  // source's data. Four floats are 16 bytes, which makes 4112.
  const uint64_t copy_size = 4096 + catalog->file_len - catalog->data_start;
  const uint64_t needed = copy_size + kAlignedCopyHeadroomBytes;

  auto no_temp_files = [&] {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
    }
    return true;
  };
  // Exactly enough space passes; one byte less fails naming all three figures.
  auto fits = write_aligned_safetensors_header_copy(src, sidecar, *catalog, identity,
                                                    [&](const fs::path&) { return kelvo::Result<uint64_t>(needed); });
  EXPECT_TRUE(fits.ok());
  // The successful copy has to go, or the later check that no sidecar exists would find this one.
  fs::remove(sidecar);
  auto short_by_one = write_aligned_safetensors_header_copy(
      src, sidecar, *catalog, identity, [&](const fs::path&) { return kelvo::Result<uint64_t>(needed - 1); });
  ASSERT_FALSE(short_by_one.ok());
  char expected[512];
  // The figures are rounded to one decimal, so a single missing byte does not show: both totals
  // print as 64.0 MB. It is the refusal itself that proves the exact limit.
  std::snprintf(expected, sizeof expected,
                "insufficient free space for mmap-aligned safetensors sidecar %s: need at least %.1f MB "
                "including 64.0 MB headroom, available %.1f MB",
                sidecar.c_str(), needed / 1048576.0, (needed - 1) / 1048576.0);
  EXPECT_EQ(short_by_one.error().to_string(), expected);
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_TRUE(no_temp_files());

  // Metadata that is not an object.
  const fs::path bad = dir_.write("bad.safetensors", le64(40) + R"({"__metadata__":"x"}                    )");
  // The catalog accepts metadata that is a plain string, so the refusal has to come from the
  // copying step, which needs an object to add its own keys to.
  auto bad_catalog = kelvo_mlx::SafetensorsCatalog::load(bad);
  ASSERT_TRUE(bad_catalog.ok());
  auto r = write_aligned_safetensors_header_copy(bad, dir_ / "bad.aligned.safetensors", *bad_catalog, identity);
  EXPECT_EQ(r.error().to_string(), "safetensors __metadata__ must be an object for mmap alignment: " + bad.string());
  // A header that changed since the catalog was taken.
  kelvo_mlx::SafetensorsCatalog stale = *catalog;
  // The file on disk is unchanged; the catalog is altered instead, which produces the same
  // mismatch between the two.
  stale.header_len += 8;
  EXPECT_EQ(write_aligned_safetensors_header_copy(src, sidecar, stale, identity).error().to_string(),
            "safetensors header length changed while preparing mmap alignment copy: " + src.string());
  // The rename fails (the destination is a non-empty directory): the temporary file goes.
  fs::create_directories(sidecar / "occupied");
  // The earlier steps succeed and only the final rename is blocked, because a file cannot replace
  // a directory. This is the case in which a finished temporary file has to be cleaned up.
  auto blocked = write_aligned_safetensors_header_copy(src, sidecar, *catalog, identity);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string().rfind("failed installing mmap-aligned safetensors copy ", 0), 0u);
  EXPECT_TRUE(no_temp_files());
  EXPECT_TRUE(fs::is_directory(sidecar / "occupied"));
}

TEST_F(DraftAlignedCopyFixture, DraftAlignedSourcesNeedNoCopy) {
  const fs::path src = write_source({f32("a", 4), u8("b", 3)}, /*misaligned=*/false);
  // For an aligned source the lookup returns the source path itself, so callers can map whatever
  // path they get.
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), src);
  // No copy and no free-space check for an aligned source.
  auto r = ensure_mmap_aligned_safetensors_path(src, [](const fs::path&) -> kelvo::Result<uint64_t> {
    // The callback exists only to fail the test when called; the value returned after it just
    // satisfies the signature.
    ADD_FAILURE() << "free space checked";
    return uint64_t{0};
  });
  EXPECT_EQ(*r, src);
  EXPECT_FALSE(fs::exists(dir_ / "consolidated.aligned.safetensors"));
  const fs::path index = dir_.write("model.safetensors.index.json", R"({"weight_map":{}})");
  // An index is treated differently by each function: the lookup and the preparation answer
  // nullopt, while ensure, which must deliver a path, returns an error.
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(index), std::nullopt);
  EXPECT_EQ(*prepare_mmap_weights_artifact(index), std::nullopt);
  EXPECT_EQ(ensure_mmap_aligned_safetensors_path(index).error().to_string(),
            "darsk mmap weights require a single safetensors shard, got index " + index.string());
}

// Collects the information events emitted while it lives.
class InfoCapture {
 public:
  InfoCapture() {
    // The hook holds a pointer to this object, so the object must stay where it is until the
    // destructor puts the previous hook back.
    previous_ = kelvo::set_info_hook([this](const kelvo::InfoEvent& e) { events_.push_back(e); });
  }
  ~InfoCapture() { kelvo::set_info_hook(std::move(previous_)); }
  // The events so far, each as its message followed by its fields "key=value"; then forgets them.
  std::vector<std::vector<std::string>> take() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : events_) {
      std::vector<std::string> line{e.message};
      for (const auto& [k, v] : e.fields) line.push_back(k + "=" + v);
      out.push_back(std::move(line));
    }
    // Forgetting the events makes each expectation cover only what happened since the last call.
    events_.clear();
    return out;
  }

 private:
  std::vector<kelvo::InfoEvent> events_;
  kelvo::InfoHook previous_;
};

using Lines = std::vector<std::vector<std::string>>;

TEST_F(DraftAlignedCopyFixture, DraftAlignedCopyReportsEachFileItChooses) {
  InfoCapture info;
  const fs::path src = write_source({f32("a", 4), u8("b", 3)});
  const fs::path sidecar = dir_ / "consolidated.aligned.safetensors";
  const std::string s = "source=" + src.string();
  const std::string c = "sidecar=" + sidecar.string();

  // Finding without writing says nothing.
  EXPECT_EQ(*existing_mmap_aligned_safetensors_path(src), std::nullopt);
  EXPECT_EQ(info.take(), Lines{});

  // No valid copy: the copy is announced with its size, then installed.
  ASSERT_EQ(*ensure_mmap_aligned_safetensors_path(src), sidecar);
  // The expected size is taken from the installed file, so the figure announced before the copy
  // was written has to match the final size exactly, in the same number format.
  const std::string mb = kelvo::format_json_f64(static_cast<double>(fs::file_size(sidecar)) / 1048576.0);
  EXPECT_EQ(info.take(),
            (Lines{{"darsk mmap weights creating aligned safetensors sidecar", s, c, "sidecar_mb=" + mb},
                   {"darsk mmap weights installed aligned safetensors sidecar", s, c}}));

  // A valid copy is reused; an aligned source is used as it is.
  ASSERT_EQ(*ensure_mmap_aligned_safetensors_path(src), sidecar);
  EXPECT_EQ(info.take(), (Lines{{"darsk mmap weights reusing aligned safetensors sidecar", s, c}}));
  const fs::path aligned = dir_ / "aligned.safetensors";
  ASSERT_TRUE(kelvo_testsupport::write_safetensors(aligned, {f32("a", 4)}).ok());
  ASSERT_EQ(*ensure_mmap_aligned_safetensors_path(aligned), aligned);
  EXPECT_EQ(
      info.take(),
      (Lines{{"darsk mmap weights using dtype-aligned safetensors source", "path=" + aligned.string()}}));

  // A copy refused for space is never announced; one whose install fails is announced only.
  fs::remove(sidecar);
  // The valid sidecar was removed just before; with it in place ensure would reuse it and never
  // ask for free space. Reporting 0 bytes then refuses any copy.
  auto full =
      ensure_mmap_aligned_safetensors_path(src, [](const fs::path&) { return kelvo::Result<uint64_t>(0); });
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(info.take(), Lines{});
  fs::create_directories(sidecar / "occupied");
  ASSERT_FALSE(ensure_mmap_aligned_safetensors_path(src).ok());
  const Lines blocked = info.take();
  // One event and no second: the blocked rename must not be reported as an installed sidecar.
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0][0], "darsk mmap weights creating aligned safetensors sidecar");
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend

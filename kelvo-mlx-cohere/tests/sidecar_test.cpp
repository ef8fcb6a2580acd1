/*
 * Checks how a weights file is paired with a copy whose data section starts at a multiple of 4096.
 * The fixture writes a small model.safetensors into a temporary directory, ensure() asks for a
 * usable file, and the tests compare the returned path, the generated flag and the bytes on disk.
 * A source that is already aligned is returned itself; otherwise an existing copy is validated
 * against the source and rewritten when it does not match. Error texts are compared in full, so
 * their wording is part of what is fixed here. One test also depends on the process-wide counter
 * TEMP_SEQUENCE and on process ids.
 */
#include "kelvo_mlx_cohere/sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "kelvo/json.h"
#include "kelvo_testsupport/safetensors_writer.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sidecar = kelvo_mlx_cohere::sidecar;
using kelvo::Json;
using kelvo_testsupport::TensorData;
using refined_test::read_all;

// Deterministic filler: byte i is (i * 131 + seed * 17) mod 256, so seed 1 gives 17, 148, 23 and
// so on. As 131 is odd, the values repeat only after 256 bytes, and a shifted or swapped tensor
// shows up in a byte comparison.
std::string pattern(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 17) & 0xFF);
  return out;
}

// Reads the eight bytes in host order, which matches the little-endian length field of safetensors
// on a little-endian machine. The caller must pass a string with at least at + 8 bytes. memcpy
// avoids an unaligned load.
uint64_t u64_at(const std::string& bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// Sets access and modification time alike. The ASSERT returns from this helper alone, so the
// calling test goes on after a failure, though it is marked failed.
void set_mtime(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Names come in directory order, which is unspecified; a test that compares more than emptiness
// has to sort them.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Each test gets its own directory and calls a write function before ensure(), because source()
// and copy() are mere paths and create nothing.
class RefinedSidecar : public ::testing::Test {
 protected:
  // Writes model.safetensors with three tensors; `header_length` fixes the header's length.
  fs::path write_source(std::optional<uint64_t> header_length = std::nullopt,
                        std::map<std::string, std::string> metadata = {}) {
    // The data takes 16 + 6 + 16 = 38 bytes. Tests below rely on b being the last tensor of the
    // copy's data section, after a and c, although it is listed second here.
    const std::vector<TensorData> tensors = {{"a", "F32", {4}, pattern(16, 1)},
                                             {"b", "F16", {3}, pattern(6, 2)},
                                             {"c", "U32", {2, 2}, pattern(16, 3)}};
    kelvo_testsupport::SafetensorsWriteOptions o;
    o.header_length = header_length;
    o.metadata = std::move(metadata);
    EXPECT_TRUE(kelvo_testsupport::write_safetensors(source(), tensors, o).ok());
    // A fixed time makes the identity text in the copy predictable: 1700000000 seconds and
    // 123456789 nanoseconds become 1700000000123456789.
    set_mtime(source(), 1700000000, 123456789);
    return source();
  }
  // One small tensor, so that a header of 100 bytes holds it.
  fs::path write_small_source(uint64_t header_length) {
    // The modification time is left as the file system sets it, so a test that needs it must read
    // it with stat.
    kelvo_testsupport::SafetensorsWriteOptions o;
    o.header_length = header_length;
    EXPECT_TRUE(kelvo_testsupport::write_safetensors(source(), {{"w", "F32", {3}, pattern(12, 4)}}, o).ok());
    return source();
  }
  fs::path source() const { return dir_ / "model.safetensors"; }
  fs::path copy() const { return dir_ / "model.aligned.safetensors"; }

  // The data section of a file.
  std::string data_of(const fs::path& path) {
    // Skips the 8-byte length field and the header it counts. Comparing this part leaves out the
    // header, whose length differs between source and copy.
    const std::string bytes = read_all(path);
    return bytes.substr(8 + u64_at(bytes, 0));
  }
  Json header_of(const fs::path& path) {
    // On failure the test is marked failed and a null value is returned, so the caller does not
    // read the missing result.
    auto header = sidecar::read_header(path);
    EXPECT_TRUE(header.ok()) << header.error().to_string();
    return header.ok() ? header->value : Json();
  }
  sidecar::AlignedWeights ensure() {
    // Uses the default free-space query, so these calls depend on the real disk; tests about space
    // call ensure_aligned with their own query. A failure yields a default AlignedWeights.
    auto r = sidecar::ensure_aligned(source());
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : sidecar::AlignedWeights{};
  }

  refined_test::TempDir dir_;
};

// A header of 4088 bytes puts the data at 8 + 4088 = 4096, so no copy is needed. The file at the
// copy path is not valid safetensors, which proves that it is neither used, replaced nor deleted
// in this case.
TEST_F(RefinedSidecar, AlignedSourceIsUsedAsItIs) {
  write_source(4088);
  ASSERT_EQ(*sidecar::data_start(source()), 4096u);
  dir_.write("model.aligned.safetensors", "a stale copy is ignored");
  const auto r = ensure();
  EXPECT_EQ(r.path, source());
  EXPECT_EQ(r.file_bytes, fs::file_size(source()));
  EXPECT_FALSE(r.generated);
  EXPECT_EQ(read_all(copy()), "a stale copy is ignored");
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

// With a 100-byte header the source's data starts at 108, which is not a multiple of 4096, so a
// copy has to be written.
TEST_F(RefinedSidecar, CopyLayout) {
  write_small_source(100);
  const auto r = ensure();
  EXPECT_EQ(r.path, copy());
  EXPECT_TRUE(r.generated);
  const std::string bytes = read_all(copy());
  EXPECT_EQ(r.file_bytes, bytes.size());
  const uint64_t h = u64_at(bytes, 0);
  // The length field counts the padding too, hence the 8 is added before the remainder is taken.
  EXPECT_EQ((8 + h) % 4096, 0u);
  const std::string header = bytes.substr(8, h);
  // The padding consists of spaces after the closing brace, which JSON parsers accept as trailing
  // whitespace. The first space of the header must be the first padding byte, as no key or value
  // here contains one.
  const size_t json_end = header.rfind('}') + 1;
  EXPECT_EQ(header.substr(json_end), std::string(h - json_end, ' '));
  EXPECT_EQ(header.find(' '), json_end) << "the JSON text is compact";
  EXPECT_EQ(data_of(copy()), data_of(source()));

  const Json value = Json::parse(header.substr(0, json_end));
  // The two entries are the tensor and the metadata. The source has no metadata of its own, so the
  // new object is appended behind the tensor.
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "w");
  // Three F32 values take 12 bytes. Offsets count from the start of the data section, so a longer
  // header leaves them unchanged.
  EXPECT_EQ(value["w"]["data_offsets"], Json::array({0, 12}));
  EXPECT_EQ((--value.end()).key(), "__metadata__");
  struct stat st {};
  ASSERT_EQ(::stat(source().c_str(), &st), 0);
  // The first two entries identify the source by size and modification time; the rest describe the
  // quantization. Numbers are stored as strings, since safetensors metadata maps strings to
  // strings.
  const Json expected_meta = {
      {"kelvo_mmap_aligned_source_file_bytes", std::to_string(fs::file_size(source()))},
      {"kelvo_mmap_aligned_source_modified_unix_nanos",
       std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec)},
      {"kelvo_quantization_mode", "affine"},
      {"kelvo_quantization_bits", "6"},
      {"kelvo_quantization_group_size", "64"},
      {"kelvo_quantization_weight_dtype", "U32"},
      {"kelvo_quantization_scale_dtype", "F16"},
      {"kelvo_quantization_bias_dtype", "F16"},
      {"kelvo_quantization_packing", "mlx_u32_lsb_row_major"}};
  EXPECT_EQ(value["__metadata__"], expected_meta);

  // The second call finds the copy valid and returns it with generated false, leaving its bytes as
  // they were.
  const auto again = ensure();
  EXPECT_EQ(again.path, copy());
  EXPECT_FALSE(again.generated);
  EXPECT_EQ(read_all(copy()), bytes);
}

// Metadata that the source already has keeps its position at the front, but its content is
// replaced rather than merged: format and other disappear, and the 9 entries are two for identity
// and seven for quantization.
TEST_F(RefinedSidecar, MetadataReplacedInPlace) {
  write_source(std::nullopt, {{"format", "mlx"}, {"other", "x"}});
  ASSERT_EQ(header_of(source()).begin().key(), "__metadata__");
  ensure();
  const Json header = header_of(copy());
  ASSERT_EQ(header.begin().key(), "__metadata__");
  EXPECT_EQ(header["__metadata__"].size(), 9u);
  EXPECT_FALSE(header["__metadata__"].contains("format"));
  EXPECT_EQ(header["__metadata__"]["kelvo_mmap_aligned_source_modified_unix_nanos"], "1700000000123456789");
  std::vector<std::string> keys;
  for (auto it = header.begin(); it != header.end(); ++it) keys.push_back(it.key());
  // The tensor keys follow in the order a, c, b, which puts the two tensors of 4-byte elements
  // before the one of 2-byte elements.
  EXPECT_EQ(keys, (std::vector<std::string>{"__metadata__", "a", "c", "b"}));
}

// Only the modification time changes here, not the size or the data, and that alone makes the copy
// stale. After the rewrite the new time is recorded, so the next call reuses the copy.
TEST_F(RefinedSidecar, SourceChangeRewritesTheCopy) {
  write_source();
  EXPECT_TRUE(ensure().generated);
  EXPECT_FALSE(ensure().generated);
  set_mtime(source(), 1700000001, 5);
  EXPECT_TRUE(ensure().generated);
  EXPECT_EQ(header_of(copy())["__metadata__"]["kelvo_mmap_aligned_source_modified_unix_nanos"],
            "1700000001000000005");
  EXPECT_FALSE(ensure().generated);
}

// One way to spoil a valid copy. The name becomes part of the test name, so it may hold only
// letters, digits and underscores.
struct Damage {
  const char* name;
  std::function<void(const fs::path& copy)> apply;
  const char* error;  // what validate_sidecar reports
};

// Joins the fixture's files and helpers with a Damage parameter; each row runs in a fresh
// directory.
class RefinedSidecarDamage : public RefinedSidecar, public ::testing::WithParamInterface<Damage> {};

// Every damaged copy fails validation with its message and the next use writes it again.
TEST_P(RefinedSidecarDamage, IsReportedAndRewritten) {
  write_source();
  ensure();
  // The source is untouched between the two writes, so the rewritten copy must equal this one byte
  // for byte.
  const std::string good = read_all(copy());
  GetParam().apply(copy());
  // Validation is called directly first, because ensure() replaces a bad copy without telling why.
  auto st = sidecar::validate_sidecar(source(), copy());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), GetParam().error);
  const auto r = ensure();
  EXPECT_TRUE(r.generated);
  EXPECT_EQ(read_all(copy()), good);
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

void rewrite(const fs::path& path, const std::function<void(std::string&)>& edit) {
  std::string bytes = read_all(path);
  edit(bytes);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // new bytes are visible to the next reader.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces the copy's header by `edit` of its JSON value, keeping the data start.
void edit_header(const fs::path& path, const std::function<void(Json&)>& edit) {
  rewrite(path, [&](std::string& bytes) {
    const uint64_t h = u64_at(bytes, 0);
    Json value = Json::parse(bytes.substr(8, h));
    edit(value);
    std::string text = kelvo::write_json_compact(value);
    // The edited text must fit the old header length. It is then padded with spaces to exactly
    // that length, so the length field and the data start stay valid and the edit is the sole
    // damage.
    ASSERT_LE(text.size(), h);
    text.resize(h, ' ');
    bytes.replace(8, h, text);
  });
}

// Each row breaks one property and leaves the others intact, so that it reaches its own message.
// In one_data_byte the fifth byte from the end lies in b, the last tensor with 6 bytes; the header
// still fits, and just the payload comparison can notice it.
INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedSidecarDamage,
    ::testing::Values(
        Damage{"one_data_byte",
               [](const fs::path& p) { rewrite(p, [](std::string& b) { b[b.size() - 5] ^= 1; }); },
               "sidecar payload bytes differ"},
        Damage{"one_byte_shorter",
               [](const fs::path& p) { rewrite(p, [](std::string& b) { b.pop_back(); }); },
               "tensor b exceeds the safetensors file"},
        // A byte after the last tensor is refused by the copy's own catalog.
        Damage{"one_byte_longer",
               [](const fs::path& p) { rewrite(p, [](std::string& b) { b.push_back('x'); }); },
               "safetensors data section holds 1 byte after its last tensor: a header length off by one, or "
               "bytes appended?"},
        Damage{"identity_as_number",
               [](const fs::path& p) {
                 // The value stays numerically equal and only its type changes from string to
                 // number, so the row shows that the identity is compared strictly.
                 edit_header(p, [&](Json& v) {
                   const std::string bytes = v["__metadata__"]["kelvo_mmap_aligned_source_file_bytes"];
                   v["__metadata__"]["kelvo_mmap_aligned_source_file_bytes"] = std::stoull(bytes);
                 });
               },
               "sidecar source identity differs"},
        Damage{"metadata_gone",
               [](const fs::path& p) { edit_header(p, [](Json& v) { v.erase("__metadata__"); }); },
               "sidecar metadata is missing"},
        Damage{"tensor_renamed",
               [](const fs::path& p) {
                 // The number of tensors stays the same, so the count check passes and the missing
                 // name c is what gets reported.
                 edit_header(p, [](Json& v) {
                   v["d"] = v["c"];
                   v.erase("c");
                 });
               },
               "sidecar tensor metadata differs at c"},
        Damage{"tensor_dropped", [](const fs::path& p) { edit_header(p, [](Json& v) { v.erase("c"); }); },
               "sidecar tensor count differs"},
        Damage{"not_aligned",
               [](const fs::path& p) {
                 // Removes the last 8 padding bytes of the header and lowers the length field to
                 // match. JSON, offsets and data stay readable, but a data start of 4096 becomes
                 // 4088.
                 rewrite(p, [](std::string& b) {
                   const uint64_t h = u64_at(b, 0) - 8;
                   b.erase(8 + h, 8);
                   std::memcpy(b.data(), &h, 8);
                 });
               },
               "sidecar payload is not 4096-byte aligned"},
        Damage{"replaced_by_directory",
               [](const fs::path& p) {
                 // The directory is removed again, so nothing is left at the copy path and the
                 // rewrite can succeed. A directory that stays there is the subject of
                 // DirectoryAtTheCopyPath.
                 fs::remove(p);
                 fs::create_directory(p);
                 fs::remove(p);
               },
               "aligned sidecar is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RefinedSidecar, TooLittleSpaceLeavesTheOlderCopyAndNoTemporaryFile) {
  write_source();
  ensure();
  const std::string older = read_all(copy());
  // The new time makes the existing copy stale and so forces a write. Its text has 19 digits like
  // the old one, so the size of the older copy also holds for the new one.
  set_mtime(source(), 1800000000, 0);
  fs::path asked;
  uint64_t needed = 0;
  // Reports needed as the free space. It is captured by reference, so later assignments change the
  // answer without a new lambda.
  const auto tight = [&](const fs::path& dir) -> kelvo::Result<uint64_t> {
    asked = dir;
    return needed;
  };
  // Exactly the copy's size plus the 64 MiB margin is enough; a byte less is not.
  needed = fs::file_size(copy()) + sidecar::kFreeSpaceMargin - 1;
  auto refused = sidecar::ensure_aligned(source(), tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "insufficient free space for aligned Cohere sidecar");
  // Space is asked for the directory that will hold the copy, not for the copy's path.
  EXPECT_EQ(asked, dir_.path());
  EXPECT_EQ(read_all(copy()), older);
  EXPECT_TRUE(temp_files(dir_.path()).empty());

  // One more byte reaches the limit exactly, so the comparison must accept equality.
  needed += 1;
  auto written = sidecar::ensure_aligned(source(), tight);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_TRUE(written->generated);

  // The copy was just written, so it is validated and returned before space matters; an error from
  // the query would otherwise surface here.
  auto failing = sidecar::ensure_aligned(
      source(), [](const fs::path&) -> kelvo::Result<uint64_t> { return kelvo::Error::os_only(EIO); });
  EXPECT_TRUE(failing.ok()) << "a valid copy needs no space";
}

// A directory at the copy path counts as a missing copy in validation, but writing over it fails
// with EISDIR. The directory must survive and the temporary file must be cleaned up after the
// failure.
TEST_F(RefinedSidecar, DirectoryAtTheCopyPath) {
  write_source();
  fs::create_directory(copy());
  auto st = sidecar::validate_sidecar(source(), copy());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "aligned sidecar is missing");
  auto r = sidecar::ensure_aligned(source());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(copy()));
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST_F(RefinedSidecar, TemporaryNamesAndLeftoversOfDeadWriters) {
  write_source();
  // Produces a process id that no longer belongs to a running process. The child leaves with _exit
  // so that it runs no exit handlers or test code inherited from the parent.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, the ended child remains a zombie and its id is still taken.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string prefix = ".model.aligned.safetensors.tmp-";
  // Temporary names consist of the prefix, the process id and a sequence number. Reading the
  // counter without advancing it predicts the name that the next write will use.
  const std::string own =
      prefix + std::to_string(::getpid()) + "-" + std::to_string(sidecar::TEMP_SEQUENCE.load());
  const std::string dead_writer = prefix + std::to_string(dead) + "-3";
  // The parent process is still running while the test runs, so its id stands for another live
  // writer.
  const std::string live_writer = prefix + std::to_string(::getppid()) + "-0";
  // The last two names must be left alone: one has a different prefix, the other has x where the
  // process id belongs.
  for (const std::string& name :
       {own, dead_writer, live_writer, std::string(".other.tmp-1-1"), prefix + "x-1"}) {
    dir_.write(name, "leftover");
  }
  // A single write takes exactly one number from the counter.
  const uint64_t sequence = sidecar::TEMP_SEQUENCE.load();
  EXPECT_TRUE(ensure().generated);
  EXPECT_EQ(sidecar::TEMP_SEQUENCE.load(), sequence + 1);
  // The file at this write's own temporary name was removed before the exclusive create, the dead
  // writer's leftover removed; the live writer's file and other names untouched.
  auto left = temp_files(dir_.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".other.tmp-1-1", live_writer, prefix + "x-1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// The suffix is matched with case, so a.SAFETENSORS keeps its ending and gets the new one
// appended. A name made of the suffix alone is accepted and yields .aligned.safetensors.
TEST_F(RefinedSidecar, CopyPaths) {
  EXPECT_EQ(*sidecar::aligned_sidecar_path("d/model.safetensors"), fs::path("d/model.aligned.safetensors"));
  EXPECT_EQ(*sidecar::aligned_sidecar_path("weights"), fs::path("weights.aligned.safetensors"));
  EXPECT_EQ(*sidecar::aligned_sidecar_path("a.SAFETENSORS"), fs::path("a.SAFETENSORS.aligned.safetensors"));
  EXPECT_EQ(*sidecar::aligned_sidecar_path(".safetensors"), fs::path(".aligned.safetensors"));
  // These paths have no usable file name, or one with the byte 0xFF, which cannot occur in UTF-8.
  // Searching backwards from position 0 tests for a prefix, so the rest of the message is left
  // open.
  for (const char* bad : {"d/..", "/", "d/.", "d/\xff.safetensors"}) {
    auto p = sidecar::aligned_sidecar_path(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().message().rfind("invalid safetensors filename ", 0), 0u);
  }
  EXPECT_EQ(sidecar::aligned_sidecar_path("d/..").error().to_string(), "invalid safetensors filename d/..");
}

// The largest input exceeds 64 bits: 9223372036854775807 seconds followed by nine digits of
// nanoseconds. Negative times keep a positive nanosecond part, so -1 s and 500000000 ns is half a
// second before the epoch.
TEST_F(RefinedSidecar, ModificationTimeInNanoseconds) {
  EXPECT_EQ(*sidecar::unix_nanos_text(0, 0), "0");
  EXPECT_EQ(*sidecar::unix_nanos_text(1, 5), "1000000005");
  EXPECT_EQ(*sidecar::unix_nanos_text(INT64_MAX, 999999999), "9223372036854775807999999999");
  EXPECT_EQ(sidecar::unix_nanos_text(-1, 500000000).error().to_string(),
            "source timestamp predates Unix epoch: 0.500000000s before");
  EXPECT_EQ(sidecar::unix_nanos_text(-3, 0).error().to_string(),
            "source timestamp predates Unix epoch: 3.000000000s before");

  write_source();
  // The same refusal must come through ensure_aligned when the source file itself carries such a
  // time.
  set_mtime(source(), -2, 0);
  auto r = sidecar::ensure_aligned(source());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "source timestamp predates Unix epoch: 2.000000000s before");
}

TEST_F(RefinedSidecar, HeaderFaults) {
  EXPECT_EQ(sidecar::aligned_header_text(Json::array(), 1, "1").error().to_string(),
            "safetensors header is not an object");
  EXPECT_EQ(sidecar::aligned_header_text(Json{{"__metadata__", "x"}}, 1, "1").error().to_string(),
            "safetensors __metadata__ must be an object or null");
  // Null metadata is treated as replaceable and the new object takes its place at the front. The
  // entry t is no valid tensor description, yet the function accepts it, so it does not check
  // tensors.
  auto from_null = sidecar::aligned_header_text(Json{{"__metadata__", nullptr}, {"t", 1}}, 7, "9");
  ASSERT_TRUE(from_null.ok());
  EXPECT_EQ(from_null->rfind("{\"__metadata__\":{\"kelvo_mmap_aligned_source_file_bytes\":\"7\","
                             "\"kelvo_mmap_aligned_source_modified_unix_nanos\":\"9\",",
                             0),
            0u);
  EXPECT_EQ((8 + from_null->size()) % 4096, 0u);

  // The length field claims 1000 bytes, but two follow. read_header refuses that, while data_start
  // reads just the field and returns 8 + 1000 = 1008 without looking at the file's size.
  std::string long_header(8, '\0');
  const uint64_t n = 1000;
  std::memcpy(long_header.data(), &n, 8);
  const auto path = dir_.write("long.safetensors", long_header + "{}");
  EXPECT_EQ(sidecar::read_header(path).error().to_string(), "safetensors header exceeds file length");
  EXPECT_EQ(sidecar::data_start(path).value(), 1008u);
  // Seven bytes are one too few for the length field.
  EXPECT_EQ(sidecar::data_start(dir_.write("short", "1234567")).error().to_string(),
            "failed to fill whole buffer");

  auto missing = sidecar::generate_sidecar(dir_ / "absent.safetensors", dir_ / "absent.aligned.safetensors");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "cannot stat " + (dir_ / "absent.safetensors").string() +
                                             ": No such file or directory (os error 2)");
}

TEST_F(RefinedSidecar, CopyInAnotherDirectoryIsCreatedWithIt) {
  write_source();
  // Neither x nor y exists yet, so a successful write proves that missing parent directories are
  // created.
  const fs::path elsewhere = dir_ / "x" / "y" / "copy.safetensors";
  // The free-space query comes before the directory is made, so the real one cannot be asked here.
  const auto plenty = [](const fs::path&) -> kelvo::Result<uint64_t> { return UINT64_MAX; };
  ASSERT_TRUE(sidecar::generate_sidecar(source(), elsewhere, plenty).ok());
  EXPECT_TRUE(sidecar::validate_sidecar(source(), elsewhere).ok());
  EXPECT_EQ(data_of(elsewhere), data_of(source()));
}

}  // namespace

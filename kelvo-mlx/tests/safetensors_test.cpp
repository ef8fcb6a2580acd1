// The safetensors header catalog and the memory-mapped arrays over it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelvo/model_limits.h"
#include "kelvo_mlx/safetensors.h"
#include "kelvo_mlx/safetensors_mmap.h"

namespace kelvo_mlx {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory and the helpers that build files in it. Tests describe
// a file as header text plus data bytes, and `write` puts the length prefix in front, so a case
// can also declare a length that does not match its header.
class SafetensorsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates fixtures within one process and the process id separates processes
    // running at once, so no two live tests share a directory.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("safetensors-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  // Removes the whole tree, so tests need not delete the files they write.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw bytes.
  fs::path write_bytes(const std::string& bytes, const std::string& name = "w.safetensors") {
    // With the default name, a second call in the same test replaces the earlier file. A catalog
    // already loaded is unaffected, but bytes mapped from the earlier file must not be read after
    // that, because the truncation takes its pages away.
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a loader. The explicit size keeps NUL bytes inside `bytes`.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Writes a file with header length `declared_len` (default: the header's size), the header and
  // `data`.
  fs::path write(const std::string& header, const std::string& data = "",
                 std::optional<uint64_t> declared_len = std::nullopt) {
    // A declared length changes the prefix alone; the header and data are written in full whatever
    // it says.
    const uint64_t n = declared_len.value_or(header.size());
    std::string bytes(8, '\0');
    // The prefix is eight bytes, least significant first, built by shifts so that the host's byte
    // order does not matter. For n = 300 the bytes are 0x2C, 0x01 and six zeros.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return write_bytes(bytes + header + data);
  }

  // Set in `SetUp` before the test body runs; paths returned by the write helpers lie directly
  // under it.
  fs::path dir_;
};

// An unexpected success yields "(loaded)", so a comparison with the expected context fails with a
// readable message and the error of a successful result is never read.
std::string error_context(const MlxResult<SafetensorsCatalog>& r) {
  return r.ok() ? "(loaded)" : r.error().context;
}

// One entry with a given JSON body, 16 data bytes.
std::string entry(const std::string& body) { return "{\"t\":" + body + "}"; }
// A consistent entry: 2 * 2 elements of 4 bytes fill the 16 bytes of its offsets.
constexpr const char* kGood = R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})";

// Walks the checks of the load from the length prefix to the last tensor offset. A row is meant to
// fail at one named check, so its other values have to pass the checks before that one.
TEST_F(SafetensorsFiles, SafetensorsCatalogHeaderChecksInOrder) {
  struct Case {
    const char* label;
    std::string header;
    // `nullopt` writes the true header size; a value replaces it in the prefix.
    std::optional<uint64_t> declared_len;
    // Number of filler bytes after the header. It decides where the file ends, and so whether an
    // end offset lies past it.
    size_t data_len;
    const char* context;
  };
  // Some values sit right on a boundary. UINT64_MAX - 7 is the smallest length for which adding
  // the 8 prefix bytes wraps, giving 0. 9223372036854775808 is 2^63, one more than an int64 holds.
  // The end offset 18446744073709551615 still fits in 64 unsigned bits, so it is refused when the
  // data start is added to it, not when it is read. The NUL row passes its length of 4 explicitly,
  // since a plain literal would stop after "{}".
  const std::vector<Case> cases = {
      {"empty header", "", std::nullopt, 0, "SafetensorsCatalog::load json"},
      {"declared length past the file", "{}", 1000, 0, "SafetensorsCatalog::load truncated header"},
      {"declared length overflows", "{}", UINT64_MAX - 7, 0, "SafetensorsCatalog::load header overflow"},
      {"not json", "{\"t\":", std::nullopt, 0, "SafetensorsCatalog::load json"},
      {"nul padding", std::string("{}\0\0", 4), std::nullopt, 0, "SafetensorsCatalog::load json"},
      {"array root", "[]", std::nullopt, 0, "SafetensorsCatalog::load root"},
      {"entry not an object", entry("5"), std::nullopt, 16, "SafetensorsCatalog::load tensor meta"},
      {"no dtype", entry(R"({"shape":[4],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load dtype"},
      {"dtype not text", entry(R"({"dtype":1,"shape":[4],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load dtype"},
      {"no shape", entry(R"({"dtype":"F32","data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load shape"},
      {"float dim", entry(R"({"dtype":"F32","shape":[2.0],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load shape dim"},
      {"text dim", entry(R"({"dtype":"F32","shape":["2"],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load shape dim"},
      {"dim past i64", entry(R"({"dtype":"F32","shape":[9223372036854775808],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load shape dim"},
      {"negative dim", entry(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,16]})"), std::nullopt, 16, "SafetensorsCatalog::load negative shape"},
      {"no offsets", entry(R"({"dtype":"F32","shape":[4]})"), std::nullopt, 16, "SafetensorsCatalog::load offsets"},
      {"three offsets", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,8,16]})"), std::nullopt, 16, "SafetensorsCatalog::load offsets len"},
      {"negative start", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[-1,16]})"), std::nullopt, 16, "SafetensorsCatalog::load offset start"},
      {"float end", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,16.0]})"), std::nullopt, 16, "SafetensorsCatalog::load offset end"},
      {"start after end", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[5,4]})"), std::nullopt, 16, "SafetensorsCatalog::load offset order"},
      {"end overflows", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,18446744073709551615]})"), std::nullopt, 16, "SafetensorsCatalog::load offset overflow"},
      {"one byte past the file", entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,17]})"), std::nullopt, 16, "SafetensorsCatalog::load tensor beyond file"},
      // The first failing entry ends the load: the earlier check of a later entry is not reached.
      {"first fault wins", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]},"b":5})", std::nullopt, 16, "SafetensorsCatalog::load negative shape"},
  };
  for (const Case& c : cases) {
    const fs::path p = write(c.header, std::string(c.data_len, 'x'), c.declared_len);
    auto r = SafetensorsCatalog::load(p);
    EXPECT_EQ(error_context(r), c.context) << c.label;
    // The comparison above does not stop the test, so the code is read only when there is an
    // error. Refusals by the catalog carry -1; a failure inside the mapping call carries 1, as a
    // later test shows.
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, -1) << c.label;
    }
  }
}

// An entry's refusal names its tensor and says what the entry holds.
TEST_F(SafetensorsFiles, SafetensorsCatalogEntryFaultsNameTheTensor) {
  // The detail strings are compared whole, so rewording a message in the loader means changing it
  // here too. Offsets print as a half-open range, "[5, 4)", and the end offset 17 is counted from
  // the start of the data section, not of the file.
  const std::pair<std::string, std::string> cases[] = {
      {entry("5"), "tensor t is integer `5`, not an object"},
      {entry(R"({"dtype":"F32","shape":["2"],"data_offsets":[0,16]})"),
       "tensor t has a dimension that is string \"2\", not an integer"},
      {entry(R"({"dtype":"F32","shape":[-3],"data_offsets":[0,16]})"), "tensor t has the negative dimension -3"},
      {entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,8,16]})"), "tensor t has 3 data offsets, not 2"},
      {entry(R"({"dtype":"F32","shape":[4],"data_offsets":[5,4]})"), "tensor t has the reversed data offsets [5, 4)"},
      {entry(R"({"dtype":"F32","shape":[4],"data_offsets":[0,17]})"),
       "tensor t ends at byte 17 of the data section, past the 16 bytes the file holds after its header"},
  };
  for (const auto& [header, detail] : cases) {
    auto r = SafetensorsCatalog::load(write(header, std::string(16, 'x')));
    // Must stop the test here: the next line reads the error, which a successful load does not
    // have.
    ASSERT_FALSE(r.ok()) << header;
    EXPECT_EQ(r.error().detail, detail) << header;
  }
}

TEST_F(SafetensorsFiles, SafetensorsCatalogRefusesShortFilesAndMissingPaths) {
  // Three bytes cannot hold the 8-byte prefix. The same context covers the empty file below, so
  // neither gets as far as the JSON check.
  EXPECT_EQ(error_context(SafetensorsCatalog::load(write_bytes("abc"))), "SafetensorsCatalog::load header length");
  EXPECT_EQ(error_context(SafetensorsCatalog::load(write_bytes(""))), "SafetensorsCatalog::load header length");
  EXPECT_EQ(error_context(SafetensorsCatalog::load(dir_ / "absent")), "SafetensorsCatalog::load open");
  // The explicit length keeps the NUL inside the path. Passed as a C string it would end after "a"
  // and name another file, so the load has to fail instead of opening that one.
  EXPECT_EQ(error_context(SafetensorsCatalog::load(fs::path(std::string("a\0b", 3)))), "SafetensorsCatalog::load open");
}

TEST_F(SafetensorsFiles, SafetensorsCatalogAcceptsEmptyAndPaddedHeaders) {
  // `__metadata__` is not counted as a tensor and its value is not checked: even 5 is accepted,
  // while 5 under an ordinary name is refused as a tensor entry.
  for (const std::string header : {"{}", R"({"__metadata__":{"format":"pt"}})", R"({"__metadata__":5})"}) {
    auto r = SafetensorsCatalog::load(write(header));
    ASSERT_TRUE(r.ok()) << header;
    EXPECT_TRUE(r->tensors.empty()) << header;
  }
  // Trailing spaces belong to the header: they are counted in the prefix and move the data section
  // along by 4 bytes. The `padded` helper further down relies on this to align data.
  auto padded = SafetensorsCatalog::load(write(entry(kGood) + "    ", std::string(16, 'x')));
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->header_len, entry(kGood).size() + 4);
  EXPECT_EQ(padded->data_start, 8 + entry(kGood).size() + 4);
  // Entry offsets are relative to the data section, so start 0 becomes `data_start` and end 16
  // becomes `data_start` + 16.
  EXPECT_EQ(padded->tensors.at(0).absolute_start, padded->data_start);
  EXPECT_EQ(padded->tensors.at(0).absolute_end, padded->data_start + 16);
}

TEST_F(SafetensorsFiles, SafetensorsCatalogSortsByNameBytesAndIndexes) {
  const std::string header =
      R"({"b":{"dtype":"U8","shape":[1],"data_offsets":[2,3]},)"
      R"("a.weight":{"dtype":"U8","shape":[1],"data_offsets":[1,2]},)"
      R"("a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]},"z":{"dtype":"X","shape":[3],"data_offsets":[0,3],"extra":true}})";
  // The three data bytes serve four entries. "z" spans [0,3) and so overlaps "a.weight" and "b",
  // which the catalog accepts, as it does the unknown key "extra" and the empty range of "a".
  auto r = SafetensorsCatalog::load(write(header, "xyz"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<std::string> names;
  for (const auto& t : r->tensors) names.push_back(t.name);
  // The header lists b, a.weight, a, z. Sorting by name puts "a" before "a.weight", because a
  // prefix sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.weight", "b", "z"}));
  // The index gives the position in the sorted list, so "b" is 2 although it comes first in the
  // header.
  EXPECT_EQ(r->index.at("b"), 2u);
  EXPECT_EQ(r->find("a.weight")->start, 1u);
  // A missing name gives a null pointer here, not an error, so callers must test the result before
  // using it.
  EXPECT_EQ(r->find("missing"), nullptr);
  // A tensor ending exactly at the end of the file is valid; an unknown dtype is not the
  // catalog's business.
  EXPECT_EQ(r->find("z")->absolute_end, r->file_len);
}

// A header naming `count` one-byte tensors "t0", "t1", ...
std::string many_tensors(size_t count) {
  // The metadata comes first so that each tensor can be added with a leading comma, even the first
  // one. It also takes up one member of the object, which matters for the count below.
  std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
  for (size_t i = 0; i < count; ++i) {
    // Tensor i covers the single byte [i, i + 1), so the file needs `count` data bytes to be
    // valid.
    h += ",\"t" + std::to_string(i) + "\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[" + std::to_string(i) +
         "," + std::to_string(i + 1) + "]}";
  }
  return h + "}";
}

TEST_F(SafetensorsFiles, SafetensorsHostileHeaderTensorCountIsBounded) {
  // As many tensors as a model may name load (with the metadata beside them); one more is
  // refused while the header is parsed, before any entry of it is read.
  auto full = SafetensorsCatalog::load(write(many_tensors(kelvo::kMaxModelTensors), std::string(kelvo::kMaxModelTensors, 'x')));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->tensors.size(), kelvo::kMaxModelTensors);
  // Names count from 0, so the last of 16384 tensors is "t16383", starting at byte 16383. This
  // number and the limit in the message below are written out and must follow a change of
  // `kMaxModelTensors`.
  EXPECT_EQ(full->find("t16383")->start, 16383u);

  const size_t over = kelvo::kMaxModelTensors + 1;
  auto refused = SafetensorsCatalog::load(write(many_tensors(over), std::string(over, 'x')));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_error().to_string(),
            "mlx-c call failed in SafetensorsCatalog::load tensor count: code -1: the header names more than 16384 "
            "tensors, more than any model uses");
  // 200,000 entries: refused at the 16,386th member, whatever the rest holds.
  std::string huge = many_tensors(200000);
  // Turning the closing brace into a comma and adding "broken" makes the end of the text invalid
  // JSON. Getting the count error and not a JSON error shows that parsing stopped before reaching
  // it. Member 16,386 is the metadata plus 16,385 tensors.
  huge.back() = ',';
  EXPECT_EQ(error_context(SafetensorsCatalog::load(write(huge + "broken", std::string(200000, 'x')))),
            "SafetensorsCatalog::load tensor count");
}

TEST_F(SafetensorsFiles, SafetensorsHostileHeaderRepeatedNameIsRefused) {
  // Two entries of one name cannot both be the tensor: the file is refused, naming it.
  const std::string header =
      R"({"b":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
      R"("b":{"dtype":"I8","shape":[2],"data_offsets":[0,2]}})";
  auto r = SafetensorsCatalog::load(write(header, "xy"));
  ASSERT_FALSE(r.ok());
  // Column 108 is the closing quote of the second "b": the first entry takes 53 characters with
  // its opening brace and comma, the second 52, and the quoted name 3. The refusal thus comes at
  // the name, before the body is read, and any edit to the header text moves the column.
  EXPECT_EQ(r.error().to_error().to_string(),
            "mlx-c call failed in SafetensorsCatalog::load json: code -1: duplicate field `b` at line 1 column 108");
}

// The catalog keeps the dtype as text and `dtype_mlx` translates it on request, so the infos are
// filled in by hand and no file is needed.
TEST(SafetensorsTensorInfoTest, SafetensorsDtypeTableIsExact) {
  // `nullopt` marks text that must be refused. Matching is exact, including case: "F32" is known
  // and "f32" is not.
  const std::vector<std::pair<std::string, std::optional<DType>>> rows = {
      {"BOOL", DType::Bool},   {"U8", DType::Uint8},     {"U16", DType::Uint16},
      {"U32", DType::Uint32},  {"U64", DType::Uint64},   {"I8", DType::Int8},
      {"I16", DType::Int16},   {"I32", DType::Int32},    {"I64", DType::Int64},
      {"F16", DType::Float16}, {"F32", DType::Float32},  {"F64", DType::Float64},
      {"BF16", DType::BFloat16}, {"f32", std::nullopt},  {"F8_E4M3", std::nullopt},
      {"C64", std::nullopt},   {"", std::nullopt}};
  for (const auto& [text, expected] : rows) {
    SafetensorsTensorInfo t;
    t.dtype = text;
    auto r = t.dtype_mlx();
    if (expected) {
      ASSERT_TRUE(r.ok()) << text;
      EXPECT_EQ(*r, *expected) << text;
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().context, "SafetensorsTensorInfo::dtype_mlx") << text;
    }
  }
  SafetensorsTensorInfo big;
  // 2^31 is one past the largest int32 and is refused; 2^31 - 1 below is the largest dimension
  // that passes. The shift is done on an int64 because an int would overflow.
  big.shape = {2, int64_t{1} << 31};
  EXPECT_EQ(big.shape_i32().error().context, "SafetensorsTensorInfo::shape_i32");
  big.shape = {2, (int64_t{1} << 31) - 1};
  EXPECT_EQ(*big.shape_i32(), (std::vector<int32_t>{2, 2147483647}));
}

// A header entry text.
std::string ent(const std::string& name, const std::string& dtype, const std::string& shape,
                uint64_t start, uint64_t end) {
  // Yields one member without outer braces, so callers can join several with commas. The name and
  // dtype are inserted unescaped, so they must not contain quotes or backslashes.
  return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
         ",\"data_offsets\":[" + std::to_string(start) + "," + std::to_string(end) + "]}";
}

TEST_F(SafetensorsFiles, SafetensorsQ4TensorChecks) {
  // out 4, in 1024 (128 words), group 64 -> scales [4, 16] BF16 = 128 bytes each.
  const uint64_t wb = 4 * 128 * 4;
  // A row of 128 words of 32 bits holds 128 * 32 / 4 = 1024 four-bit inputs, which makes 1024 / 64
  // = 16 groups. With 4 rows of 2-byte values that is 128 bytes.
  const uint64_t sb = 4 * 16 * 2;
  // Lays out weight, scales and biases back to back. The data is sized for both scales and biases
  // even when the biases are left out, so each file passes the catalog load and the fault shows up
  // only in `q4_tensor`.
  auto make = [&](const std::string& w_dtype, const std::string& s_shape, uint64_t s_bytes,
                  bool with_biases = true) {
    std::string h = "{" + ent("m.weight", w_dtype, "[4,128]", 0, wb) + "," +
                    ent("m.scales", "BF16", s_shape, wb, wb + s_bytes);
    if (with_biases) h += "," + ent("m.biases", "BF16", s_shape, wb + s_bytes, wb + 2 * s_bytes);
    h += "}";
    return SafetensorsCatalog::load(write(h, std::string(wb + 2 * s_bytes, '\0'))).value();
  };
  // This catalog is used again in the table below, after other calls of `make` have replaced the
  // file on disk. Its answers come from the header it has already parsed.
  auto ok = make("U32", "[4,16]", sb);
  auto info = ok.q4_tensor("m", 64, 4);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->out_dim, 4);
  EXPECT_EQ(info->in_dim, 1024);
  EXPECT_EQ(info->scales.byte_len(), 2u * 4 * 16);
  EXPECT_EQ(info->biases.name, "m.biases");

  struct Case {
    const char* label;
    MlxResult<SafetensorsQ4TensorInfo> result;
    const char* context;
    const char* detail;  // names the tensor and what it holds
  };
  // Rows vary one thing at a time. Shape [64] still matches 128 bytes, so only the rank is wrong.
  // 1024 leaves a remainder of 16 when divided by 48, while 32 divides it evenly but calls for 32
  // scales per row instead of 16. The last row keeps the right shape and shortens the range to 126
  // bytes.
  const Case cases[] = {
      {"bits 8", ok.q4_tensor("m", 64, 8), "SafetensorsCatalog::q4_tensor params", "bits 8, group size 64"},
      {"group 0", ok.q4_tensor("m", 0, 4), "SafetensorsCatalog::q4_tensor params", "bits 4, group size 0"},
      {"absent", ok.q4_tensor("x", 64, 4), "SafetensorsCatalog::q4_tensor weight", "no tensor x.weight"},
      {"no biases", make("U32", "[4,16]", sb, false).q4_tensor("m", 64, 4), "SafetensorsCatalog::q4_tensor biases",
       "no tensor m.biases"},
      {"weight dtype", make("I32", "[4,16]", sb).q4_tensor("m", 64, 4), "SafetensorsCatalog::q4_tensor dtype",
       "m.weight is I32, expected U32"},
      {"rank", make("U32", "[64]", sb).q4_tensor("m", 64, 4), "SafetensorsCatalog::q4_tensor rank",
       "m.scales has shape [64], expected two dimensions"},
      {"group 48", ok.q4_tensor("m", 48, 4), "SafetensorsCatalog::q4_tensor group",
       "m.weight [4, 128] reads 1024 inputs, not a multiple of the group size 48"},
      {"group 32", ok.q4_tensor("m", 32, 4), "SafetensorsCatalog::q4_tensor scales shape",
       "m.scales is [4, 16], expected [4, 32] for m.weight [4, 128]"},
      {"byte len", make("U32", "[4,16]", sb - 2).q4_tensor("m", 64, 4), "SafetensorsCatalog::q4_tensor byte len",
       "m.scales [4, 16] holds 126 bytes, expected 128"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.label;
    EXPECT_EQ(c.result.error().context, c.context) << c.label;
    EXPECT_EQ(c.result.error().detail, c.detail) << c.label;
  }
}

TEST_F(SafetensorsFiles, SafetensorsMxfp8TensorChecks) {
  // Two rows of `packed` 32-bit words, each word holding four 8-bit inputs, followed by one-byte
  // scales. No biases are written, and unlike `q4_tensor` this check does not ask for them.
  auto make = [&](int packed, const std::string& s_shape, uint64_t s_bytes) {
    const uint64_t wb = 2ull * packed * 4;
    const std::string h = "{" + ent("m.weight", "U32", "[2," + std::to_string(packed) + "]", 0, wb) +
                          "," + ent("m.scales", "U8", s_shape, wb, wb + s_bytes) + "}";
    return SafetensorsCatalog::load(write(h, std::string(wb + s_bytes, '\0'))).value();
  };
  // 16 words hold 64 inputs, two groups of 32 per row, so the scales are [2,2] in 4 bytes.
  auto ok = make(16, "[2,2]", 4);
  auto info = ok.mxfp8_tensor("m", 32, 8);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->in_dim, 64);
  EXPECT_EQ(info->out_dim, 2);
  EXPECT_EQ(ok.mxfp8_tensor("m", 64, 8).error().context, "SafetensorsCatalog::mxfp8_tensor params");
  // 12 words hold 48 inputs, one group of 32 with 16 left over.
  EXPECT_EQ(make(12, "[2,1]", 2).mxfp8_tensor("m", 32, 8).error().context,
            "SafetensorsCatalog::mxfp8_tensor group");
  EXPECT_EQ(make(12, "[2,1]", 2).mxfp8_tensor("m", 32, 8).error().detail,
            "m.weight [2, 12] reads 48 inputs, not a multiple of the group size 32");
  // Here 8 bytes agree with the shape [2,4], so the refusal is for four scales per row where two
  // are expected. The last case has the right shape but 3 bytes instead of 4.
  EXPECT_EQ(make(16, "[2,4]", 8).mxfp8_tensor("m", 32, 8).error().context,
            "SafetensorsCatalog::mxfp8_tensor scales shape");
  EXPECT_EQ(make(16, "[2,2]", 3).mxfp8_tensor("m", 32, 8).error().context,
            "SafetensorsCatalog::mxfp8_tensor byte len");
}

// ---- memory-mapped arrays

std::string f32_bytes(const std::vector<float>& v) {
  // The size is passed because float bytes contain zeros that would end a C string. The values are
  // copied in the host's byte order.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Header padded with spaces so the data starts at a position that is `residue` modulo 64.
std::string padded(std::string header, size_t residue) {
  while ((8 + header.size()) % 64 != residue) header.push_back(' ');
  // The residue must be below 64, or the loop above never ends. For a 50-character header and
  // residue 0, 8 + 50 = 58, so 6 spaces are added and the data starts at byte 64.
  return header;
}

TEST_F(SafetensorsFiles, SafetensorsMmapArraysReadTheFileBytes) {
  const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f};
  const std::string header = padded(
      "{" + ent("x", "F32", "[2,3]", 0, 24) + "," + ent("e", "F32", "[0]", 24, 24) + "}", 0);
  // The six floats fill [0,24), and "e" takes the empty range [24,24) at the end of the file.
  const fs::path p = write(header, f32_bytes(values));
  auto mm = MmapSafetensors::load(p);
  ASSERT_TRUE(mm.ok()) << mm.error().to_string();
  auto x = mm->array("x");
  ASSERT_TRUE(x.ok()) << x.error().to_string();
  EXPECT_EQ(x->shape(), (std::vector<int32_t>{2, 3}));
  // A zero-length tensor at the very end of the file is an empty array.
  auto e = mm->array("e");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->shape(), (std::vector<int32_t>{0}));
  EXPECT_EQ(mm->array("nope").error().context, "MmapSafetensors::array missing tensor");
  // The array outlives the MmapSafetensors: the mapping stays until the array is gone.
  { auto drop = std::move(mm.value()); }
  EXPECT_EQ(x->to_vec_f32().value(), values);
}

TEST_F(SafetensorsFiles, SafetensorsMmapRefusesBadFiles) {
  // Unaligned F32 at data start 9 + 1 (the header is 2 bytes long).
  const std::string unaligned = padded("{" + ent("x", "F32", "[1]", 1, 5) + "}", 0);
  // The padding puts the data section on a multiple of 64, so offset 1 leaves the F32 tensor off a
  // 4-byte boundary. Alignment is checked for the position in the file, at load time, before an
  // array is asked for.
  EXPECT_EQ(MmapSafetensors::load(write(unaligned, std::string(8, '\0'))).error().context,
            "MmapSafetensors::load unaligned tensor");
  // U8 is never unaligned.
  const std::string bytes = padded("{" + ent("x", "U8", "[3]", 1, 4) + "}", 1);
  auto u8 = MmapSafetensors::load(write(bytes, "abcd"));
  ASSERT_TRUE(u8.ok());
  // A dtype outside the table fails the whole load even if never asked for.
  const std::string f8 = padded("{" + ent("a", "F32", "[1]", 0, 4) + "," + ent("b", "F8_E4M3", "[1]", 4, 5) + "}", 0);
  EXPECT_EQ(MmapSafetensors::load(write(f8, std::string(5, '\0'))).error().context,
            "SafetensorsTensorInfo::dtype_mlx");
  // An empty file fails in the catalog before anything is mapped.
  EXPECT_EQ(MmapSafetensors::load(write_bytes("")).error().context, "SafetensorsCatalog::load header length");
  // Shapes that claim more bytes than their entries hold: one running past the end of the file
  // meets the mapping's bounds check; one staying inside the file would read its neighbour.
  const std::string lying =
      padded("{" + ent("inside", "F32", "[4]", 0, 8) + "," + ent("n", "F32", "[2]", 8, 16) + "," +
                 ent("past", "F32", "[100]", 16, 24) + "}",
             0);
  // The load succeeds because the three byte ranges all lie inside the 24 data bytes; shapes are
  // compared with them when an array is requested. "inside" claims 4 * 4 = 16 bytes for a range of
  // 8, reaching into "n". "past" claims 400 bytes from offset 16.
  auto mm = MmapSafetensors::load(write(lying, std::string(24, '\0')));
  ASSERT_TRUE(mm.ok()) << mm.error().to_string();
  EXPECT_EQ(mm->array("inside").error().context, "MmapSafetensors::array byte length");
  // Copied by value, because the result it comes from is a temporary that is gone after this line.
  const MlxError past = mm->array("past").error();
  EXPECT_EQ(past.context, "mlx_kelvo_mmap_array_create");
  EXPECT_EQ(past.code, 1);
  EXPECT_EQ(past.detail, "mmap array create source range is out of bounds");
  // A bad entry does not spoil the others: "n" claims 2 * 4 = 8 bytes, just what its range holds.
  EXPECT_TRUE(mm->array("n").ok());
  // A dimension of 2^31.
  const std::string huge = padded("{" + ent("x", "U8", "[2147483648]", 0, 1) + "}", 0);
  auto mh = MmapSafetensors::load(write(huge, "a"));
  // 2^31 fits the catalog's 64-bit dimensions, so the load passes; narrowing to int32 happens in
  // `array`.
  ASSERT_TRUE(mh.ok());
  EXPECT_EQ(mh->array("x").error().context, "SafetensorsTensorInfo::shape_i32");
}

TEST_F(SafetensorsFiles, SafetensorsMmapProbeChecksBounds) {
  // The 8-byte prefix, "{}" and 6 spaces make a file of exactly 16 bytes with no data section. The
  // probe works on raw file positions, so the header's own bytes serve as array contents.
  const fs::path p = write(padded("{}", 16), "");
  auto probe = MmapBufferProbe::create(p);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ((*probe)->length(), 16u);
  // Three floats from byte 8 would end at 8 + 12 = 20, past the 16 mapped bytes. Two floats, used
  // further down, end exactly at 16 and are accepted.
  auto out = MmapBufferProbe::array_from_mmap(*probe, 8, {3}, DType::Float32);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().context, "mlx_kelvo_mmap_array_create");
  EXPECT_EQ(out.error().detail, "mmap array create source range is out of bounds");
  EXPECT_EQ(MmapBufferProbe::array_from_mmap(*probe, 8, {-1}, DType::Float32).error().context,
            "MmapBufferProbe::array_from_mmap shape");
  // Zero-copy: the array's data is the mapped bytes.
  auto in_place = MmapBufferProbe::array_from_mmap(*probe, 8, {2}, DType::Float32);
  ASSERT_TRUE(in_place.ok());
  // MLX arrays are lazy, so the array must be evaluated before its data pointer can be read.
  ASSERT_TRUE(Array::eval_many({&in_place.value()}).ok());
  EXPECT_EQ(in_place->raw().data<char>(), static_cast<const char*>((*probe)->mapping()) + 8);
  // Keep this last: it writes to the same default name and empties the file that `probe` and
  // `in_place` still map, so their bytes must not be read afterwards.
  EXPECT_EQ(MmapBufferProbe::create(write_bytes("")).error().detail, "safetensors file is empty");
}

// The weights are mapped read-only, and MLX never writes into them: an operation whose only
// input is a mapped array (where MLX would reuse an input buffer of its own for the output)
// computes into new memory, and the file keeps its bytes.
TEST_F(SafetensorsFiles, SafetensorsMmapIsReadOnlyAndNeverWritten) {
  const std::vector<float> values = {1.5f, -2.0f, 3.0f, 0.5f};
  const std::string data = f32_bytes(values);
  const fs::path p = write(padded("{" + ent("x", "F32", "[4]", 0, 16) + "}", 0), data);

  auto probe = MmapBufferProbe::create(p);
  ASSERT_TRUE(probe.ok());
  const auto start = reinterpret_cast<uintptr_t>((*probe)->mapping());
  std::string perms;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // A line of the maps file starts with "start-end perms", in hexadecimal. The line whose start
    // equals the mapped address supplies the four permission letters. If none matches, `perms`
    // stays empty and the check below fails.
    if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == start)
      perms = line.substr(line.find(' ') + 1, 4);
  }
  EXPECT_EQ(perms, "r--p");

  // Declared outside the block so that the result outlives `mm`, `x` and `y`, which are destroyed
  // at its end.
  std::optional<Array> squares;
  {
    auto mm = MmapSafetensors::load(p);
    ASSERT_TRUE(mm.ok());
    auto x = mm->array("x");
    ASSERT_TRUE(x.ok());
    // This only records the operation. It is computed by `to_vec_f32` after the block, when the
    // other holders of the input are gone, which is the state in which MLX could reuse an input
    // buffer.
    auto y = x->square(Stream::default_cpu());
    ASSERT_TRUE(y.ok());
    squares = std::move(*y);
  }  // the graph now holds the only reference to the mapped input
  EXPECT_EQ(squares->to_vec_f32().value(), (std::vector<float>{2.25f, 4.0f, 9.0f, 0.25f}));
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tensor data is the last part of the file, so the tail of the same length is compared, read
  // again through an ordinary stream after the computation.
  EXPECT_EQ(bytes.substr(bytes.size() - data.size()), data);
}

}  // namespace
}  // namespace kelvo_mlx

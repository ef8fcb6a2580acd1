/*
 * Tests the safetensors catalog against small files built in memory, comparing error texts in
 * full, so a change of wording in the catalog needs a change here. Most cases are rows of one
 * table, each run through the file reader and the in-memory reader, which must agree. The separate
 * tests cover name order and absolute offsets, the limit on tensors, what may be opened, and the
 * dtype spellings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "kelvo/model_limits.h"
#include "kelvo_mlx_cohere/weights.h"
#include "test_dir.h"

namespace {

using kelvo_mlx_cohere::DType;
using kelvo_mlx_cohere::weights::parse_dtype;
using kelvo_mlx_cohere::weights::SafetensorsCatalog;

// A file: the 8-byte length of `header`, the header, `data_bytes` zero bytes.
std::string file_of(const std::string& header, size_t data_bytes) {
  // memcpy writes the length in the host's byte order while the catalog reads it as little-endian,
  // so these files are well formed on a little-endian host.
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + std::string(data_bytes, '\0');
}

// The length is independent of what follows, for rows where it must be false, too large or one
// short. file_of takes it from the header instead and so gives a true one.
std::string with_length(uint64_t n, const std::string& rest) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out + rest;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `file` is a std::string because the contents include zero bytes.
struct Row {
  const char* name;
  std::string file;
  const char* error;  // the whole error text; nullptr when the catalog loads
};

class RefinedCatalog : public ::testing::TestWithParam<Row> {};

// Every row goes through both the file reader and the in-memory reader.
TEST_P(RefinedCatalog, Table) {
  // load gets a path in a temporary directory and from_bytes gets none, yet both are compared with
  // one text. A row can therefore only expect an error that does not name the path; those that do
  // have tests of their own below.
  const Row& row = GetParam();
  refined_test::TempDir dir;
  const auto path = dir.write("w.safetensors", row.file);
  for (auto catalog : {SafetensorsCatalog::load(path), SafetensorsCatalog::from_bytes(row.file)}) {
    if (row.error == nullptr) {
      EXPECT_TRUE(catalog.ok()) << catalog.error().to_string();
    } else {
      // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that
      // has none.
      ASSERT_FALSE(catalog.ok());
      EXPECT_EQ(catalog.error().to_string(), row.error);
    }
  }
}

// Wraps one entry's JSON as a header whose only tensor is "x", the name the expected errors carry.
std::string one_tensor(const std::string& body) { return "{\"x\":" + body + "}"; }

// The rows roughly follow the order of the catalog's checks: length, JSON, entry fields, sizes,
// layout. Each should trip just the check it is named after, so the data size matters too:
// "misaligned_start" has 6 bytes so that [2,6] fits in the file. In "header_length_one_short" the
// JSON is 53 bytes and a space follows; with the length given as 53, the space falls into the data
// section, which then holds 5 bytes for a 4-byte tensor. "ends_at_file_end" leaves a gap of 4
// bytes before its tensor, which is accepted.
INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedCatalog,
    ::testing::Values(
        Row{"seven_bytes", std::string(7, '\0'), "failed to fill whole buffer"},
        Row{"length_2_64_minus_8", with_length(UINT64_MAX - 7, "{}"), "safetensors header length overflow"},
        Row{"length_2_64_minus_9", with_length(UINT64_MAX - 8, "{}"),
            "safetensors header exceeds file length"},
        Row{"length_one_past_file", with_length(3, "{}"), "safetensors header exceeds file length"},
        Row{"empty_header", file_of("{}", 0), nullptr}, Row{"trailing_spaces", file_of("{}    ", 0), nullptr},
        Row{"trailing_garbage", file_of("{} x", 0), "trailing characters at line 1 column 4"},
        Row{"not_object", file_of("[]", 0), "invalid type: sequence, expected a map"},
        Row{"repeated_key",
            file_of(
                R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})",
                4),
            "duplicate field `a` at line 1 column 56"},
        Row{"metadata_null", file_of(R"({"__metadata__":null})", 0), nullptr},
        Row{"metadata_object", file_of(R"({"__metadata__":{"format":"mlx","n":3}})", 0), nullptr},
        Row{"metadata_text", file_of(R"({"__metadata__":"x"})", 0),
            "safetensors __metadata__ must be an object or null"},
        Row{"entry_not_object", file_of(one_tensor("3"), 0), "tensor x metadata is not an object"},
        Row{"no_dtype", file_of(one_tensor(R"({"shape":[],"data_offsets":[0,4]})"), 4),
            "tensor x has no dtype"},
        Row{"dtype_not_text", file_of(one_tensor(R"({"dtype":4,"shape":[],"data_offsets":[0,4]})"), 4),
            "tensor x has no dtype"},
        Row{"dtype_f64", file_of(one_tensor(R"({"dtype":"F64","shape":[],"data_offsets":[0,8]})"), 8),
            "tensor x has unsupported dtype: unsupported safetensors dtype F64"},
        Row{"dtype_lower_case", file_of(one_tensor(R"({"dtype":"f32","shape":[],"data_offsets":[0,4]})"), 4),
            "tensor x has unsupported dtype: unsupported safetensors dtype f32"},
        Row{"no_shape", file_of(one_tensor(R"({"dtype":"F32","data_offsets":[0,4]})"), 4),
            "tensor x has no shape"},
        Row{"negative_dimension",
            file_of(one_tensor(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), 4),
            "tensor x has an invalid dimension"},
        Row{"fractional_dimension",
            file_of(one_tensor(R"({"dtype":"F32","shape":[1.0],"data_offsets":[0,4]})"), 4),
            "tensor x has an invalid dimension"},
        Row{"dimension_2_31",
            file_of(one_tensor(R"({"dtype":"F32","shape":[2147483648],"data_offsets":[0,4]})"), 4),
            "out of range integral type conversion attempted"},
        Row{"no_offsets", file_of(one_tensor(R"({"dtype":"F32","shape":[]})"), 4),
            "tensor x has no data offsets"},
        Row{"three_offsets", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,4,4]})"), 4),
            "tensor x must have 2 data offsets"},
        Row{"bad_start", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":["0",4]})"), 4),
            "tensor x has an invalid start offset"},
        Row{"bad_end", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,-4]})"), 4),
            "tensor x has an invalid end offset"},
        Row{"reversed", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[4,0]})"), 4),
            "tensor x has reversed offsets"},
        Row{"offset_overflow",
            file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,18446744073709551615]})"), 4),
            "tensor x offset overflow"},
        Row{"past_file_end", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[1,5]})"), 4),
            "tensor x exceeds the safetensors file"},
        Row{"ends_at_file_end", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[4,8]})"), 8),
            nullptr},
        Row{"element_count_overflow",
            file_of(one_tensor(
                        R"({"dtype":"F32","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,4]})"),
                    4),
            "tensor element count overflow"},
        Row{"byte_length_overflow",
            file_of(one_tensor(R"({"dtype":"F32","shape":[2147483647,2147483647,4],"data_offsets":[0,4]})"),
                    4),
            "tensor x byte length overflow"},
        Row{"shape_mismatch",
            file_of(one_tensor(R"({"dtype":"F16","shape":[2,3],"data_offsets":[0,10]})"), 12),
            "tensor x byte length does not match its shape and dtype"},
        Row{"scalar_f32", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,4]})"), 4),
            nullptr},
        Row{"empty_f16_needs_start_eq_end",
            file_of(one_tensor(R"({"dtype":"F16","shape":[0,8],"data_offsets":[2,2]})"), 2), nullptr},
        Row{"empty_f16_with_bytes",
            file_of(one_tensor(R"({"dtype":"F16","shape":[0,8],"data_offsets":[0,2]})"), 4),
            "tensor x byte length does not match its shape and dtype"},
        Row{"misaligned_start", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[2,6]})"), 6),
            "tensor x starts at data offset 2, not a multiple of its 4-byte elements"},
        Row{"overlapping_ranges",
            file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[],)"
                    R"("data_offsets":[4,8]}})",
                    8),
            "tensor b overlaps tensor a"},
        Row{"same_range_twice",
            file_of(R"({"y":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},"x":{"dtype":"F16","shape":[2],)"
                    R"("data_offsets":[0,4]}})",
                    4),
            "tensor y overlaps tensor x"},
        Row{"gap_between_tensors",
            file_of(R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[],)"
                    R"("data_offsets":[8,12]}})",
                    12),
            nullptr},
        Row{"empty_tensor_inside_another",
            file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"z":{"dtype":"F16","shape":[0],)"
                    R"("data_offsets":[4,4]}})",
                    8),
            nullptr},
        Row{"byte_after_last_tensor", file_of(one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,4]})"), 5),
            "safetensors data section holds 1 byte after its last tensor: a header length off by one, or bytes "
            "appended?"},
        Row{"data_without_tensors", file_of("{}", 3),
            "safetensors data section holds 3 bytes after its last tensor: a header length off by one, or bytes "
            "appended?"},
        Row{"header_length_one_short",
            with_length(53, one_tensor(R"({"dtype":"F32","shape":[],"data_offsets":[0,4]})") + " " +
                                std::string(4, '\0')),
            "safetensors data section holds 1 byte after its last tensor: a header length off by one, or bytes "
            "appended?"},
        Row{"header_above_16_mib", with_length((16u << 20) + 1, std::string((16u << 20) + 1, ' ')),
            "safetensors header of 16777217 bytes is larger than the 16777216 a header may have"},
        Row{"first_failing_entry_in_header_order",
            file_of(R"({"b":{"dtype":"I8","shape":[],"data_offsets":[0,1]},"a":{"shape":[]}})", 4),
            "tensor b has unsupported dtype: unsupported safetensors dtype I8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks a successful load in full: the order of the names, the fields of one tensor, and lookups
// that must find nothing.
TEST(RefinedCatalogLoad, SortedByNameBytesWithAbsoluteOffsets) {
  // The entries are in neither name nor offset order, with metadata among them, so a catalog that
  // kept the header's order would fail. The F16 ends at 14 and the F32 starts at 16, since it
  // needs a multiple of 4; the gap is allowed.
  const std::string header =
      R"({"a.b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]},"__metadata__":{"k":"v"},)"
      R"("a":{"dtype":"U32","shape":[1,1],"data_offsets":[0,4]},"a.b.c":{"dtype":"I32","shape":[1],"data_offsets":[4,8]},)"
      R"("B":{"dtype":"F16","shape":[],"data_offsets":[12,14]},"\u00e9":{"dtype":"F32","shape":[],"data_offsets":[16,20]}})";
  refined_test::TempDir dir;
  // 20 data bytes match the end of the last tensor exactly; one more would be refused as trailing
  // data.
  const auto path = dir.write("w.safetensors", file_of(header, 20));
  auto catalog = SafetensorsCatalog::load(path);
  ASSERT_TRUE(catalog.ok()) << catalog.error().to_string();
  EXPECT_EQ(catalog->path(), path);
  std::vector<std::string> names;
  for (const auto& info : catalog->tensors()) names.push_back(info.name);
  // Byte order puts "B" (0x42) before "a" (0x61) and a prefix before the longer name. The escaped
  // letter becomes two UTF-8 bytes starting with 0xC3, which sorts last only when bytes are
  // compared as unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.b", "a.b.c", "\xc3\xa9"}));

  const auto* ab = catalog->tensor("a.b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->dtype, DType::BF16);
  EXPECT_EQ(ab->shape, (std::vector<int32_t>{2}));
  // The file offset is the 8-byte length, then the header, then the tensor's own 8 from
  // data_offsets.
  EXPECT_EQ(ab->offset, 8 + header.size() + 8);
  EXPECT_EQ(ab->byte_length, 4u);
  EXPECT_EQ(catalog->tensor("a.b.c")->dtype, DType::I32);
  // "a." begins two of the stored names but is not one itself, so this shows that lookup takes
  // whole names, not prefixes.
  EXPECT_EQ(catalog->tensor("a."), nullptr);
  EXPECT_EQ(catalog->tensor("__metadata__"), nullptr);
}

// Tensors the model never reads count against the bound like the ones it does: a header past it
// is refused while it is parsed, the rest of it unread.
TEST(RefinedHostileCatalog, TensorCountIsBounded) {
  // Builds a header with metadata and `count` one-element F16 tensors. Tensor i takes bytes 2i to
  // 2i + 2, so they lie end to end and fill 2 x count data bytes, leaving the layout check nothing
  // to refuse. `tail` closes the object or breaks it.
  const auto header_of = [](size_t count, const std::string& tail) {
    std::string h = "{\"__metadata__\":{\"format\":\"mlx\"}";
    for (size_t i = 0; i < count; ++i) {
      h += ",\"unknown." + std::to_string(i) + "\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[" +
           std::to_string(2 * i) + "," + std::to_string(2 * i + 2) + "]}";
    }
    return h + tail;
  };
  const size_t bound = kelvo::kMaxModelTensors;
  // Exactly the permitted number of tensors, plus metadata, must load: the metadata does not use
  // up a tensor's place.
  auto full = SafetensorsCatalog::from_bytes(file_of(header_of(bound, "}"), 2 * bound), "w.safetensors");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->tensors().size(), bound);
  // The first tail gives valid JSON with one tensor too many. The second ends in broken JSON after
  // 200000 tensors, so a parser that read to the end would report a syntax error instead of the
  // count.
  for (const std::string& tail : {std::string("}"), std::string(",\"x\": never parsed")}) {
    // 200000 entries of at most 76 bytes come to about 15.2 million, under the 16777216 a header
    // may have. A much larger count would be refused for its length before the tensors are
    // counted.
    const size_t count = tail == "}" ? bound + 1 : 200000;
    auto refused = SafetensorsCatalog::from_bytes(file_of(header_of(count, tail), 2 * count), "w.safetensors");
    ASSERT_FALSE(refused.ok()) << count;
    // The number is written out, so changing kMaxModelTensors fails this test until the text is
    // updated.
    EXPECT_EQ(refused.error().to_string(),
              "safetensors header of w.safetensors names more than 16384 tensors, more than any model uses");
  }
}

// The error must carry the path as well as the system's reason, with its number, so that a user
// can tell which file is absent.
TEST(RefinedCatalogLoad, OpenFailureNamesThePath) {
  refined_test::TempDir dir;
  auto catalog = SafetensorsCatalog::load(dir / "absent.safetensors");
  ASSERT_FALSE(catalog.ok());
  EXPECT_EQ(catalog.error().to_string(), "cannot open safetensors " + (dir / "absent.safetensors").string() +
                                             ": No such file or directory (os error 2)");
}

// Three things that exist but are not regular files must be refused with a message naming their
// kind, not read or waited on.
TEST(RefinedCatalogLoad, OnlyARegularFileIsOpened) {
  refined_test::TempDir dir;
  const auto fifo = dir / "fifo.safetensors";
  // The FIFO has no writer, so a reader that opened it in the plain way would hang this test
  // rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.safetensors");
  // The link is followed: the error names the kind of its target, a character device, not the
  // link. Reading /dev/zero would never reach an end.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.safetensors");
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"fifo.safetensors", "a FIFO"}, {"dir.safetensors", "a directory"}, {"zero.safetensors", "a character device"}}) {
    // A FIFO without a writer would block a plain open for good.
    auto catalog = SafetensorsCatalog::load(dir / name);
    // The name is printed because the loop runs three cases through the same assertions.
    ASSERT_FALSE(catalog.ok()) << name;
    EXPECT_EQ(catalog.error().to_string(),
              "cannot open safetensors " + (dir / name).string() + ": is " + kind + ", not a regular file");
  }
}

// Covers the five accepted spellings, then texts that must be refused.
TEST(RefinedCatalogLoad, ParseDtypeTexts) {
  EXPECT_EQ(*parse_dtype("U32"), DType::U32);
  EXPECT_EQ(*parse_dtype("I32"), DType::I32);
  EXPECT_EQ(*parse_dtype("F16"), DType::F16);
  EXPECT_EQ(*parse_dtype("F32"), DType::F32);
  EXPECT_EQ(*parse_dtype("BF16"), DType::BF16);
  // Includes near misses: lower case, a trailing space and the empty text. They show that the
  // input is neither trimmed nor folded to one case.
  for (const char* text : {"F64", "I8", "BOOL", "bf16", "U32 ", ""}) {
    auto d = parse_dtype(text);
    ASSERT_FALSE(d.ok());
    // The refused text is repeated unchanged in the message, so for the empty one the message ends
    // in the space after "dtype".
    EXPECT_EQ(d.error().to_string(), "unsupported safetensors dtype " + std::string(text));
  }
}

}  // namespace

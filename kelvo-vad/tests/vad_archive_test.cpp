// The weight archive: the built-in blob, and the ordered checks of a tensor fetch.
#include <gtest/gtest.h>

#include <functional>

#include "kelvo/sha256.h"
#include "kelvo_vad/archive.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using kelvo::Json;

// Ties the embedded weights to one exact file by size and hash, then checks that the size
// constants used elsewhere agree with the length stored in the blob itself.
TEST(VadArchive, BuiltInBlobIsThePinnedFile) {
  const std::span<const uint8_t> blob = built_in_weights();
  // Fatal on mismatch, because the indexing below relies on the blob having its full size.
  ASSERT_EQ(blob.size(), kBuiltInBlobBytes);
  kelvo::Sha256 hash;
  hash.update(blob.data(), blob.size());
  EXPECT_EQ(hash.finish_hex(), "c59271c284ae9c8335d795d60e0bfdb71aaaceec578d9bd9ffc1b8153c319ea1");
  uint64_t header_len = 0;
  // Walks from the highest byte down, so blob[0] ends up as the lowest byte of the little-endian
  // length.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | blob[i];
  EXPECT_EQ(header_len, kBuiltInHeaderBytes);
  // The header's last byte is padding, which places the first data byte directly after a space.
  EXPECT_EQ(blob[8 + kBuiltInHeaderBytes - 1], ' ');
}

// Each tensor must start where the one before it ended, the first at 0 and the last ending at the
// data size. Together these rule out gaps, overlaps and leftover bytes.
TEST(VadArchive, BuiltInTensorsAreContiguousF32InTableOrder) {
  auto archive = Archive::built_in();
  ASSERT_TRUE(archive.ok()) << archive.error().to_string();
  EXPECT_EQ(archive->data.size(), kBuiltInDataBytes);
  uint64_t expected_start = 0;
  size_t i = 0;
  for (const auto& spec : testing::detector_tensor_specs()) {
    auto t = archive->tensor(spec.name);
    ASSERT_TRUE(t.ok()) << spec.name << ": " << t.error().to_string();
    EXPECT_EQ(t->shape, spec.shape) << spec.name;
    // Header order is data order.
    ASSERT_LT(i, archive->header.size());
    // The parsed header has to keep the file's key order. A container that sorted its keys would
    // put conv1.bias ahead of stft_conv.weight and fail here.
    EXPECT_EQ(std::next(archive->header.begin(), static_cast<long>(i)).key(), spec.name);
    const Json& offsets = archive->header[spec.name]["data_offsets"];
    EXPECT_EQ(offsets[0].get<uint64_t>(), expected_start) << spec.name;
    expected_start = offsets[1].get<uint64_t>();
    ++i;
  }
  EXPECT_EQ(expected_start, kBuiltInDataBytes);
  // The loop only looks up names from the table; this count also catches an extra entry in the
  // header.
  EXPECT_EQ(archive->header.size(), 15u);
}

// The shape is compared dimension by dimension, not by element count: {1, 128} and {128, 1} also
// describe 128 values and are still refused.
TEST(VadArchive, TensorValuesChecksTheExpectedShape) {
  auto archive = Archive::built_in();
  ASSERT_TRUE(archive.ok());
  auto good = tensor_values(*archive, "conv1.bias", {128});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->size(), 128u);
  for (std::initializer_list<uint64_t> shape :
       {std::initializer_list<uint64_t>{127}, {1, 128}, {128, 1}, {}}) {
    auto bad = tensor_values(*archive, "conv1.bias", shape);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "tensor conv1.bias has an unexpected shape");
  }
  // An unknown name is reported as missing, with no mention of the shape that was asked for.
  auto missing = tensor_values(*archive, "conv5.weight", {1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing tensor conv5.weight");
}

// One tensor "t" of 4 f32 values in a 16-byte data block; each row edits its header member
// and names the exact error of the first check that fails.
struct MutationCase {
  // Printed when a row fails, since all rows share one loop.
  const char* what;
  // Receives the intact entry and edits it in place; it may also replace the entry with another
  // JSON type.
  std::function<void(Json& member)> mutate;
  std::string message;  // empty: the fetch succeeds
};

// Covers the checks in a tensor fetch: type, shape, offsets, range, byte count, and element count
// against shape. In the overflow row the product is 2^62 * 8 * 4 = 2^67, which does not fit in 64
// bits and must be reported as a mismatch. The empty tensor at {16, 16} shows that a start equal
// to the data size is allowed when no bytes are read.
TEST(VadArchive, MutationTable) {
  const std::vector<MutationCase> cases = {
      {"intact", [](Json&) {}, ""},
      {"member not an object", [](Json& m) { m = Json::array({1}); }, "tensor t is not F32"},
      {"dtype lower case", [](Json& m) { m["dtype"] = "f32"; }, "tensor t is not F32"},
      {"dtype F16", [](Json& m) { m["dtype"] = "F16"; }, "tensor t is not F32"},
      {"dtype missing", [](Json& m) { m.erase("dtype"); }, "tensor t is not F32"},
      {"dtype a number", [](Json& m) { m["dtype"] = 32; }, "tensor t is not F32"},
      {"dtype checked before shape",
       [](Json& m) {
         // Two faults at once: the type message must win, which fixes the order of these two
         // checks.
         m["dtype"] = "BF16";
         m.erase("shape");
       },
       "tensor t is not F32"},
      {"shape missing", [](Json& m) { m.erase("shape"); }, "tensor shape is missing"},
      {"shape not an array", [](Json& m) { m["shape"] = 4; }, "tensor shape is missing"},
      {"negative dimension", [](Json& m) { m["shape"] = {-4}; }, "invalid tensor dimension"},
      {"fractional dimension", [](Json& m) { m["shape"] = {4.0}; }, "invalid tensor dimension"},
      {"text dimension", [](Json& m) { m["shape"] = {"4"}; }, "invalid tensor dimension"},
      {"offsets missing", [](Json& m) { m.erase("data_offsets"); }, "tensor offsets are missing"},
      {"offsets not an array", [](Json& m) { m["data_offsets"] = 16; }, "tensor offsets are missing"},
      {"one offset", [](Json& m) { m["data_offsets"] = {0}; }, "tensor t has invalid offsets"},
      {"three offsets", [](Json& m) { m["data_offsets"] = {0, 8, 16}; }, "tensor t has invalid offsets"},
      {"negative start", [](Json& m) { m["data_offsets"] = {-4, 16}; }, "invalid tensor start"},
      {"text start", [](Json& m) { m["data_offsets"] = {"0", 16}; }, "invalid tensor start"},
      {"negative end", [](Json& m) { m["data_offsets"] = {0, -16}; }, "invalid tensor end"},
      {"start after end", [](Json& m) { m["data_offsets"] = {8, 4}; }, "tensor t exceeds model data"},
      {"end past the data", [](Json& m) { m["data_offsets"] = {0, 20}; }, "tensor t exceeds model data"},
      {"odd byte count", [](Json& m) { m["data_offsets"] = {0, 6}; }, "tensor t has invalid F32 data"},
      {"too few elements", [](Json& m) { m["shape"] = {3}; }, "tensor t shape does not match its data"},
      {"zero dimension", [](Json& m) { m["shape"] = {0, 4}; }, "tensor t shape does not match its data"},
      {"overflowing product",
       [](Json& m) { m["shape"] = {uint64_t{1} << 62, 8, 4}; },
       "tensor t shape does not match its data"},
      {"matching 2-d shape", [](Json& m) { m["shape"] = {2, 2}; }, ""},
      {"scalar shape holds one value",
       [](Json& m) {
         // A shape with no dimensions has an empty product of 1, so exactly 4 bytes must belong to
         // it. Offsets 4 to 8 also show that a tensor need not start at 0.
         m["shape"] = Json::array();
         m["data_offsets"] = {4, 8};
       },
       ""},
      {"empty tensor", [](Json& m) { m["shape"] = {0}; m["data_offsets"] = {16, 16}; }, ""},
  };
  // Sixteen bytes hold four F32 values. That is why {0, 20} runs past the end, while {0, 6} is in
  // range but not a multiple of 4.
  const std::vector<uint8_t> data = {0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 64};
  for (const MutationCase& c : cases) {
    // Built afresh for each row, so one row's edit cannot leak into the next.
    Json member = {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0, 16}}};
    c.mutate(member);
    Json header = Json::object();
    header["t"] = member;
    // The edited entry is written as JSON text and parsed again, so the fetch sees it as it would
    // come from an archive.
    const std::vector<uint8_t> blob = testing::make_safetensors(header, data);
    auto archive = Archive::parse(blob);
    // Parsing has to succeed even for the damaged rows: faults inside an entry are reported only
    // when that tensor is fetched.
    ASSERT_TRUE(archive.ok()) << c.what;
    auto t = archive->tensor("t");
    if (c.message.empty()) {
      ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().to_string();
    } else {
      ASSERT_FALSE(t.ok()) << c.what;
      EXPECT_EQ(t.error().to_string(), c.message) << c.what;
    }
  }
}

// Checks the numbers themselves, where the mutation table checks only success or the error text.
// The negative value also exercises the sign bit, which sits in the last byte of a little-endian
// float. Values come back as one flat list in file order, with the shape kept beside them.
TEST(VadArchive, DecodesLittleEndianValues) {
  Json header = {{"t", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}}};
  const std::vector<uint8_t> data = {0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 192};
  const std::vector<uint8_t> blob = testing::make_safetensors(header, data);
  auto archive = Archive::parse(blob);
  ASSERT_TRUE(archive.ok());
  auto t = archive->tensor("t");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->values, (std::vector<float>{1.0f, 2.0f, 3.0f, -4.0f}));
  EXPECT_EQ(t->shape, (std::vector<uint64_t>{2, 2}));
}

// An array is valid JSON, so parsing accepts it; the lookup must then answer "missing" and not
// fail on the header's type. The data block is empty here too.
TEST(VadArchive, HeaderThatIsNotAnObjectHasNoTensors) {
  const std::vector<uint8_t> blob = testing::make_safetensors(Json::array({1, 2}), {});
  auto archive = Archive::parse(blob);
  ASSERT_TRUE(archive.ok());
  auto t = archive->tensor("conv1.bias");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "missing tensor conv1.bias");
}

// Unlike faults in a single entry, damage to the framing or to the JSON text is refused by the
// parse itself.
TEST(VadArchive, ParseRefusesBrokenBlobs) {
  // Too short for the length field.
  const std::vector<uint8_t> short_blob = {1, 0, 0};
  auto a = Archive::parse(short_blob);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "weight archive of 3 bytes is too short for its header length");
  // A header length beyond the blob.
  std::vector<uint8_t> long_header = {200, 0, 0, 0, 0, 0, 0, 0, '{', '}'};
  auto b = Archive::parse(long_header);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(),
            "weight archive header of 200 bytes exceeds the archive of 10 bytes");
  // A syntax error is the JSON reader's own error; so is a duplicate key.
  for (std::string text : {std::string("{\"t\":"), std::string("{\"t\":1,\"t\":2}")}) {
    std::vector<uint8_t> blob(8, 0);
    // One byte is enough for the length, as the texts have 5 and 13 characters; the other seven
    // stay zero.
    blob[0] = static_cast<uint8_t>(text.size());
    blob.insert(blob.end(), text.begin(), text.end());
    auto c = Archive::parse(blob);
    ASSERT_FALSE(c.ok()) << text;
    // Comparing with the reader's own error keeps its wording out of this test, and requires that
    // the archive passes it on with nothing added.
    EXPECT_EQ(c.error().to_string(), kelvo::read_json_strict(text).error().to_string());
  }
}

}  // namespace
}  // namespace kelvo_vad

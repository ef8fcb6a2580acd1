// Quantised weights of the runtime: both loaders with their faults, the caches, the projection
// on our 4-bit kernel and MXFP8, the row lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "encoder_test_support.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::make_mxfp8;
using draft_test::make_q4;
using draft_test::quant_summary;
using draft_test::TempDir;
using kelvo_mlx::Array;
using kelvo_testsupport::TensorData;

// The bare prefix the loader takes; the fixtures store the tensors as this name plus ".weight",
// ".scales" and ".biases".
constexpr const char* kName = "encoder.transformer_layers.0.attention.wq";

// Each test gets a new fixture, so the temporary directory, the file counter and the random
// sequence start afresh and no test depends on the order they run in. The protected helpers write
// a weights file, open a runtime over it and bring results back to host memory.
class QuantizedWeights : public ::testing::Test {
 protected:
  // A runtime over a weights file holding `tensors`, with the given quantisation settings.
  // Misaligned files are not mapped in the default mode, so their weights come from the MLX map;
  // aligned ones are mapped in place.
  MlxRealtimeRuntime runtime_over(const std::vector<TensorData>& tensors,
                                  std::optional<config::ModelConfigSummary> summary,
                                  bool mapped = false) {
    // The counter gives every runtime its own file. Tests that hold several runtimes at once would
    // otherwise overwrite weights an earlier one may still have mapped.
    const auto path = dir_ / ("w" + std::to_string(files_++) + ".safetensors");
    kelvo_testsupport::SafetensorsWriteOptions options;
    options.misaligned = !mapped;
    // Works on a copy, because the padding tensor below must not reach the caller's list, which
    // the tests reuse for further cases.
    std::vector<TensorData> all = tensors;
    // A four-byte tensor first, so even a file of byte tensors is misaligned.
    if (!mapped) all.push_back(TensorData{"unused.pad", "F32", {1}, std::string(4, '\0')});
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns a runtime.
    EXPECT_TRUE(kelvo_testsupport::write_safetensors(path, all, options).ok());
    return MlxRealtimeRuntime(path, std::nullopt, std::move(summary));
  }

  // Brings an array to the host as Float32 whatever type it has, so BF16 and Float32 results
  // compare alike. The contiguous step lays a strided or broadcast result out row by row, which
  // the callers' row * width + column indexing relies on. A failed read records a test failure and
  // gives an empty vector.
  static std::vector<float> host(const Array& a) {
    auto f = a.astype(kelvo_mlx::DType::Float32, draft_stream());
    EXPECT_TRUE(f.ok());
    auto c = f->contiguous(false, draft_stream());
    auto v = c->to_vec_f32();
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::vector<float>{};
  }

  TempDir dir_;
  int files_ = 0;
  // The fixed seed makes failures repeatable; matrices drawn one after another within a test still
  // differ.
  std::mt19937 rng_{7};
};

// Each table entry breaks one condition, and the exact message shows which check answered. The "4
// bit mxfp8" entry, for example, has complete 4-bit tensors, so only the configuration can be
// refused. Every file here is misaligned, which sends the load through the MLX map rather than the
// in-place mapping.
TEST_F(QuantizedWeights, LinearFaultsInTheirOrder) {
  auto q4 = make_q4(rng_, kName, 16, 64).tensors;
  // Takes the list by value, so removing a tensor leaves the original whole for the next case. The
  // full name must match, not just the ending.
  auto without = [&](std::vector<TensorData> t, const std::string& suffix) {
    std::erase_if(t, [&](const TensorData& d) { return d.name == std::string(kName) + suffix; });
    return t;
  };
  // The variants below overwrite element 1, so they rely on the maker putting the scales second.
  // With 64 columns in groups of 32, the right scales shape is [16, 2].
  auto mx = make_mxfp8(rng_, kName, 16, 64).tensors;
  auto mx_with_biases = mx;
  mx_with_biases.push_back(draft_test::bf16(std::string(kName) + ".biases", {16, 2}, std::vector<float>(32, 0.0f)));
  // Four 8-bit values fit one 32-bit word, so 12 packed columns mean 48 inputs: one full group of
  // 32 and 16 left over. The scales are replaced by a plain [16, 1] tensor so that the width is
  // what gets reported.
  auto mx_narrow = make_mxfp8(rng_, kName, 16, 48).tensors;  // 12 packed columns
  mx_narrow[1] = TensorData{std::string(kName) + ".scales", "U8", {16, 1}, std::string(16, '\x7f')};
  auto mx_bad_scales = mx;
  mx_bad_scales[1] = TensorData{std::string(kName) + ".scales", "U8", {16, 3}, std::string(48, '\x7f')};
  // The shape [16, 2] is the correct one here, which leaves the element type as the only thing
  // wrong.
  auto mx_bad_type = mx;
  mx_bad_type[1] = draft_test::bf16(std::string(kName) + ".scales", {16, 2}, std::vector<float>(32, 1.0f));
  // Holds the same 32 values as a [16, 2] tensor but in one dimension, so a check on the element
  // count alone would miss it.
  auto q4_flat_scales = q4;
  q4_flat_scales[1] = draft_test::bf16(std::string(kName) + ".scales", {32}, std::vector<float>(32, 1.0f));

  const std::string n = kName;
  struct Case {
    const char* what;
    std::vector<TensorData> tensors;
    std::optional<config::ModelConfigSummary> summary;
    std::string message;
  };
  // The huge group is 2^31 = 2147483648, one past the largest signed 32-bit value: it must be
  // refused, not wrapped to a negative size. Group 0 gives the same message as a missing summary.
  const std::vector<Case> cases = {
      {"no summary", q4, std::nullopt, "runtime requires config.quantization bits/group_size"},
      {"group 0", q4, quant_summary(4, 0, "affine"), "runtime requires config.quantization bits/group_size"},
      {"huge group", q4, quant_summary(4, 1ull << 31, "affine"), "invalid quantization group_size: 2147483648"},
      {"4 bit mxfp8", q4, quant_summary(4, 32, "mxfp8"), "unsupported quantization config for " + n},
      {"8 bit affine", q4, quant_summary(8, 32, "affine"), "unsupported quantization config for " + n},
      {"8 bit group 64", mx, quant_summary(8, 64, "mxfp8"), "unsupported quantization config for " + n},
      {"6 bit", q4, quant_summary(6, 64, "affine"), "unsupported quantization config for " + n},
      {"no weight", without(q4, ".weight"), quant_summary(4, 32, "affine"), "missing packed weight for " + n},
      {"no scales", without(q4, ".scales"), quant_summary(4, 32, "affine"), "missing scales for " + n},
      {"no biases", without(q4, ".biases"), quant_summary(4, 32, "affine"), "missing biases for " + n},
      {"flat scales", q4_flat_scales, quant_summary(4, 32, "affine"), "unexpected scales shape for " + n + ": [32]"},
      {"mx no weight", without(mx, ".weight"), quant_summary(8, 32, "mxfp8"), "missing MXFP8 packed weight for " + n},
      {"mx no scales", without(mx, ".scales"), quant_summary(8, 32, "mxfp8"), "missing MXFP8 scales for " + n},
      {"mx biases", mx_with_biases, quant_summary(8, 32, "mxfp8"), "unexpected MXFP8 biases for " + n},
      {"mx scale type", mx_bad_type, quant_summary(8, 32, "mxfp8"), "MXFP8 dtype mismatch for " + n},
      {"mx 48 wide", mx_narrow, quant_summary(8, 32, "mxfp8"),
       "MXFP8 input dim 48 is not divisible by group_size 32 for " + n},
      {"mx scales shape", mx_bad_scales, quant_summary(8, 32, "mxfp8"),
       "MXFP8 scales shape mismatch for " + n + ": got [16, 3], expected [16, 2]"},
  };
  // A new runtime per case, so no cached record from an earlier case can answer the load.
  for (const Case& c : cases) {
    auto runtime = runtime_over(c.tensors, c.summary);
    auto r = runtime.load_quantized_linear(kName);
    ASSERT_FALSE(r.ok()) << c.what;
    // Confirms that the misaligned file was not mapped in place, so the message comes from the
    // loader this test is about.
    EXPECT_FALSE(runtime.mmap_weights.has_value());
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    // A failed load must leave no record behind, since a later call would take it from the cache
    // as a good one.
    EXPECT_TRUE(runtime.linear_weights.empty()) << c.what;
  }
}

// The same loads over aligned files. Here a missing 4-bit tensor is reported by the catalog, so
// its message differs from the "missing biases" text of the other loader.
TEST_F(QuantizedWeights, MappedLoadersUseTheCatalogChecks) {
  const std::string n = kName;
  auto q4 = make_q4(rng_, kName, 16, 64).tensors;
  auto mx = make_mxfp8(rng_, kName, 16, 64).tensors;
  auto q4_no_biases = q4;
  // Drops the biases, which relies on the maker putting them last.
  q4_no_biases.pop_back();
  auto mx_with_biases = mx;
  // The other loader refuses this same extra tensor with "unexpected MXFP8 biases"; the mapped one
  // must load it.
  mx_with_biases.push_back(draft_test::bf16(n + ".biases", {16, 2}, std::vector<float>(32, 0.0f)));

  auto ok = runtime_over(q4, quant_summary(4, 32, "affine"), true);
  auto w = ok.load_quantized_linear(kName);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_TRUE(ok.mmap_weights.has_value());
  EXPECT_EQ(w->in_dim, 64);
  EXPECT_EQ(w->out_dim, 16);

  auto missing = runtime_over(q4_no_biases, quant_summary(4, 32, "affine"), true);
  auto r = missing.load_quantized_linear(kName);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("SafetensorsCatalog::q4_tensor"), std::string::npos) << r.error().to_string();

  // The mapped MXFP8 path reads only the weight and scales entries.
  auto mapped_mx = runtime_over(mx_with_biases, quant_summary(8, 32, "mxfp8"), true);
  auto m = mapped_mx.load_quantized_linear(kName);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->in_dim, 64);
}

TEST_F(QuantizedWeights, MxfpShapeFaults) {
  const std::string n = kName;
  // Calls the shape check directly. Only shapes and the group size matter here, so the values are
  // all zero.
  auto packed = Array::from_i32_slice(std::vector<int32_t>(16 * 8, 0), {16, 8})->astype(kelvo_mlx::DType::Uint32, draft_stream());
  auto scales = Array::from_i32_slice(std::vector<int32_t>(16, 0), {16, 1})->astype(kelvo_mlx::DType::Uint8, draft_stream());
  auto cube = Array::from_i32_slice(std::vector<int32_t>(16, 0), {16, 1, 1})->astype(kelvo_mlx::DType::Uint8, draft_stream());
  EXPECT_EQ(mxfp8_dims(*packed, *scales, n, 16).error().to_string(), "MXFP8 group_size mismatch for " + n + ": 16");
  EXPECT_EQ(mxfp8_dims(*packed, *cube, n, 32).error().to_string(),
            "MXFP8 shape mismatch for " + n + ": packed=[16, 8], scales=[16, 1, 1]");
  auto dims = mxfp8_dims(*packed, *scales, n, 32);
  ASSERT_TRUE(dims.ok());
  // The pair is input width, then output width: 8 packed words of 4 values give 32, and the 16
  // rows are the outputs.
  EXPECT_EQ(*dims, std::make_pair(32, 16));
}

TEST_F(QuantizedWeights, CacheHoldsTheRecordUntilReload) {
  auto m = make_q4(rng_, kName, 16, 64);
  auto runtime = runtime_over(m.tensors, quant_summary(4, 32, "affine"));
  auto first = runtime.load_quantized_linear(kName);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->in_dim, 64);
  EXPECT_EQ(first->out_dim, 16);
  // The cached record answers without consulting the configuration again.
  runtime.config.model_config.reset();
  auto second = runtime.load_quantized_linear(kName);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->in_dim, 64);
  // Copies share the arrays.
  EXPECT_EQ(std::get<kelvo_mlx::QuantizedMatrix>(first->matrix).weight().raw().id(),
            std::get<kelvo_mlx::QuantizedMatrix>(second->matrix).weight().raw().id());
  // Reloading drops the cached records, so the next load has to consult the configuration that was
  // reset above. Its failure also proves that the second load was answered from the cache.
  ASSERT_TRUE(runtime.load().ok());
  EXPECT_TRUE(runtime.linear_weights.empty());
  EXPECT_EQ(runtime.load_quantized_linear(kName).error().to_string(),
            "runtime requires config.quantization bits/group_size");
}

// x times the dense reference, in double.
std::vector<float> reference_product(const std::vector<float>& x, int rows, const draft_test::Q4Matrix& m) {
  // The dense matrix is stored as outputs by inputs, so each result is the dot product of an input
  // row with a matrix row. Summing in double keeps the reference's own rounding far below the 1e-4
  // tolerance of the comparison.
  std::vector<float> out(static_cast<size_t>(rows) * m.rows);
  for (int r = 0; r < rows; ++r) {
    for (int o = 0; o < m.rows; ++o) {
      double acc = 0;
      for (int i = 0; i < m.cols; ++i) acc += double{x[static_cast<size_t>(r) * m.cols + i]} * m.dense[static_cast<size_t>(o) * m.cols + i];
      out[static_cast<size_t>(r) * m.rows + o] = static_cast<float>(acc);
    }
  }
  return out;
}

// The sizes 5, 24 and 128 all differ, so a transposed product or a swapped dimension shows up in
// the shape or the values.
TEST_F(QuantizedWeights, ProjectMatchesTheDenseProductInBothSchemes) {
  for (bool mxfp8 : {false, true}) {
    auto m = mxfp8 ? make_mxfp8(rng_, kName, 24, 128) : make_q4(rng_, kName, 24, 128);
    auto runtime = runtime_over(m.tensors, mxfp8 ? quant_summary(8, 32, "mxfp8") : quant_summary(4, 32, "affine"));
    auto w = runtime.load_quantized_linear(kName);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(5 * 128);
    for (float& v : x) v = u(rng_);
    auto y = w->project(*Array::from_f32_slice(x, {5, 128}), draft_stream());
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (std::vector<int32_t>{5, 24}));
    const auto got = host(*y);
    const auto want = reference_product(x, 5, m);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << (mxfp8 ? "mxfp8 " : "q4 ") << i;
    // A wrong input width is an error before MLX sees it.
    auto bad = w->project(*Array::from_f32_slice(std::vector<float>(64, 0), {1, 64}), draft_stream());
    // The input is 64 wide where the matrix takes 128. Both schemes must report it with the same
    // message.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "mlx-c call failed in mlx_quantized_matmul: code -1");
  }
}

TEST_F(QuantizedWeights, EmbeddingLookupsInBothSchemes) {
  const std::string e = "decoder.tok_embeddings";
  // Bit 0 picks the scheme and bit 1 the loader, so 0 to 3 cover every pairing; variant 2, for
  // example, is 4-bit from a mapped file.
  for (int variant = 0; variant < 4; ++variant) {
    const bool mxfp8 = variant & 1;
    const bool mapped = variant & 2;
    SCOPED_TRACE(std::string(mxfp8 ? "mxfp8" : "q4") + (mapped ? " mapped" : " map"));
    auto m = mxfp8 ? make_mxfp8(rng_, e, 10, 64) : make_q4(rng_, e, 10, 64);
    auto runtime = runtime_over(m.tensors, mxfp8 ? quant_summary(8, 32, "mxfp8") : quant_summary(4, 32, "affine"), mapped);
    auto emb = runtime.load_quantized_embedding();
    ASSERT_TRUE(emb.ok()) << emb.error().to_string();
    EXPECT_EQ(emb->vocab_size, 10);
    EXPECT_EQ(emb->dim, 64);
    EXPECT_EQ(emb->bits, mxfp8 ? 8 : 4);
    EXPECT_EQ(runtime.embedding_weights.count(e), 1u);

    // With 10 rows, 10 is the first id out of range. One bad id fails the whole lookup even beside
    // a valid one, and the message names it. MLX does not check indices itself, so this has to be
    // caught earlier.
    EXPECT_EQ(emb->lookup({3, 10}, draft_stream()).error().to_string(), "token id out of range: 10");
    EXPECT_EQ(emb->lookup({-1}, draft_stream()).error().to_string(), "token id out of range: -1");
    // The ids are out of ascending order on purpose: results must follow the request, row 7 first
    // and then row 2.
    auto rows = emb->lookup({7, 2}, draft_stream());
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->shape(), (std::vector<int32_t>{2, 64}));
    const auto got = host(*rows);
    // Rows come out in the scales' type (BF16 for 4-bit affine), as MLX dequantises them.
    for (int i = 0; i < 64; ++i) {
      ASSERT_NEAR(got[i], m.dense[7 * 64 + i], 1e-3);
      ASSERT_NEAR(got[64 + i], m.dense[2 * 64 + i], 1e-3);
    }

    // The device-held token plus an audio row; a position past the rows gives the bare row.
    std::vector<float> audio(3 * 64);
    // Neighbouring audio rows differ by 64 * 0.002 = 0.128 in every column, far more than the
    // tolerance near 1, so adding the wrong row is caught.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.002f * static_cast<float>(i);
    auto audio_arr = *Array::from_f32_slice(audio, {3, 64});
    auto token = *Array::from_i32_slice({5}, {1});
    // Position 1 lies inside the three audio rows, 3 is the first past them and 100 is far beyond.
    for (uint64_t pos : {uint64_t{1}, uint64_t{3}, uint64_t{100}}) {
      auto row = emb->lookup_gpu_token_with_audio_row(token, audio_arr, pos, draft_stream());
      ASSERT_TRUE(row.ok()) << row.error().to_string();
      EXPECT_EQ(row->shape(), (std::vector<int32_t>{1, 64}));
      const auto r = host(*row);
      for (int i = 0; i < 64; ++i) {
        const float add = pos < 3 ? audio[pos * 64 + i] : 0.0f;
        // MXFP8 rows are dequantised to BF16 and the audio row joins them in that type.
        const float want = m.dense[5 * 64 + i] + add;
        // BF16 keeps 8 significant bits, so neighbouring values lie up to 1/128, about 0.0078,
        // apart in relative terms; hence 8e-3, scaled by the value once it exceeds 1. The 4-bit
        // sum must hold to 1e-5, which a sum rounded to BF16 would not meet.
        ASSERT_NEAR(r[i], want, mxfp8 ? 8e-3 * std::max(1.0f, std::fabs(want)) : 1e-5) << pos;
      }
    }
  }
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend

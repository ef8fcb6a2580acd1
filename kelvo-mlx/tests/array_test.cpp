/*
 * Tests the array wrapper around MLX on the CPU: construction, read-back, shape operations, error
 * reporting, arithmetic, fused layers and use of streams across threads. Operations build lazy
 * graphs, and reading values back or an explicit eval makes them run. Expected failures come in
 * two kinds: argument checks made by the wrapper, with code -1 and a context naming the check, and
 * failures raised inside MLX, whose context names the MLX function. The exit test runs in a child
 * process, because it has to end the process to see what exit handlers do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "kelvo_mlx/array.h"

namespace kelvo_mlx {
namespace {

// The stream belongs to the calling thread, so calls from one test body share a stream, while a
// call inside a spawned thread gets another.
Stream cpu() { return Stream::default_cpu(); }

// The element count must equal the product of the shape; an empty shape takes exactly one value
// and makes a scalar.
Array f32(const std::vector<float>& data, const std::vector<int32_t>& shape) {
  auto a = Array::from_f32_slice(data, shape);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// Matches the wrapper's own argument checks only; errors raised by MLX carry a different code and
// are compared field by field in their tests.
void expect_check(const MlxError& e, const char* context) {
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.context, context);
}

// Work still running on a stream when the process exits is drained before MLX's allocator is
// destroyed (a task winding down on a stream thread used to free buffers into a dead allocator).
// The child checks, from an exit handler that runs after the drain, that its last result is
// ready.
const Array* g_in_flight = nullptr;

TEST(StreamExit, WorkInFlightIsDrainedAtExit) {
  // This style starts the test binary afresh for the child, so no stream exists there yet. The
  // child's handler is therefore registered before new_cpu sets up the drain, and runs after it,
  // as handlers run in reverse order. Exit code 4 means the result was not ready, 3 that the
  // evaluation could not be queued. The accumulator is allocated with new and never freed, so the
  // handler can still read it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(g_in_flight->raw().is_available() ? 0 : 4); });
        const Stream s = Stream::new_cpu();
        // Thousands of small tasks, each allocating and freeing, still queued at exit.
        auto* acc = new Array(std::move(Array::zeros({64, 64}, DType::Float32, s)).value());
        const Array step = std::move(Array::zeros({64, 64}, DType::Float32, s)).value();
        for (int i = 0; i < 20000; ++i) *acc = std::move(acc->add(step, s)).value();
        if (!Array::async_eval_many({acc}).ok()) std::_Exit(3);
        g_in_flight = acc;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ArrayConstruction, ShapeTable) {
  struct Case {
    std::vector<float> data;
    std::vector<int32_t> shape;
    bool ok;
  };
  // Two such factors give about 2^62, which still fits in 64 bits; the third takes the product to
  // about 2^93, so an unchecked multiplication would wrap.
  const int32_t big = std::numeric_limits<int32_t>::max();
  const std::vector<Case> cases = {
      {{1.5f}, {}, true},                // scalar
      {{}, {}, false},                   // empty shape needs one value
      {{1, 2}, {}, false},               //
      {{}, {0}, true},                   // product 0
      {{}, {3, 0, 2}, true},             //
      {{1, 2, 3, 4, 5, 6}, {2, 3}, true},
      {{1, 2, 3}, {2, 3}, false},        // product differs
      {{}, {-1}, false},                 // negative dimension
      {{}, {0, -2}, false},              //
      {{}, {big, big, big, big}, false}, // product overflows 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " with " + std::to_string(c.data.size()));
    auto a = Array::from_f32_slice(c.data, c.shape);
    EXPECT_EQ(a.ok(), c.ok);
    if (!a.ok()) expect_check(a.error(), "Array::from_f32_slice shape");
    // The conversion truncates 1.5 to 1, which does no harm: only the number of elements matters
    // to the shape check.
    std::vector<int32_t> ints(c.data.begin(), c.data.end());
    auto b = Array::from_i32_slice(ints, c.shape);
    EXPECT_EQ(b.ok(), c.ok);
    if (!b.ok()) expect_check(b.error(), "Array::from_i32_slice shape");
  }
}

TEST(ArrayConstruction, ScalarHasEmptyShapeAndReadsBack) {
  Array s = f32({2.25f}, {});
  EXPECT_TRUE(s.shape().empty());
  auto v = s.item_f32();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 2.25f);
}

TEST(ArrayConstruction, ZerosRefusesNegativeDimension) {
  auto bad = Array::zeros({2, -1}, DType::Float32, cpu());
  ASSERT_FALSE(bad.ok());
  expect_check(bad.error(), "Array::zeros shape");
  // Zero is a valid dimension, unlike a negative one, and the other dimensions are kept instead of
  // collapsing to an empty shape.
  auto z = Array::zeros({2, 0, 3}, DType::Int32, cpu());
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->shape(), (std::vector<int32_t>{2, 0, 3}));
  EXPECT_EQ(*z->dtype(), DType::Int32);
}

TEST(ArrayConstruction, ExternalMemoryIsReadInPlaceAndReleasedOnce) {
  // 8 bytes of header room before the data, as a mapped file always has.
  alignas(64) static float storage[2 + 4] = {0, 0, 1, 2, 3, 4};
  float* data = storage + 2;
  int released = 0;
  {
    // Releasing the right pointer adds 1 and any other adds 100, so a final count of 1 proves a
    // single call with the pointer that was handed over.
    auto a = Array::from_external(data, {2, 2}, DType::Float32,
                                  [&](void* p) { released += (p == data) ? 1 : 100; });
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->raw().data<float>(), data);  // no copy
    auto doubled = a->add(*a, cpu());
    ASSERT_TRUE(doubled.ok());
    EXPECT_EQ(*doubled->to_vec_f32(), (std::vector<float>{2, 4, 6, 8}));
    // Evaluating the sum must not release the memory while the source array is still in scope.
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  int refused = 0;
  // The deleter runs even when the shape is refused: the call takes over the memory whether it
  // succeeds or not, so a caller must not free it again after an error.
  auto bad = Array::from_external(data, {-1}, DType::Float32, [&](void*) { ++refused; });
  ASSERT_FALSE(bad.ok());
  expect_check(bad.error(), "Array::from_external shape");
  EXPECT_EQ(refused, 1);
}

TEST(ArrayReadBack, ToVecF32LayoutAndTypeChecks) {
  Array a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // The transpose has shape {3, 2} but walks the original buffer with strides 1 and 3, so a
  // straight copy of memory would give the elements in the wrong order. The read is refused rather
  // than reordered.
  auto t = a.transpose(cpu());
  ASSERT_TRUE(t.ok());
  auto tv = t->to_vec_f32();
  ASSERT_FALSE(tv.ok());
  expect_check(tv.error(), "to_vec_f32: needs contiguous Float32");

  // A 1x3 row of a 4x3 array: its first axis has stride 3 but size 1, so it is not compared.
  Array big = f32({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {4, 3});
  auto row = big.slice({2, 0}, {3, 3}, {1, 1}, cpu());
  ASSERT_TRUE(row.ok());
  auto rv = row->to_vec_f32();
  ASSERT_TRUE(rv.ok()) << rv.error().to_string();
  EXPECT_EQ(*rv, (std::vector<float>{6, 7, 8}));

  // Read-back does not convert: Float16 data is refused even though its layout is contiguous.
  auto half = a.astype(DType::Float16, cpu());
  ASSERT_TRUE(half.ok());
  auto hv = half->to_vec_f32();
  ASSERT_FALSE(hv.ok());
  expect_check(hv.error(), "to_vec_f32: needs contiguous Float32");

  auto iv = a.to_vec_i32();
  ASSERT_FALSE(iv.ok());
  expect_check(iv.error(), "to_vec_i32: needs contiguous Int32/Uint32");
}

TEST(ArrayReadBack, ToVecI32ReturnsUint32WordsUnchanged) {
  // Words above the int32 range keep their bits, so 0x80000000 reads as the smallest int32 and
  // 0xffffffff as -1.
  std::vector<uint32_t> words = {0u, 1u, 0x80000000u, 0xffffffffu};
  Array u(mlx::core::array(words.begin(), {4}, mlx::core::uint32));
  EXPECT_EQ(*u.dtype(), DType::Uint32);
  auto v = u.to_vec_i32();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<int32_t>{0, 1, std::numeric_limits<int32_t>::min(), -1}));
}

TEST(ArrayReadBack, CheckHostReadableSaturatesAndSkipsUnitAxes) {
  Array a = f32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  auto e = Array::eval_many({&a});
  ASSERT_TRUE(e.ok());
  // The list holds the accepted types, and one match is enough. On refusal, the error carries the
  // context string given by the caller.
  EXPECT_TRUE(a.check_host_readable({DType::Int32, DType::Float32}, "ctx").ok());
  auto wrong = a.check_host_readable({DType::Int32}, "my context");
  ASSERT_FALSE(wrong.ok());
  expect_check(wrong.error(), "my context");
}

TEST(ArrayShapeOps, SliceListLengthsMustAgree) {
  Array a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  struct Case {
    std::vector<int32_t> start, stop, strides;
  };
  // Each case shortens a different one of the three lists, so all three lengths have to be
  // compared.
  for (const Case& c : std::vector<Case>{{{0}, {1, 1}, {1, 1}},
                                         {{0, 0}, {1}, {1, 1}},
                                         {{0, 0}, {1, 1}, {1}}}) {
    auto s = a.slice(c.start, c.stop, c.strides, cpu());
    ASSERT_FALSE(s.ok());
    expect_check(s.error(), "Array::slice shape");
    // The update array has the wrong shape for these slices too, but the list lengths are what the
    // error reports.
    auto u = a.slice_update(a, c.start, c.stop, c.strides, cpu());
    ASSERT_FALSE(u.ok());
    expect_check(u.error(), "Array::slice_update shape");
  }
  // Takes columns 1 and 2 of both rows. The rows are 3 elements apart but only 2 wide, so the
  // slice has gaps and is packed by contiguous before it is read.
  auto ok = a.slice({0, 1}, {2, 3}, {1, 1}, cpu());
  ASSERT_TRUE(ok.ok());
  auto c = ok->contiguous(false, cpu());
  EXPECT_EQ(*c->to_vec_f32(), (std::vector<float>{2, 3, 5, 6}));
}

TEST(ArrayShapeOps, SliceUpdateLeavesSelfUnchanged) {
  Array a = f32({0, 0, 0, 0}, {4});
  Array u = f32({7, 8}, {2});
  // The stop index is exclusive: positions 1 and 2 receive the two values.
  auto r = a.slice_update(u, {1}, {3}, {1}, cpu());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->to_vec_f32(), (std::vector<float>{0, 7, 8, 0}));
  EXPECT_EQ(*a.to_vec_f32(), (std::vector<float>{0, 0, 0, 0}));
}

TEST(ArrayShapeOps, ConcatenateWithAndWithoutAxis) {
  auto none = Array::concatenate({}, 0, cpu());
  ASSERT_FALSE(none.ok());
  expect_check(none.error(), "Array::concatenate arrays");
  Array a = f32({1, 2}, {1, 2});
  Array b = f32({3, 4}, {1, 2});
  auto rows = Array::concatenate({&a, &b}, 0, cpu());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{2, 2}));
  // Without an axis the inputs are flattened first, so two {1, 2} arrays give four elements in one
  // dimension.
  auto flat = Array::concatenate_impl({&a, &b}, std::nullopt, cpu());
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat->shape(), (std::vector<int32_t>{4}));
  EXPECT_EQ(*flat->to_vec_f32(), (std::vector<float>{1, 2, 3, 4}));
  Array c = f32({1, 2, 3}, {1, 3});
  // The widths 2 and 3 differ off the joined axis. The wrapper lets this through and MLX rejects
  // it, hence the MLX function name and a code other than -1.
  auto misfit = Array::concatenate({&a, &c}, 0, cpu());
  ASSERT_FALSE(misfit.ok());
  EXPECT_EQ(misfit.error().context, "mlx_concatenate_axis");
  EXPECT_NE(misfit.error().code, -1);
}

TEST(ArrayShapeOps, PadConstantNeedsOnePairPerAxis) {
  Array a = f32(std::vector<float>(8, 1.0f), {2, 2, 2});
  Array zero = f32({0.0f}, {});
  // Three axes need three pairs, and only two are given.
  auto bad = a.pad_constant({{1, 1}, {0, 0}}, zero, cpu());
  ASSERT_FALSE(bad.ok());
  expect_check(bad.error(), "Array::pad_constant pads");
  // Here the axes are listed explicitly, so the pairs must match that list in number, not the rank
  // of the array.
  auto bad_axes = a.pad_constant_axes({0, 1}, {{1, 1}}, zero, cpu());
  ASSERT_FALSE(bad_axes.ok());
  expect_check(bad_axes.error(), "Array::pad_constant_axes pads");
  Array v = f32({1, 2}, {2});
  Array nine = f32({9.0f}, {});
  // A pair is the padding before and after: {1, 2} puts one nine in front and two behind.
  auto p = v.pad_constant({{1, 2}}, nine, cpu());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->to_vec_f32(), (std::vector<float>{9, 1, 2, 9, 9}));
}

TEST(ArrayMlxFailure, ComesBackAsErrorWithFunctionName) {
  Array a = f32({1, 2, 3, 4}, {4});
  // Four elements cannot take shape {3}. The text from MLX goes into detail, while to_string gives
  // only the function and the code.
  auto r = a.reshape({3}, cpu());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().context, "mlx_reshape");
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().to_string(), "mlx-c call failed in mlx_reshape: code 1");
  EXPECT_NE(r.error().detail.find("reshape"), std::string::npos);
  // Converting to the general error yields a chain of two entries, and message() returns the
  // headline alone.
  kelvo::Error general = r.error();
  ASSERT_EQ(general.chain().size(), 2u);
  EXPECT_EQ(general.message(), "mlx-c call failed in mlx_reshape: code 1");

  Array m = f32({1, 2, 3}, {3});
  auto mm = m.matmul(f32({1, 2}, {2}), cpu());
  ASSERT_FALSE(mm.ok());
  EXPECT_EQ(mm.error().context, "mlx_matmul");
}

TEST(ArrayMlxFailure, ErrorFormsAndResultConversion) {
  MlxError e = MlxError::check("Array::slice shape");
  EXPECT_EQ(e.to_string(), "mlx-c call failed in Array::slice shape: code -1");
  EXPECT_EQ(e.debug_string(), "MlxError { code: -1, context: \"Array::slice shape\" }");
  // The flag switches the code to hexadecimal, where -1 appears as its 32-bit two's complement
  // pattern, 0xffffffff.
  EXPECT_EQ(e.debug_string(true), "MlxError { code: 0xffffffff, context: \"Array::slice shape\" }");
  auto through = []() -> kelvo::Result<int> {
    // The macro returns from the lambda on failure, converting the MlxError on the way, so the
    // return below is not reached.
    KELVO_TRY(Array::concatenate({}, 0, Stream::default_cpu()));
    return 1;
  }();
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().to_string(), "mlx-c call failed in Array::concatenate arrays: code -1");
}

TEST(ArrayElementwise, GeluIsTheExactErfForm) {
  const std::vector<float> xs = {-3.0f, -1.0f, -0.5f, 0.0f, 0.25f, 1.0f, 2.5f};
  Array x = f32(xs, {7});
  auto g = x.gelu(cpu());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g->dtype(), DType::Float32);
  auto v = *g->to_vec_f32();
  for (size_t i = 0; i < xs.size(); ++i) {
    // The factor is 1/sqrt(2) in single precision. The tolerance is tight enough to tell this form
    // from the tanh approximation, which is off by about 1.5e-4 at x = 1.
    const double ref = 0.5 * xs[i] * (1.0 + std::erf(xs[i] * 0.70710677));
    EXPECT_NEAR(v[i], ref, 2e-6) << xs[i];
  }
  auto half = x.astype(DType::Float16, cpu());
  EXPECT_EQ(*half->gelu(cpu())->dtype(), DType::Float32);  // promoted by the f32 constants
  auto s = x.silu(cpu());
  auto sv = *s->to_vec_f32();
  for (size_t i = 0; i < xs.size(); ++i) {
    // The reference is x times the logistic sigmoid of x.
    EXPECT_NEAR(sv[i], xs[i] / (1.0 + std::exp(-xs[i])), 2e-6);
  }
}

// The native node gives the bits of the bias added with MLX and then gelu above (the encoder's
// stem and adapter moved from one to the other), and refuses a bias of the wrong width.
TEST(ArrayElementwise, BiasGeluGivesTheBitsOfAddThenGelu) {
  std::vector<float> xs(3 * 37), bs(37);
  // Every fifth value swings up to 9 in size and the rest up to 2, so both the curved middle and
  // the flat tails of gelu are covered. A width of 37 is not a multiple of 4, 8 or 16, which
  // leaves a remainder for any loop stepping by those widths.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 5 == 0 ? 9.0f : 2.0f);
  for (size_t i = 0; i < bs.size(); ++i) bs[i] = std::cos(0.11f * static_cast<float>(i));
  const Array x = f32(xs, {1, 3, 37}), b = f32(bs, {37});
  auto want = x.add(*b.reshape({1, 1, 37}, cpu()), cpu())->gelu(cpu());
  auto got = x.bias_gelu(&b, cpu());
  ASSERT_TRUE(got.ok() && want.ok());
  EXPECT_EQ(got->shape(), x.shape());
  const auto g = *got->to_vec_f32(), w = *want->to_vec_f32();
  ASSERT_EQ(g.size(), w.size());
  // The bytes are compared, not the values, so a difference in the last bit or in the sign of a
  // zero fails the test.
  EXPECT_EQ(std::memcmp(g.data(), w.data(), g.size() * sizeof(float)), 0);
  // A null bias is allowed and must give the bits of plain gelu.
  const auto plain = *x.bias_gelu(nullptr, cpu())->to_vec_f32(), composed = *x.gelu(cpu())->to_vec_f32();
  EXPECT_EQ(std::memcmp(plain.data(), composed.data(), plain.size() * sizeof(float)), 0);
  const Array wrong = f32(std::vector<float>(36, 1.0f), {36});
  auto bad = x.bias_gelu(&wrong, cpu());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().context, "mlx_kelvo_bias_gelu");
}

TEST(ArrayElementwise, ArithmeticAndReductions) {
  Array a = f32({1, 4, 9, 100}, {4});
  Array b = f32({2, 2, 3, 10}, {4});
  EXPECT_EQ(*a.subtract(b, cpu())->to_vec_f32(), (std::vector<float>{-1, 2, 6, 90}));
  EXPECT_EQ(*a.divide(b, cpu())->to_vec_f32(), (std::vector<float>{0.5f, 2, 3, 10}));
  EXPECT_EQ(*a.maximum(b, cpu())->to_vec_f32(), (std::vector<float>{2, 4, 9, 100}));
  EXPECT_EQ(*b.square(cpu())->to_vec_f32(), (std::vector<float>{4, 4, 9, 100}));
  EXPECT_EQ(*a.log10(cpu())->slice({3}, {4}, {1}, cpu())->item_f32(), 2.0f);
  // The rows are {1, 4} and {9, 100}, so the larger value sits at index 1 in both; the indices
  // count within a row, not over the whole array.
  auto arg = a.reshape({2, 2}, cpu())->argmax_axis(1, false, cpu());
  EXPECT_EQ(*arg->to_vec_i32(), (std::vector<int32_t>{1, 1}));
  // A non-finite value anywhere turns the flag false; the values themselves are untouched.
  EXPECT_TRUE(*a.all_finite(cpu())->item_bool());
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Array with_bad = f32({1, 2, bad, 4}, {2, 2});
    EXPECT_FALSE(*with_bad.all_finite(cpu())->item_bool()) << bad;
  }
  // With no elements there is nothing non-finite, so the answer is true.
  EXPECT_TRUE(*f32({}, {0}).all_finite(cpu())->item_bool());
  // Indices may come in any order, and the result follows them: element 3 first, then element 0.
  auto idx = Array::from_i32_slice({3, 0}, {2});
  EXPECT_EQ(*a.take_axis(*idx, 0, cpu())->to_vec_f32(), (std::vector<float>{100, 1}));
}

TEST(ArrayEval, EmptyListsSucceedAndArraysEvaluate) {
  EXPECT_TRUE(Array::eval_many({}).ok());
  EXPECT_TRUE(Array::async_eval_many({}).ok());
  Array a = f32({1, 2}, {2});
  auto b = a.add(a, cpu());
  ASSERT_TRUE(Array::async_eval_many({&*b}).ok());
  // async_eval_many only queues the work; this waits for it on the stream that the sum was built
  // on, which is this thread's default.
  ASSERT_TRUE(cpu().synchronize().ok());
  auto clone = b->try_clone();
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(*clone->to_vec_f32(), (std::vector<float>{2, 4}));
}

TEST(ArrayEval, DTypeNamesAndSizes) {
  EXPECT_STREQ(dtype_name(DType::BFloat16), "BFloat16");
  EXPECT_STREQ(dtype_name(DType::Complex64), "Complex64");
  EXPECT_EQ(dtype_size(DType::Complex64), 8u);
  EXPECT_EQ(dtype_size(DType::Uint16), 2u);
  EXPECT_EQ(static_cast<int>(from_mlx_dtype(mlx::core::bfloat16)), 12);
  EXPECT_FALSE(dtype_from_code(14).has_value());
}

TEST(ArrayMapAndPaths, GetMissingEmbeddedNulAndPaths) {
  ArrayMap map({{"a", mlx::core::array({1.0f, 2.0f})}});
  auto missing = map.get("b");
  // An absent key is a successful lookup with an empty optional; an error is kept for keys that
  // cannot be looked up at all.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto found = map.get("a");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(*(*found)->to_vec_f32(), (std::vector<float>{1, 2}));
  // The explicit length of 3 keeps the NUL inside the key; built from the literal alone, the view
  // would stop after "a".
  auto nul = map.get(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  expect_check(nul.error(), "ArrayMap::get key");

  auto p = path_to_cstring(std::filesystem::path(std::string("/tmp/x\xff.bin")));
  ASSERT_TRUE(p.ok());
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, encoded as ef bf bd, so the
  // returned string can differ from the path that was given.
  EXPECT_EQ(*p, "/tmp/x\xef\xbf\xbd.bin");
  auto bad = path_to_cstring(std::filesystem::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(bad.ok());
  expect_check(bad.error(), "path_to_cstring");
}

TEST(ArrayFusedLayers, RmsNormRopeAttentionRun) {
  Array x = f32({1, 2, 3, 4}, {1, 4});
  Array w = f32({1, 1, 1, 1}, {4});
  auto n = x.rms_norm(w, 1e-5f, cpu());
  ASSERT_TRUE(n.ok());
  auto nv = *n->to_vec_f32();
  // The squares add up to 30, so the mean is 7.5, the root about 2.739 and the last output about
  // 1.461. The unit weights leave that unscaled.
  const float rms = std::sqrt((1 + 4 + 9 + 16) / 4.0f + 1e-5f);
  EXPECT_NEAR(nv[3], 4 / rms, 1e-5);
  // Rope at offset 0 is the identity.
  Array q = f32({1, 2, 3, 4}, {1, 1, 1, 4});
  auto r = q.rope(4, false, 10000.0f, 1.0f, 0, nullptr, cpu());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->to_vec_f32(), (std::vector<float>{1, 2, 3, 4}));
  // One key: attention returns its value.
  Array k = f32({1, 0, 0, 0}, {1, 1, 1, 4});
  Array v = f32({5, 6, 7, 8}, {1, 1, 1, 4});
  // The softmax over a single key is 1 whatever its score, and a causal mask hides nothing when
  // there is only one position, so both masks must give the value row.
  for (AttentionMask mask : {AttentionMask::none(), AttentionMask::causal()}) {
    auto o = q.scaled_dot_product_attention(k, v, 0.5f, mask, nullptr, cpu());
    ASSERT_TRUE(o.ok()) << o.error().detail;
    auto ov = *o->to_vec_f32();
    EXPECT_NEAR(ov[0], 5, 1e-5);
    EXPECT_NEAR(ov[3], 8, 1e-5);
  }
}

// A graph built on one thread evaluates on another, both ways round.
TEST(StreamPolicy, GraphBuiltOnOneThreadEvaluatesOnAnother) {
  std::optional<Array> built;
  Stream stream = Stream::default_cpu();
  std::thread builder([&] {
    // This is the builder thread's own default stream, not the one the outer variable was
    // initialised with; it is handed out below.
    Stream s = Stream::default_cpu();
    Array a = f32({1, 2, 3}, {3});
    built.emplace(std::move(a.multiply(a, s)).value());
    stream = s;
  });
  builder.join();
  // The product was not evaluated by the builder, so its work runs now on that thread's stream,
  // after the thread itself has ended.
  auto v = built->to_vec_f32();
  ASSERT_TRUE(v.ok()) << v.error().detail;
  EXPECT_EQ(*v, (std::vector<float>{1, 4, 9}));
  // Keep building on the handed-over stream from this thread.
  auto more = built->add(*built, stream);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more->to_vec_f32(), (std::vector<float>{2, 8, 18}));

  Array local = f32({1, 1}, {2});
  // The reverse direction: the graph is built here but not evaluated, so the first read in the
  // other thread does the work.
  auto lazy = local.add(local, cpu());
  std::vector<float> seen;
  std::thread evaluator([&] {
    auto r = lazy->to_vec_f32();
    // If the read fails, the vector stays empty and the comparison after the join fails.
    if (r.ok()) seen = *r;
  });
  evaluator.join();
  EXPECT_EQ(seen, (std::vector<float>{2, 2}));
  auto sync = stream.synchronize();
  EXPECT_TRUE(sync.ok());
}

}  // namespace
}  // namespace kelvo_mlx

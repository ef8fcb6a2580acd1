// The refined model's layers one at a time: the array layer's checks and messages, the weights
// as arrays, the log-mel front end, the encoder's pieces, the decoder's step checks and trace,
// and both generation loops driven by scripted steppers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/audio.h"
#include "kelvo_mlx_cohere/decoder.h"
#include "kelvo_mlx_cohere/encoder.h"
#include "kelvo_mlx_cohere/fft.h"
#include "kelvo_mlx_cohere/inference.h"
#include "kelvo_mlx_cohere/mlx_weights.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "test_dir.h"

namespace kelvo_mlx_cohere {
namespace {

class RefinedModelArrays : public ::testing::Test {
 protected:
  // MLX is set up per thread, so this must run on the thread that runs the test body;
  // ThreadWithoutContextIsRefused shows what happens otherwise.
  void SetUp() override { ASSERT_TRUE(stream::init_mlx(true).ok()); }

  // A mapping of `bytes` zero bytes.
  std::shared_ptr<Mapping> mapping(size_t bytes) {
    // The file is filled to the full length first, because touching mapped pages beyond a file's
    // end would raise SIGBUS.
    const auto path = dir_.write("blob", std::string(bytes, '\0'));
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The mapping stays valid once the descriptor is closed, as POSIX mappings hold their own
    // reference to the file.
    auto m = Mapping::map_file(fd, bytes);
    ::close(fd);
    return *m;
  }
  // GoogleTest builds a new fixture for each test, so files written by one test do not meet those
  // of another.
  refined_test::TempDir dir_;
};

TEST_F(RefinedModelArrays, DimAndDataChecks) {
  auto a = ops::zeros_dtype({2, 3, 4}, DType::F32);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a->dim(-1), 4);
  // An axis that is too large is reported as given, while a negative one is reported after the
  // rank is added: -4 + 3 = -1.
  EXPECT_EQ(a->dim(3).error().message(), "axis 3 out of range for rank 3");
  EXPECT_EQ(a->dim(-4).error().message(), "axis -1 out of range for rank 3");
  const std::vector<float> one = {1.5f}, two = {1.0f, 2.0f};
  // An empty shape is a scalar, whose element count is the empty product 1. One value therefore
  // fits and the two values on the next line do not.
  EXPECT_TRUE(Array::from_data_f32(one, {}).ok());
  EXPECT_EQ(Array::from_data_f32(two, {}).error().message(), "f32 data length does not match shape");
  // The sign of a dimension is reported ahead of the length mismatch, which -2 would also cause.
  EXPECT_EQ(Array::from_data_f32(two, {-2}).error().message(), "negative array dimension -2");
  EXPECT_EQ(ops::zeros_dtype({-1}, DType::F32).error().message(),
            "zeros does not accept negative dimensions");
  EXPECT_EQ(ops::cat({}, 0).error().message(), "cat requires at least one array");
  EXPECT_EQ(ops::transpose_last2(*Array::from_data_f32(one, {1})).error().message(),
            "transpose_last2 requires rank 2 or greater");
  // Two bounds are given for an array of rank 3. The transpose below has the same fault with two
  // axes.
  EXPECT_EQ(ops::slice(*a, {0, 0}, {1, 1}).error().message(), "slice bounds do not match array rank");
  EXPECT_EQ(ops::transpose(*a, {0, 1}).error().message(), "transpose axes do not match array rank");
  EXPECT_EQ(dtype_of_code(5).error().message(), "unsupported MLX dtype 5");
}

TEST_F(RefinedModelArrays, HostCopiesReadViewsInRowOrder) {
  const std::vector<float> v = {1, 2, 3, 4, 5, 6};
  auto a = Array::from_data_f32(v, {2, 3});
  // A transpose can be a strided view over the same storage. Copying the storage as it lies would
  // give 1 2 3 4 5 6, whereas reading by rows of the 3x2 result gives 1 4, 2 5, 3 6.
  auto t = ops::transpose(*a, {1, 0});
  EXPECT_EQ(*t->to_vec_f32(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Columns 1 and 2 of both rows: the end bounds are exclusive, and the copy has to step over the
  // 4 that lies between 3 and 5 in storage.
  auto s = ops::slice(*a, {0, 1}, {2, 3});
  EXPECT_EQ(*s->to_vec_f32(), (std::vector<float>{2, 3, 5, 6}));
  auto h = ops::astype(*a, DType::F16);
  EXPECT_EQ(h->to_vec_f32().error().message(), "to_vec_f32 requires a float32 array");
  EXPECT_EQ(a->to_vec_i32().error().message(), "to_vec_i32 requires an integer array");
  const std::vector<int32_t> ids = {-3, 7};
  EXPECT_EQ(*Array::from_data_i32(ids, {2})->to_vec_i32(), ids);
  // 4294967040 is 2^32 - 256, the largest float32 below 2^32. It fits uint32 but not int32, so the
  // host copy must fail instead of wrapping to a negative id.
  auto big = ops::astype(*Array::from_data_f32(std::vector<float>{4294967040.0f}, {1}), DType::U32);
  EXPECT_FALSE(big->to_vec_i32().ok());
  // A float16 reference gets a float16 scalar; relu compares with it.
  auto half = ops::scalar_for(*h, 2.0f);
  EXPECT_EQ(*half->dtype(), DType::F16);
  auto r = ops::relu(*ops::astype(*Array::from_data_f32(std::vector<float>{-1, 2}, {2}), DType::F16));
  // MLX promotes float16 with a float32 array to float32, so a zero of the wrong type inside relu
  // would show up here as a widened result.
  EXPECT_EQ(*r->dtype(), DType::F16);
}

TEST_F(RefinedModelArrays, MlxFailuresNameTheirFunction) {
  // Lengths 3 and 2 do not broadcast because neither is 1, and three elements cannot fill the 2x2
  // shape asked for further down.
  auto a = Array::from_data_f32(std::vector<float>{1, 2, 3}, {3});
  auto b = Array::from_data_f32(std::vector<float>{1, 2}, {2});
  auto sum = ops::add(*a, *b);
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().message(), "mlx_add failed with status 1");
  EXPECT_GE(sum.error().chain().size(), 2u) << "MLX's message is the cause";
  EXPECT_EQ(ops::reshape(*a, {2, 2}).error().message(), "mlx_reshape failed with status 1");
}

TEST_F(RefinedModelArrays, ThreadWithoutContextIsRefused) {
  std::string message;
  bool cache_ok = false;
  // The new thread makes no init_mlx call. Its results are carried out in plain variables and
  // checked after the join, so no array leaves the thread. Clearing the cache has to succeed even
  // there.
  std::thread([&] {
    auto z = ops::zeros_dtype({2}, DType::F32);
    message = z.ok() ? "" : z.error().message();
    cache_ok = stream::clear_cache().ok();
  }).join();
  EXPECT_EQ(message, "MLX is not initialised on this thread");
  EXPECT_TRUE(cache_ok);
}

TEST_F(RefinedModelArrays, FromMmapChecksRangeAndAlignment) {
  auto m = mapping(64);
  // Four floats from byte 48 end at 64, which is allowed as the end is exclusive. Starting at 52
  // they would end at 68.
  EXPECT_TRUE(Array::from_mmap(m, 48, {4}, DType::F32).ok()) << "ending at the mapping's end";
  EXPECT_EQ(Array::from_mmap(m, 52, {4}, DType::F32).error().message(),
            "mmap tensor range 52..68 exceeds file length 64");
  // Bytes 10 to 18 lie inside the mapping, so the range is fine and the fault is alignment alone:
  // 10 is not a multiple of 4.
  EXPECT_EQ(Array::from_mmap(m, 10, {2}, DType::F32).error().message(),
            "mmap tensor at offset 10 is not dtype aligned");
  EXPECT_EQ(Array::from_mmap(m, 8, {-1}, DType::F32).error().message(), "negative array dimension -1");
  // Adding 4 bytes to this offset wraps past 2^64. The offset is also misaligned, so the message
  // shows that overflow is reported before alignment. A wrapped end would be a small number and
  // could pass the range check.
  EXPECT_EQ(Array::from_mmap(m, UINT64_MAX - 2, {1}, DType::F32).error().message(),
            "mmap tensor offset overflow");
  // 2^30 * 2^30 * 8 is 2^63 elements, which still fits in 64 unsigned bits. The overflow comes
  // when that is multiplied by 4 bytes per element.
  EXPECT_EQ(Array::from_mmap(m, 0, {1073741824, 1073741824, 8}, DType::F32).error().message(),
            "mmap tensor byte length overflow");
  // The array keeps the mapping alive after every other handle is gone.
  auto a = Array::from_mmap(m, 16, {2, 2}, DType::F32);
  // This drops the test's own handle, so the read that follows depends on the reference held by
  // the array.
  m.reset();
  EXPECT_EQ(*a->to_vec_f32(), std::vector<float>(4, 0.0f));
}

TEST_F(RefinedModelArrays, MappingIsReadOnlyAndNeverWritten) {
  const std::vector<float> values = {1.5f, -2.0f, 3.0f, 0.5f};
  std::string bytes(sizeof(float) * values.size(), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const auto path = dir_.write("weights", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto m = Mapping::map_file(fd, bytes.size());
  ::close(fd);
  ASSERT_TRUE(m.ok());

  const auto start = reinterpret_cast<uintptr_t>((*m)->base());
  std::string perms;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // A maps line reads "start-end perms ...", with the addresses in hex. The number before the
    // dash is matched with the mapping's base, and the four characters after the first space are
    // its permissions.
    if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == start) perms = line.substr(line.find(' ') + 1, 4);
  }
  // The mapping is readable, neither writable nor executable, and shared. Being shared, a write
  // that did get through would reach the file itself.
  EXPECT_EQ(perms, "r--s");

  // An operation whose only input is the mapped array, with the graph holding its only reference:
  // the output must get a buffer of its own, not the mapped pages.
  std::optional<Array> squares;
  {
    // MLX is lazy, so the product is only recorded in this block. When x goes out of scope the
    // graph is the last holder of the input array, the situation in which MLX may reuse an input's
    // buffer for the output.
    auto x = Array::from_mmap(*m, 0, {4}, DType::F32);
    ASSERT_TRUE(x.ok());
    auto y = ops::mul(*x, *x);
    ASSERT_TRUE(y.ok());
    squares = std::move(*y);
  }
  // The handle goes before the product is evaluated, so the pending graph must also keep the pages
  // mapped.
  m->reset();
  // Evaluation happens in this call. Had the output been placed in the mapped pages, the write
  // would hit read-only memory.
  EXPECT_EQ(*squares->to_vec_f32(), (std::vector<float>{2.25f, 4.0f, 9.0f, 0.25f}));
  // Reading the file again confirms that its bytes are the ones written at the start.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
}

TEST_F(RefinedModelArrays, WeightsBuildLayersThatOutliveThem) {
  kelvo_testsupport::TinyRefinedModelOptions o;
  o.aligned = true;
  auto info = kelvo_testsupport::write_tiny_refined_model(dir_.path() / "m", o);
  ASSERT_TRUE(info.ok());
  // Declared outside the block so that the layer is still there after the MlxWeights it came from
  // is destroyed.
  std::optional<weights::Linear> layer;
  {
    auto w = weights::MlxWeights::load(info->weights_path);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    auto l = w->linear("encoder.pre_encode.out");
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->is_quantized());
    // The same tensor that builds a quantized layer is refused as dense, so a caller cannot take
    // packed words for floats.
    EXPECT_EQ(w->get_dense("encoder.pre_encode.out.weight").error().message(),
              "tensor encoder.pre_encode.out.weight is not dense floating-point data");
    EXPECT_EQ(w->get("nothing").error().message(), "missing weight nothing");
    EXPECT_EQ(w->linear("nothing").error().message(), "missing linear weight nothing.weight");
    // The width is checked against the weight before any arithmetic, and the failure leaves the
    // layer usable: it is moved out and run below.
    auto wrong = l->forward(*ops::zeros_dtype({1, 1280}, DType::F32));
    EXPECT_EQ(wrong.error().message(), "6-bit linear input dimension does not match weight");
    layer.emplace(std::move(*l));
  }
  // Running the layer here needs its arrays to own what they read, since the weights object is
  // gone. Two input rows must give two rows of output_width values.
  auto y = layer->forward(*ops::zeros_dtype({2, layer->input_width()}, DType::F32));
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->to_vec_f32()->size(), static_cast<size_t>(2 * layer->output_width()));
}

// ---- front end ----

config::PreprocessorConfig preprocessor() {
  // At 16 kHz these settings give a window of 0.025 * 16000 = 400 samples, a hop of 160, and 512 /
  // 2 + 1 = 257 frequency bins. The frame counts and indices in the tests below rest on those
  // numbers.
  config::PreprocessorConfig c;
  c.sample_rate = 16000;
  c.features = 128;
  c.n_fft = 512;
  c.window_size = 0.025;
  c.window_stride = 0.01;
  c.window = "hann";
  c.normalize = "per_feature";
  c.dither = 1e-5;
  c.log = true;
  return c;
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition, so a seed
    // gives the same samples on each run.
    seed = seed * 1103515245u + 12345u;
    // Bits 8 to 23 are used, as the lowest bits of such a generator have short periods. The result
    // lies from -0.5 up to, but not including, 0.5.
    v[i] = static_cast<float>((seed >> 8) & 0xffff) / 65536.0f - 0.5f;
  }
  return v;
}

class RefinedModelFrontend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stream::init_mlx(true).ok()); }
};

TEST_F(RefinedModelFrontend, ConfigurationFaultsInOrder) {
  struct Case {
    std::function<void(config::PreprocessorConfig&)> edit;
    const char* message;
    const char* cause;  // the key and value at fault
  };
  // Each row changes one field of a valid configuration. Sample counts are truncated: 0.0001 s is
  // 1.6 samples and counts as 1, too short, where rounding would give 2 and pass. With n_fft 0 the
  // 400-sample window would not fit either, so the n_fft check has to come first.
  const std::vector<Case> cases = {
      {[](auto& c) { c.sample_rate = 8000; }, "audio must be 16 kHz", "sample_rate is 8000"},
      {[](auto& c) { c.n_fft = 511; }, "n_fft must be positive and even", "n_fft is 511"},
      {[](auto& c) { c.n_fft = 0; }, "n_fft must be positive and even", "n_fft is 0"},
      {[](auto& c) { c.features = 0; }, "features must be positive", "features is 0"},
      {[](auto& c) { c.window_stride = 0.00001; }, "window stride must produce at least one sample",
       "window_stride 0.00001 s is 0 samples at 16 kHz"},
      {[](auto& c) { c.window_size = 0.04; }, "invalid window length",
       "window_size 0.04 s is 640 samples, outside 2 to n_fft 512"},
      {[](auto& c) { c.window_size = 0.0001; }, "invalid window length",
       "window_size 0.0001 s is 1 sample, outside 2 to n_fft 512"},
  };
  for (const Case& c : cases) {
    auto config = preprocessor();
    c.edit(config);
    auto f = audio::AudioFrontend::from_weights(config);
    ASSERT_FALSE(f.ok()) << c.message;
    EXPECT_EQ(f.error().message(), c.message);
    EXPECT_EQ(f.error().root_cause(), c.cause);
  }
  auto full = preprocessor();
  // 512 samples is the longest window allowed. A shorter one is centred between zeros, so a
  // positive value at index 1 shows there is no such padding.
  full.window_size = 512.0 / 16000;
  auto f = audio::AudioFrontend::from_weights(full);
  ASSERT_TRUE(f.ok());
  EXPECT_GT(f->window()[1], 0.0f) << "the window fills the whole n_fft";
}

TEST_F(RefinedModelFrontend, WindowsAndFilterbankEdges) {
  // An upper-case or unknown name gives the hann shape. The name match is case-sensitive, and an
  // unknown name is not an error.
  for (const char* name : {"hann", "HAMMING", "anything"}) {
    auto c = preprocessor();
    c.window = name;
    auto f = audio::AudioFrontend::from_weights(c);
    // 400 samples centred in 512: the hann shape starts and ends at 0 and peaks at 1.
    EXPECT_EQ(f->window()[56], 0.0f) << name;
    // The padding is (512 - 400) / 2 = 56 on each side, so the middle of the window is at index
    // 256.
    EXPECT_NEAR(f->window()[56 + 200], 1.0f, 1e-4) << name;
  }
  auto c = preprocessor();
  c.window = "hamming";
  // A Hamming window does not fall to zero at its ends: 0.54 - 0.46 = 0.08.
  EXPECT_NEAR(audio::AudioFrontend::from_weights(c)->window()[56], 0.08f, 1e-6);
  auto f = audio::AudioFrontend::from_weights(preprocessor());
  const size_t bins = 257;
  // The filterbank is stored filter by filter, 257 bins each. Bin 0 is 0 Hz, the foot of the first
  // triangle, so its weight is zero.
  for (size_t m = 0; m < 128; ++m) EXPECT_EQ(f->filterbank()[m * bins], 0.0f) << "bin 0 in filter " << m;
  EXPECT_GT(f->filterbank()[1], 0.0f) << "the first filter starts at 0 Hz";
  // Bins are 16000 / 512 = 31.25 Hz apart, so bin 255 is 7968.75 Hz, the last one below the 8000
  // Hz edge.
  EXPECT_GT(f->filterbank()[127 * bins + 255], 0.0f) << "the last filter reaches 8000 Hz";
}

TEST_F(RefinedModelFrontend, FramesValidFramesAndNormalisation) {
  auto f = audio::AudioFrontend::from_weights(preprocessor());
  auto x = f->extract_f32(noise(16000, 1));
  ASSERT_TRUE(x.ok());
  // 16000 / 160 = 100 hops give 101 centred frames, of which the first 100 are valid. The extra
  // frame is present in the output but must be zero.
  EXPECT_EQ(x->frames, 101u);
  EXPECT_EQ(x->valid_frames, 100u);
  for (size_t m = 0; m < 128; ++m) EXPECT_EQ(x->values[100 * 128 + m], 0.0f);
  // The mean runs over the valid frames alone, for feature 5. Counting the zeroed frame in the
  // normalisation would shift it.
  double mean = 0;
  for (size_t t = 0; t < 100; ++t) mean += x->values[t * 128 + 5];
  EXPECT_NEAR(mean / 100, 0.0, 1e-4) << "per-feature normalisation";

  // 100 samples are less than one hop, so no frame is valid. The result is zeros and not an error.
  auto few = f->extract_f32(noise(100, 2));
  EXPECT_EQ(few->valid_frames, 0u);
  for (float v : few->values) EXPECT_EQ(v, 0.0f);
  // With a single valid frame the mean equals the frame itself, so every normalised value is 0. A
  // spread taken from one frame must not turn that into NaN.
  auto one = f->extract_f32(noise(160, 3));
  EXPECT_EQ(one->valid_frames, 1u);
  for (size_t m = 0; m < 128; ++m) EXPECT_EQ(one->values[m], 0.0f);

  auto c = preprocessor();
  c.normalize = "all_features";
  auto raw = audio::AudioFrontend::from_weights(c)->extract_f32(noise(16000, 1));
  EXPECT_LT(raw->values[5], -1.0f) << "log energies, unnormalised";
}

// The log energies by the filterbank's definition (every bin of every filter), without dither
// or normalisation: the front end skips each filter's zero weights and must give these bits.
std::vector<float> dense_log_mel(const audio::AudioFrontend& f, std::vector<float> x) {
  // Pre-emphasis in place. Running from the end down means x[i - 1] still holds its original value
  // when it is used; going upwards would feed filtered samples back in. The first sample is left
  // unchanged, and an empty input skips the loop.
  for (size_t i = x.size(); i-- > 1;) x[i] -= 0.97f * x[i - 1];
  const size_t n_fft = f.n_fft(), half = n_fft / 2, bins = half + 1, hop = f.hop_length();
  // Half an n_fft of zeros on either side centres frame g on sample g * hop. The last valid frame
  // then still ends inside the buffer.
  std::vector<float> padded(x.size() + n_fft, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + static_cast<ptrdiff_t>(half));
  const size_t valid = x.size() / hop;
  std::vector<float> out(valid * f.features());
  auto fft = fft::RealFft::create(n_fft);
  for (size_t g = 0; g < valid; ++g) {
    for (size_t i = 0; i < n_fft; ++i) fft->input()[i] = padded[g * hop + i] * f.window()[i];
    fft->execute();
    for (size_t m = 0; m < f.features(); ++m) {
      float energy = 0.0f;
      for (size_t k = 0; k < bins; ++k) {
        const std::complex<float> o = fft->output()[k];
        // Zero weights are multiplied in on purpose. Zero times an infinite power is NaN, so an
        // overflow in one bin spreads to filters that give that bin no weight.
        energy += f.filterbank()[m * bins + k] * (o.real() * o.real() + o.imag() * o.imag());
      }
      // The constant is 2^-24. It keeps the logarithm finite for silence, at about -16.6. The
      // front end must use the same value and the same order of addition, or the bits would
      // differ.
      out[g * f.features() + m] = std::log(energy + 5.9604645e-8f);
    }
  }
  return out;
}

TEST_F(RefinedModelFrontend, EnergiesAreTheWholeFilterbanksBits) {
  auto c = preprocessor();
  // Dither and normalisation are off because dense_log_mel does neither, and an exact comparison
  // would fail with them on.
  c.dither = 0;
  c.normalize = "none";
  auto f = audio::AudioFrontend::from_weights(c);
  ASSERT_TRUE(f.ok());
  auto loud = noise(8000, 5);
  loud[4000] = 3e38f;  // powers past float's range near this sample: NaN where a zero weight meets them
  const struct {
    std::vector<float> samples;
    bool some_nan;
  } cases[] = {{noise(8000, 5), false}, {loud, true}};
  for (const auto& c : cases) {
    auto x = f->extract_f32(c.samples);
    ASSERT_TRUE(x.ok());
    const std::vector<float> want = dense_log_mel(*f, c.samples);
    // 8000 / 160 = 50 valid frames of 128 values, 6400 in all. Frames beyond the valid ones are
    // left out of the comparison.
    ASSERT_EQ(x->valid_frames * 128, want.size());
    size_t nan = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      nan += std::isnan(want[i]);
      // NaN is unequal to itself, so EXPECT_EQ would fail even where both sides agree. Such values
      // need their own branch.
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(x->values[i])) << "value " << i;
      } else {
        EXPECT_EQ(x->values[i], want[i]) << "value " << i;
      }
    }
    // This guards the test itself: the loud input must really produce NaN and the plain one must
    // not.
    EXPECT_EQ(nan > 0, c.some_nan);
  }
}

TEST_F(RefinedModelFrontend, DitherIsSeededByTheSampleCount) {
  auto f = audio::AudioFrontend::from_weights(preprocessor());
  const auto samples = noise(4000, 9);
  // Two calls on one front end must agree, so no generator state may carry over from the first
  // call to the second.
  EXPECT_EQ(f->extract_f32(samples)->values, f->extract_f32(samples)->values);
  auto longer = samples;
  longer.push_back(0.0f);
  // 4000 and 4001 samples both give 25 valid frames. The 128 values compared are the first frame
  // of each, which the appended sample does not reach directly.
  auto a = f->extract_f32(samples), b = f->extract_f32(longer);
  EXPECT_NE(std::vector<float>(a->values.begin(), a->values.begin() + 128),
            std::vector<float>(b->values.begin(), b->values.begin() + 128));
}

TEST_F(RefinedModelFrontend, FftMatchesTheDefinition) {
  // Twelve is not a power of two, so lengths of mixed factors are covered. A real input of 12
  // gives 12 / 2 + 1 = 7 distinct outputs, k = 0 to 6.
  auto fft = fft::RealFft::create(12);
  ASSERT_TRUE(fft.ok());
  const auto x = noise(12, 4);
  std::copy(x.begin(), x.end(), fft->input());
  fft->execute();
  for (size_t k = 0; k <= 6; ++k) {
    double re = 0, im = 0;
    for (size_t n = 0; n < 12; ++n) {
      // The forward transform has a negative exponent and no scaling by 1/n.
      re += x[n] * std::cos(-2 * M_PI * k * n / 12);
      im += x[n] * std::sin(-2 * M_PI * k * n / 12);
    }
    EXPECT_NEAR(fft->output()[k].real(), re, 1e-5);
    EXPECT_NEAR(fft->output()[k].imag(), im, 1e-5);
  }
  EXPECT_EQ(fft::RealFft::create(0).error().message(), "FFT length must be positive");
  // Plans made on several threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // The lengths overlap between threads: 66 is asked for with i = 0, j = 2 and with i = 1, j =
      // 0. Odd lengths occur too. The lambda takes i by value because the loop variable changes
      // while the threads run.
      for (int j = 0; j < 20; ++j) made += fft::RealFft::create(64 + 2 * i + j).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 80);
}

// ---- encoder pieces ----

TEST_F(RefinedModelArrays, RelShiftExample) {
  auto x = Array::from_data_f32(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 1, 2, 3});  // a b c / d e f
  auto s = encoder::RelPosAttention::rel_shift(*x);
  ASSERT_TRUE(s.ok());
  // The result is what comes of putting a zero before each row, 0 1 2 3 0 4 5 6, dropping the
  // first two values and reading the rest in rows of three. Row 0 moves left by one and row 1
  // stays.
  EXPECT_EQ(*s->to_vec_f32(), (std::vector<float>{2, 3, 0, 4, 5, 6}));
}

TEST_F(RefinedModelArrays, RelativePositionTable) {
  auto one = encoder::relative_positions(1, 4);
  // Position 0 alone: sine and cosine alternate, so the row is 0, 1, 0, 1.
  EXPECT_EQ(*one, (std::vector<float>{0, 1, 0, 1}));
  // Length 3 gives 2 * 3 - 1 = 5 rows for positions 2, 1, 0, -1, -2. Column 0 has frequency 1, and
  // the last row starts at 4 * 4 = 16.
  auto three = encoder::relative_positions(3, 4);
  EXPECT_NEAR((*three)[0], std::sin(2.0f), 1e-6) << "row 0 is position L - 1";
  EXPECT_NEAR((*three)[4 * 4], std::sin(-2.0f), 1e-6) << "the last row is -(L - 1)";
  EXPECT_EQ(encoder::relative_positions(0, 4).error().message(), "relative position shape must be positive");
}

TEST(RefinedModelEncoderInterval, ParsedOnce) {
  struct Case {
    const char* text;
    size_t interval;
  };
  // One optional plus sign is accepted, but blanks are not trimmed. Zero, an unsupported number,
  // or one too long for an integer falls back to 2 without an error.
  for (const Case& c :
       {Case{nullptr, 2}, Case{"1", 1}, Case{"+1", 1}, Case{"2", 2}, Case{"3", 2}, Case{"0", 2},
        Case{" 1", 2}, Case{"1 ", 2}, Case{"", 2}, Case{"++1", 2}, Case{"99999999999999999999999", 2}}) {
    EXPECT_EQ(encoder::parse_eval_interval(c.text), c.interval) << (c.text ? c.text : "unset");
  }
}

class RefinedModelEncoder : public ::testing::Test {
 protected:
  // Writes a small model with one encoder layer and reads back its weights and its encoder
  // configuration. The files stay in dir_ for the whole test, since the decoder test loads the
  // configuration from there again.
  void SetUp() override {
    ASSERT_TRUE(stream::init_mlx(true).ok());
    kelvo_testsupport::TinyRefinedModelOptions o;
    o.aligned = true;
    o.encoder_layers = 1;
    auto info = kelvo_testsupport::write_tiny_refined_model(dir_.path() / "m", o);
    ASSERT_TRUE(info.ok());
    auto w = weights::MlxWeights::load(info->weights_path);
    ASSERT_TRUE(w.ok());
    weights_.emplace(std::move(*w));
    auto c = config::ModelConfig::load(info->dir);
    config_ = c->encoder;
  }
  refined_test::TempDir dir_;
  std::optional<weights::MlxWeights> weights_;
  config::EncoderConfig config_;
};

TEST_F(RefinedModelEncoder, SubsampledLengths) {
  auto enc = encoder::ConformerEncoder::load(*weights_, config_);
  ASSERT_TRUE(enc.ok());
  auto x = ops::zeros_dtype({1, 100, 128}, DType::F32);
  // Both lengths end at 13, as three halvings that round up give: 100, 50, 25, 13 and 97, 49, 25,
  // 13.
  for (size_t valid : {100u, 97u}) {
    auto out = enc->forward(*x, valid);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ((*out)->length, 13u) << valid;
    EXPECT_EQ((*out)->encoded.shape(), (std::vector<int32_t>{1, 13, enc->output_width()}));
  }
  auto one = enc->forward(*x, 1);
  EXPECT_EQ((*one)->length, 1u);
  // No valid frames leaves a length of 0, and the error is the one the relative position table
  // gives for it.
  EXPECT_EQ(enc->forward(*x, 0).error().message(), "relative position shape must be positive");
  auto two = ops::zeros_dtype({2, 100, 128}, DType::F32);
  // forward takes a single valid length, so a batch of two has no length for its second row.
  EXPECT_EQ(enc->forward(*two, 100).error().message(), "encoder batch length mismatch");
  std::atomic<bool> cancel{true};
  auto cancelled = enc->forward(*x, 100, &cancel);
  // Cancelling is not a failure: the result is ok and holds no value, so callers must test both.
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
}

TEST_F(RefinedModelEncoder, RefusesShapesItCannotRun) {
  auto c = config_;
  c.d_model = 63;
  EXPECT_FALSE(encoder::ConformerEncoder::load(*weights_, c).ok());
  // Starting from config_ again keeps the bad d_model from hiding the fault under test.
  c = config_;
  c.n_heads = 3;
  EXPECT_FALSE(encoder::ConformerEncoder::load(*weights_, c).ok());
  // Layers the file does not hold, and fewer than it holds, are both refused before any is read.
  for (uint64_t layers : {2u, 0u}) {
    c = config_;
    c.n_layers = layers;
    auto wrong = encoder::ConformerEncoder::load(*weights_, c);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "config.json encoder.n_layers is " + std::to_string(layers) +
                                           ", but model.safetensors holds 1 encoder layer");
  }
}

// ---- decoder ----

TEST(RefinedModelDecoderTrace, BestAndRunnerUpInOnePass) {
  // On a tie the earlier token wins: ids 1 and 2 both score 3, so the margin is 0.
  EXPECT_EQ(decoder::format_trace(4, decoder::trace_logits({1.0f, 3.0f, 3.0f, 2.0f})),
            "cohere_logit position=4 token=1 runner_up=2 margin=0.000000000");
  // With the best score first, the runner-up is not a former best that was overtaken. It has to be
  // picked up from the later, lower scores.
  EXPECT_EQ(decoder::format_trace(0, decoder::trace_logits({5.0f, 1.0f})),
            "cohere_logit position=0 token=0 runner_up=1 margin=4.000000000");
}

TEST_F(RefinedModelEncoder, DecoderStepChecksAndCacheGrowth) {
  auto c = config::ModelConfig::load(dir_.path() / "m");
  auto dec = decoder::TransformerDecoder::load(*weights_, c->transf_decoder.config_dict);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  for (size_t j = 0; j < 8; j += 2) {
    EXPECT_EQ(dec->position_row(0)[j], 0.0f);
    // The table is scaled by 1 / sqrt(hidden_size). At position 0 the sines are 0 and the cosines
    // 1, so the odd entries show the scale itself.
    EXPECT_FLOAT_EQ(dec->position_row(0)[j + 1], 1.0f / std::sqrt(float(dec->hidden_size())));
  }
  auto enc = ops::zeros_dtype({2, 3, dec->hidden_size()}, DType::F32);
  auto cross = dec->precompute_cross_kv(*enc);
  ASSERT_TRUE(cross.ok());
  auto cache = dec->new_cache(dec->max_sequence_length());
  EXPECT_EQ(dec->step_batch({}, 0, cache, *cross).error().message(), "decoder batch or position is invalid");
  // Positions run from 0 to max_sequence_length - 1, so the maximum is the first one refused.
  EXPECT_EQ(dec->step_batch({1, 2}, dec->max_sequence_length(), cache, *cross).error().message(),
            "decoder batch or position is invalid");
  // No cross-attention pairs at all, which cannot match the decoder's layers.
  decoder::CrossPairs short_cross;
  EXPECT_EQ(dec->step_batch({1, 2}, 0, cache, short_cross).error().message(),
            "decoder cache length mismatch");
  ::setenv("KELVO_COHERE_LOGIT_TRACE", "", 1);
  testing::internal::CaptureStderr();
  // This loop reuses the cache from the refused calls above. A length of 1 after position 0 shows
  // that those calls added nothing to it.
  for (size_t p = 0; p < 3; ++p) {
    auto next = dec->step_batch({1, 2}, p, cache, *cross);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(next->size(), 2u);
    EXPECT_EQ(cache.length, p + 1);
    // The leading dimension of the cached tensor is the batch, which stays 2 as the length grows.
    EXPECT_EQ(cache.layers[0]->first.shape()[0], 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no trace for a batch of two";
  // A batch of one, the case that does write a trace line per step. It needs its own cross pairs
  // and cache, since those above were made for two rows.
  auto single_cross = dec->precompute_cross_kv(*ops::zeros_dtype({1, 3, dec->hidden_size()}, DType::F32));
  auto single = dec->new_cache(4);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(dec->step(1, 0, single, *single_cross).ok());
  ASSERT_TRUE(dec->step(1, 1, single, *single_cross).ok());
  const std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("KELVO_COHERE_LOGIT_TRACE");
  // Found at index 0, so nothing was printed ahead of the first trace line. The search below
  // includes the newline, so position 1 must begin a line of its own.
  EXPECT_EQ(trace.find("cohere_logit position=0 token="), 0u) << trace;
  EXPECT_NE(trace.find("\ncohere_logit position=1 token="), std::string::npos) << trace;
}

// ---- generation loops ----

// Answers each step from a script of predictions (one list per step) and records what it was fed.
class ScriptedStepper final : public inference::TokenStepper {
 public:
  explicit ScriptedStepper(std::deque<std::vector<int32_t>> script) : script_(std::move(script)) {}
  kelvo::Result<std::vector<int32_t>> step(const std::vector<int32_t>& ids, size_t position) override {
    // The call is recorded before it is answered, so a step that fails is counted in fed too.
    fed.push_back(ids);
    positions.push_back(position);
    // The hook gets the number of steps so far, counting this one, and runs before the answer is
    // returned. A cancel raised here is thus visible to the loop at its next check.
    if (on_step) on_step(fed.size());
    // Running out of script is an error, so a loop that takes more steps than expected fails
    // instead of reading an empty queue.
    if (script_.empty()) return kelvo::Error::msg("script ended");
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  std::vector<std::vector<int32_t>> fed;
  std::vector<size_t> positions;
  std::function<void(size_t)> on_step;

 private:
  std::deque<std::vector<int32_t>> script_;
};

constexpr uint32_t kEnd = 3;
// Three tokens take steps 0 to 2. The predictions of the first two are ignored, and that of the
// third is the first candidate, which is why the scripts open with two fillers.
const std::vector<uint32_t> kPrompt = {7, 8, 9};

std::deque<std::vector<int32_t>> singles(std::vector<int32_t> ids) {
  std::deque<std::vector<int32_t>> d;
  for (int32_t id : ids) d.push_back({id});
  return d;
}

TEST(RefinedModelGeneration, SingleLoopStopsAtEndOfTextOrBudget) {
  struct Case {
    std::vector<int32_t> predictions;  // the prompt's steps, then one per generated token
    uint64_t budget;
    std::vector<uint32_t> tokens;
    size_t steps;
  };
  // Take {0, 0, 20, 21} with budget 1. The third step proposes 20, which is kept and fed back as
  // the fourth step. That step answers 21, but the budget is used up, so 21 is dropped.
  const std::vector<Case> cases = {
      {{0, 0, 3}, 10, {}, 3},                        // end-of-text first: no generation step
      {{0, 0, 20, 21, 22, 3}, 10, {20, 21, 22}, 6},  // the end id is not kept
      {{0, 0, 20, 21}, 1, {20}, 4},                  // one token, one step after the prompt
      {{0, 0, 20}, 0, {}, 3},                        // budget 0
      {{0, 0, 20, 21, 22, 23}, 3, {20, 21, 22}, 6},  // the last prediction is not used
  };
  for (const Case& c : cases) {
    ScriptedStepper s(singles(c.predictions));
    auto out = inference::greedy_single(s, kPrompt, kEnd, c.budget, nullptr);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, c.tokens);
    EXPECT_EQ(s.fed.size(), c.steps);
    // Positions go up by one from 0, with no gap or repeat between the prompt and the generated
    // tokens.
    for (size_t i = 0; i < s.positions.size(); ++i) EXPECT_EQ(s.positions[i], i);
    if (c.steps > 3) {
      EXPECT_EQ(s.fed[3], std::vector<int32_t>{20}) << "the candidate is fed back";
    }
  }
  // One answer for three prompt tokens: the second step fails, and its error must reach the caller
  // unchanged.
  ScriptedStepper failing(singles({0}));
  EXPECT_EQ(inference::greedy_single(failing, kPrompt, kEnd, 5, nullptr).error().message(), "script ended");
}

TEST(RefinedModelGeneration, CancelIsSeenEveryEighthToken) {
  for (size_t raise_at : {0u, 1u, 7u, 8u, 15u, 16u}) {
    std::vector<int32_t> p = {0, 0};
    // Ids from 100 up do not meet kEnd, and the budget of 30 is above 16, so cancelling is what
    // ends each run.
    for (int i = 0; i < 40; ++i) p.push_back(100 + i);
    ScriptedStepper s(singles(p));
    std::atomic<bool> cancel{false};
    // Raised once `raise_at` tokens have been generated (prompt steps excluded).
    s.on_step = [&](size_t steps) {
      if (steps >= kPrompt.size() + raise_at) cancel = true;
    };
    // The hook would first act at the third prompt step, so for 0 the flag is raised before the
    // loop starts.
    if (raise_at == 0) cancel = true;
    auto out = inference::greedy_single(s, kPrompt, kEnd, 30, &cancel);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value()) << raise_at;
    // 0 stays 0, 1 and 7 and 8 give 8, 15 and 16 give 16. For 1 the loop therefore takes 3 + 8 =
    // 11 steps. For 0 the prompt's three steps still run, and the tokens made so far are not
    // returned.
    const size_t seen_at = (raise_at + 7) / 8 * 8;  // the next multiple of 8
    EXPECT_EQ(s.fed.size(), kPrompt.size() + seen_at) << raise_at;
  }
}

TEST(RefinedModelGeneration, BatchFeedsEndOfTextToFinishedRows) {
  // The third answer ends row 0 at once and gives row 1 its first token, 50.
  std::deque<std::vector<int32_t>> script = {{0, 0}, {0, 0}, {3, 50}};
  // Row 0 keeps predicting 9, which must not reach its output. Row 1 gets 51 to 54 and then the
  // end id.
  for (int i = 0; i < 5; ++i) script.push_back({9, i < 4 ? 51 + i : 3});
  ScriptedStepper s(script);
  auto out = inference::greedy_batch(s, 2, kPrompt, kEnd, 20);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE((*out)[0].empty());
  EXPECT_EQ((*out)[1], (std::vector<uint32_t>{50, 51, 52, 53, 54}));
  for (size_t i = kPrompt.size(); i < s.fed.size(); ++i)
    EXPECT_EQ(s.fed[i][0], 3) << "row 0 is fed end-of-text";
  // Five steps after the prompt, far below the budget of 20: the loop stops once both rows have
  // ended.
  EXPECT_EQ(s.fed.size(), kPrompt.size() + 5);
  EXPECT_EQ(s.fed[3], (std::vector<int32_t>{3, 50}));

  // Neither row meets the end id here, so the cap of 2 applies to each row and the answers 12 and
  // 22 are not kept.
  ScriptedStepper capped({{0, 0}, {0, 0}, {10, 20}, {11, 21}, {12, 22}});
  auto two = inference::greedy_batch(capped, 2, kPrompt, kEnd, 2);
  EXPECT_EQ((*two)[0], (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ((*two)[1], (std::vector<uint32_t>{20, 21}));
}

TEST(RefinedModelGeneration, BudgetIsTheSmallerOfCapAndPositionsLeft) {
  EXPECT_EQ(inference::token_budget(256, 1024, 9), 256u);
  // 1024 - 9 = 1015 positions are left after the prompt, fewer than the cap of 2000.
  EXPECT_EQ(inference::token_budget(2000, 1024, 9), 1015u);
  EXPECT_EQ(inference::token_budget(5, 9, 9), 0u);
  // A prompt longer than the limit gives 0. The difference 8 - 9 must not wrap round to a huge
  // budget.
  EXPECT_EQ(inference::token_budget(5, 8, 9), 0u);
}

}  // namespace
}  // namespace kelvo_mlx_cohere

namespace kelvo_mlx_cohere {
namespace {

// Run once per value of KELVO_COHERE_ENCODER_EVAL_INTERVAL by its own CTest entries, which name
// the interval they expect in KELVO_TEST_EXPECTED_EVAL_INTERVAL (unset: 2, the default).
TEST_F(RefinedModelEncoder, EvalIntervalComesFromTheEnvironmentAtLoad) {
  const char* expected = std::getenv("KELVO_TEST_EXPECTED_EVAL_INTERVAL");
  // The weights come from the fixture, but the interval is settled in this load call, so the
  // variable must be set before it.
  auto enc = encoder::ConformerEncoder::load(*weights_, config_);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->eval_interval(), expected ? std::stoul(expected) : 2u);
  // The forward pass checks that the encoder also runs with the chosen interval, not just that it
  // reports it.
  auto out = enc->forward(*ops::zeros_dtype({1, 40, 128}, DType::F32), 40);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
}

}  // namespace
}  // namespace kelvo_mlx_cohere

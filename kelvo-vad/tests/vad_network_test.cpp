// The CPU network: agreement with a plain double-precision reference written from the stored
// weight layout, bit-identical kernels, state handling and load errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "dot.h"
#include "kelvo_vad/cpu_network.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using testing::detector_tensor_specs;
using testing::make_synthetic_weights;
using testing::SyntheticWeights;

// The network in doubles, indexing the tensors in their stored layouts.
class ReferenceNetwork {
 public:
  explicit ReferenceNetwork(const SyntheticWeights& w) {
    const auto& specs = detector_tensor_specs();
    for (size_t i = 0; i < specs.size(); ++i) t_[specs[i].name] = &w.tensors[i];
  }

  double forward(const std::vector<float>& window) {
    const size_t n = 576;
    std::vector<double> padded(window.begin(), window.end());
    for (size_t i = 0; i < 64; ++i) padded.push_back(window[n - 2 - i]);
    // STFT [258, 1, 256]: step t uses samples 128 t ... 128 t + 255.
    std::vector<std::vector<double>> mag(4, std::vector<double>(129));
    const auto& stft = *t_["stft_conv.weight"];
    for (size_t t = 0; t < 4; ++t) {
      std::vector<double> out(258);
      for (size_t f = 0; f < 258; ++f) {
        double s = 0;
        for (size_t k = 0; k < 256; ++k) s += double(stft[f * 256 + k]) * padded[128 * t + k];
        out[f] = s;
      }
      for (size_t b = 0; b < 129; ++b) mag[t][b] = std::hypot(out[b], out[b + 129]);
    }
    auto x1 = conv("conv1", mag, 1);
    auto x2 = conv("conv2", x1, 2);
    auto x3 = conv("conv3", x2, 2);
    auto x4 = conv("conv4", x3, 1);
    EXPECT_EQ(x4.size(), 1u);
    const std::vector<double>& e = x4[0];
    const auto& wih = *t_["lstm_cell.weight_ih"];
    const auto& whh = *t_["lstm_cell.weight_hh"];
    const auto& bih = *t_["lstm_cell.bias_ih"];
    const auto& bhh = *t_["lstm_cell.bias_hh"];
    std::vector<double> gates(512);
    for (size_t j = 0; j < 512; ++j) {
      double s = double(bih[j]) + double(bhh[j]);
      for (size_t c = 0; c < 128; ++c) s += double(wih[j * 128 + c]) * e[c] + double(whh[j * 128 + c]) * h_[c];
      gates[j] = s;
    }
    auto sig = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    for (size_t k = 0; k < 128; ++k) {
      const double i = sig(gates[k]), f = sig(gates[128 + k]);
      const double g = std::tanh(gates[256 + k]), o = sig(gates[384 + k]);
      c_[k] = f * c_[k] + i * g;
      h_[k] = o * std::tanh(c_[k]);
    }
    const auto& fw = *t_["final_conv.weight"];
    double logit = (*t_["final_conv.bias"])[0];
    for (size_t j = 0; j < 128; ++j) logit += std::max(h_[j], 0.0) * double(fw[j]);
    return sig(logit);
  }

  const std::vector<double>& hidden() const { return h_; }
  const std::vector<double>& cell() const { return c_; }

 private:
  // Input [steps][in]; weight stored [out][in][kernel]; padding 1 on each side; ReLU.
  std::vector<std::vector<double>> conv(const std::string& name,
                                        const std::vector<std::vector<double>>& in, size_t stride) {
    const auto& w = *t_[name + ".weight"];
    const auto& b = *t_[name + ".bias"];
    const size_t in_ch = in[0].size();
    const size_t out_ch = b.size();
    const size_t steps_out = (in.size() + 2 - 3) / stride + 1;
    std::vector<std::vector<double>> out(steps_out, std::vector<double>(out_ch));
    for (size_t t = 0; t < steps_out; ++t) {
      for (size_t o = 0; o < out_ch; ++o) {
        double s = b[o];
        for (size_t k = 0; k < 3; ++k) {
          const long src = long(t * stride + k) - 1;
          if (src < 0 || src >= long(in.size())) continue;
          for (size_t c = 0; c < in_ch; ++c) s += double(w[(o * in_ch + c) * 3 + k]) * in[src][c];
        }
        out[t][o] = std::max(s, 0.0);
      }
    }
    return out;
  }

  std::map<std::string, const std::vector<float>*> t_;
  std::vector<double> h_ = std::vector<double>(128, 0.0);
  std::vector<double> c_ = std::vector<double>(128, 0.0);
};

std::vector<float> random_window(std::mt19937& rng, float amplitude) {
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> w(kWindowSamples);
  for (float& v : w) v = dist(rng);
  return w;
}

CpuNetwork synthetic_network(const SyntheticWeights& w, CpuKernel kernel) {
  auto archive = Archive::parse(w.blob);
  EXPECT_TRUE(archive.ok()) << archive.error().to_string();
  auto weights = CpuWeights::load(*archive);
  EXPECT_TRUE(weights.ok()) << weights.error().to_string();
  return CpuNetwork(std::move(weights).value(), kernel);
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(VadNetwork, AgreesWithDoubleReferenceFromStoredLayout) {
  const SyntheticWeights w = make_synthetic_weights(7);
  CpuNetwork net = synthetic_network(w, CpuKernel::kAuto);
  ReferenceNetwork ref(w);
  std::mt19937 rng(11);
  double lo = 1.0, hi = 0.0;
  for (int step = 0; step < 12; ++step) {
    const std::vector<float> window = random_window(rng, step % 3 == 0 ? 0.05f : 0.6f);
    auto p = net.forward(window);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    const double expected = ref.forward(window);
    EXPECT_NEAR(*p, expected, 1e-5) << "step " << step;
    for (size_t k = 0; k < kHiddenSize; ++k) {
      ASSERT_NEAR(net.hidden()[k], ref.hidden()[k], 1e-5) << "step " << step << " h" << k;
      ASSERT_NEAR(net.cell()[k], ref.cell()[k], 1e-5) << "step " << step << " c" << k;
    }
    lo = std::min(lo, expected);
    hi = std::max(hi, expected);
  }
  // The weights must exercise the sigmoid's sensitive range, or agreement proves little.
  EXPECT_LT(lo, 0.4);
  EXPECT_GT(hi, 0.6);
}

// The kernels' shapes: every length class of the blocked order (below 16, whole blocks,
// leftovers, conv1's 129 = 8 x 16 + 1) and row counts that are not multiples of four.
TEST(VadNetwork, DotKernelsAreBitIdentical) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU without AVX2+FMA";
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (size_t n : {1, 7, 15, 16, 17, 31, 33, 64, 128, 129, 256, 1025}) {
    for (size_t rows : {1, 3, 4, 5, 9}) {
      const size_t stride = n + 3;
      std::vector<float> w(rows * stride), x(n), a(rows), b(rows);
      for (float& v : w) v = dist(rng);
      for (float& v : x) v = dist(rng);
      detail::dot_rows_ref(w.data(), stride, rows, x.data(), n, a.data());
      detail::dot_rows_avx2(w.data(), stride, rows, x.data(), n, b.data());
      for (size_t r = 0; r < rows; ++r) {
        EXPECT_EQ(bits(a[r]), bits(b[r])) << "n=" << n << " rows=" << rows << " r=" << r;
      }
    }
  }
}

// Inputs whose sum depends on the order: the blocked order gives one answer, a sequential
// chain or a pairwise tree of the four accumulators another. x is all ones, so a[i] is the term.
struct OrderCase {
  const char* what;
  std::vector<std::pair<size_t, float>> terms;  // index, value; n = 17
  float blocked;
};

TEST(VadNetwork, DotOrderIsBlockedBySixteen) {
  const std::vector<OrderCase> cases = {
      // Sequential: 1e8 - 1e8 + 3 + 1 = 4. Blocked: r0 = 1e8, r1 = -1e8 + 3 = -1e8, then + 1.
      {"not sequential", {{0, 1e8f}, {4, -1e8f}, {5, 3.0f}, {16, 1.0f}}, 1.0f},
      // ((r0 + r1) + r2) + r3 = (1e8 - 1e8) + 3 = 3; a tree (r0 + r1) + (r2 + r3) gives 0.
      {"left-to-right combine", {{0, 1e8f}, {8, -1e8f}, {12, 3.0f}}, 3.0f},
      // Lanes (l0 + l1) + (l2 + l3): (1e8 + 0) + (-1e8 + 3) = 0; left to right gives 3.
      {"pairwise lanes", {{0, 1e8f}, {2, -1e8f}, {3, 3.0f}}, 0.0f},
  };
  for (const OrderCase& c : cases) {
    std::vector<float> a(17, 0.0f), x(17, 1.0f);
    for (auto [i, v] : c.terms) a[i] = v;
    float out = -1.0f;
    detail::dot_rows_ref(a.data(), 17, 1, x.data(), 17, &out);
    EXPECT_EQ(out, c.blocked) << c.what;
    if (cpu_has_avx2_fma()) {
      detail::dot_rows_avx2(a.data(), 17, 1, x.data(), 17, &out);
      EXPECT_EQ(out, c.blocked) << c.what << " (AVX2)";
    }
  }
}

TEST(VadNetwork, SimdAndScalarNetworksGiveIdenticalBits) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU without AVX2+FMA";
  const SyntheticWeights w = make_synthetic_weights(21);
  CpuNetwork simd = synthetic_network(w, CpuKernel::kAvx2);
  CpuNetwork scalar = synthetic_network(w, CpuKernel::kScalar);
  ASSERT_EQ(simd.kernel(), CpuKernel::kAvx2);
  ASSERT_EQ(scalar.kernel(), CpuKernel::kScalar);
  std::mt19937 rng(5);
  for (int step = 0; step < 6; ++step) {
    const std::vector<float> window = random_window(rng, 0.5f);
    auto a = simd.forward(window);
    auto b = scalar.forward(window);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(bits(*a), bits(*b)) << "step " << step;
    for (size_t k = 0; k < kHiddenSize; ++k) {
      ASSERT_EQ(bits(simd.hidden()[k]), bits(scalar.hidden()[k])) << "step " << step;
      ASSERT_EQ(bits(simd.cell()[k]), bits(scalar.cell()[k])) << "step " << step;
    }
  }
}

TEST(VadNetwork, ResetStateRepeatsBitForBit) {
  const SyntheticWeights w = make_synthetic_weights(9);
  CpuNetwork net = synthetic_network(w, CpuKernel::kAuto);
  std::mt19937 rng(1);
  std::vector<float> windows;
  for (int i = 0; i < 5; ++i) {
    auto win = random_window(rng, 0.5f);
    windows.insert(windows.end(), win.begin(), win.end());
  }
  auto first = net.forward_frames(windows);
  ASSERT_TRUE(first.ok());
  net.reset_state();
  for (size_t k = 0; k < kHiddenSize; ++k) ASSERT_EQ(net.hidden()[k], 0.0f);
  // One window at a time after the reset: the same bits as the pass of five.
  for (size_t i = 0; i < 5; ++i) {
    auto p = net.forward(std::span<const float>(windows).subspan(i * kWindowSamples, kWindowSamples));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(bits(*p), bits((*first)[i])) << "window " << i;
  }
}

// Windows in one call run their encoders in batches; the probabilities and the recurrent state
// are those of the windows stepped one at a time, bit for bit, with either kernel, for a single
// window, one whole batch and batches with a partial last one.
TEST(VadNetwork, FramesInBatchesGiveTheStepsBits) {
  const SyntheticWeights w = make_synthetic_weights(13);
  std::mt19937 rng(17);
  std::vector<float> windows;
  for (int i = 0; i < 19; ++i) {
    auto win = random_window(rng, i % 4 == 0 ? 0.05f : 0.6f);
    windows.insert(windows.end(), win.begin(), win.end());
  }
  for (CpuKernel kernel : {CpuKernel::kScalar, CpuKernel::kAvx2}) {
    if (kernel == CpuKernel::kAvx2 && !cpu_has_avx2_fma()) continue;
    for (size_t count : {1, 8, 19}) {
      SCOPED_TRACE(std::string(kernel == CpuKernel::kAvx2 ? "avx2" : "scalar") + ", " +
                   std::to_string(count) + " windows");
      CpuNetwork batched = synthetic_network(w, kernel);
      CpuNetwork stepped = synthetic_network(w, kernel);
      auto all = batched.forward_frames(std::span<const float>(windows).first(count * kWindowSamples));
      ASSERT_TRUE(all.ok()) << all.error().to_string();
      ASSERT_EQ(all->size(), count);
      for (size_t i = 0; i < count; ++i) {
        auto p = stepped.forward(std::span<const float>(windows).subspan(i * kWindowSamples, kWindowSamples));
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(bits((*all)[i]), bits(*p)) << "window " << i;
      }
      for (size_t k = 0; k < kHiddenSize; ++k) {
        ASSERT_EQ(bits(batched.hidden()[k]), bits(stepped.hidden()[k])) << "h" << k;
        ASSERT_EQ(bits(batched.cell()[k]), bits(stepped.cell()[k])) << "c" << k;
      }
    }
  }
}

TEST(VadNetwork, NanInputIsStoppedByRelu) {
  // ReLU maps NaN to 0: a window of NaN samples leaves a finite probability and state.
  const SyntheticWeights w = make_synthetic_weights(12);
  CpuNetwork net = synthetic_network(w, CpuKernel::kAuto);
  const std::vector<float> window(kWindowSamples, std::nanf(""));
  auto p = net.forward(window);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(std::isfinite(*p));
  for (size_t k = 0; k < kHiddenSize; ++k) ASSERT_TRUE(std::isfinite(net.cell()[k]));
  auto short_window = net.forward(std::span(window).first(575));
  ASSERT_FALSE(short_window.ok());
  EXPECT_EQ(short_window.error().to_string(), "CPU Silero window holds 575 values, expected 576");
}

// Load errors, in load order: each row breaks one tensor of otherwise good weights.
struct LoadErrorCase {
  const char* what;
  std::string tensor;
  kelvo::Json shape;  // new shape for the tensor; data sized to match
  std::string message;
};

TEST(VadNetwork, LoadRefusesBadLayouts) {
  const std::vector<LoadErrorCase> cases = {
      {"stft wrong rank", "stft_conv.weight", {258, 256},
       "tensor stft_conv.weight has an unexpected shape"},
      {"lstm ih transposed", "lstm_cell.weight_ih", {128, 512},
       "tensor lstm_cell.weight_ih has an unexpected shape"},
      {"bias hh short", "lstm_cell.bias_hh", {511}, "tensor lstm_cell.bias_hh has an unexpected shape"},
      {"final weight flat", "final_conv.weight", {128}, "tensor final_conv.weight has an unexpected shape"},
      {"conv2 two dims", "conv2.weight", {64, 384}, "CPU Conv1d tensor must have 3 dimensions"},
      {"conv3 bias wrong", "conv3.bias", {32}, "tensor conv3.bias has an unexpected shape"},
      {"conv2 input mismatch", "conv2.weight", {64, 96, 3},
       "CPU Silero conv2 takes 96 input channels but gets 128"},
  };
  for (const LoadErrorCase& c : cases) {
    SyntheticWeights w = make_synthetic_weights(2);
    // Rebuild the data with the changed tensor.
    std::vector<uint8_t> data;
    kelvo::Json header = kelvo::Json::object();
    const auto& specs = detector_tensor_specs();
    for (size_t i = 0; i < specs.size(); ++i) {
      kelvo::Json shape = specs[i].shape;
      size_t count = w.tensors[i].size();
      if (specs[i].name == c.tensor) {
        shape = c.shape;
        count = 1;
        for (const auto& d : shape) count *= d.get<size_t>();
      }
      const uint64_t start = data.size();
      data.resize(start + 4 * count, 0);
      header[specs[i].name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {start, data.size()}}};
    }
    const std::vector<uint8_t> blob = testing::make_safetensors(header, data);
    auto archive = Archive::parse(blob);
    ASSERT_TRUE(archive.ok());
    auto loaded = CpuWeights::load(*archive);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().to_string(), c.message) << c.what;
  }
}

TEST(VadNetwork, EncoderShapeErrorLeavesStateUnchanged) {
  // conv4 with 64 outputs chains correctly but does not give the 128 values the LSTM needs.
  SyntheticWeights w = make_synthetic_weights(4);
  std::vector<uint8_t> data;
  kelvo::Json header = kelvo::Json::object();
  const auto& specs = detector_tensor_specs();
  for (size_t i = 0; i < specs.size(); ++i) {
    std::vector<uint64_t> shape = specs[i].shape;
    if (specs[i].name == "conv4.weight") shape = {64, 64, 3};
    if (specs[i].name == "conv4.bias") shape = {64};
    size_t count = 1;
    for (uint64_t d : shape) count *= d;
    const uint64_t start = data.size();
    data.resize(start + 4 * count);
    std::memcpy(data.data() + start, w.tensors[i].data(), 4 * count);
    header[specs[i].name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {start, data.size()}}};
  }
  const std::vector<uint8_t> blob = testing::make_safetensors(header, data);
  auto archive = Archive::parse(blob);
  ASSERT_TRUE(archive.ok());
  auto weights = CpuWeights::load(*archive);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();
  CpuNetwork net(std::move(weights).value());
  std::mt19937 rng(8);
  auto p = net.forward(random_window(rng, 0.5f));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "unexpected CPU Silero encoder shape");
  for (size_t k = 0; k < kHiddenSize; ++k) EXPECT_EQ(net.hidden()[k], 0.0f);
}

}  // namespace
}  // namespace kelvo_vad

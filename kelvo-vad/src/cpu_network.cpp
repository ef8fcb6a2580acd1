#include "kelvo_vad/cpu_network.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dot.h"

namespace kelvo_vad {

using kelvo::Error;
using kelvo::Result;

namespace {

constexpr size_t kPaddedSamples = kWindowSamples + kContextSamples;  // 640
constexpr size_t kSteps = 4;
constexpr size_t kBins = 129;
constexpr size_t kGates = 4 * kHiddenSize;

inline float relu(float x) { return x > 0.0f ? x : 0.0f; }  // NaN gives 0
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float tanh_via_sigmoid(float x) {
  const float s = 1.0f / (1.0f + std::exp(-2.0f * x));
  return (s + s) - 1.0f;
}

detail::DotRowsFn dot_rows_for(CpuKernel kernel) {
  return kernel == CpuKernel::kAvx2 ? detail::dot_rows_avx2 : detail::dot_rows_ref;
}

// Weight rows per block: while a block's rows are in cache every input vector of a batch of
// windows passes over them, instead of each window streaming all of a layer's weights.
constexpr size_t kRowBlock = 16;
// Windows whose encoders run as one batch (their activations stay in cache).
constexpr size_t kBatchWindows = 8;

// out[v * out_stride + r] = dot(row r of w, xs[v]) for every row r < rows and every vector v.
// Each dot product keeps the order of dot.h whatever rows share a call, so the bits are those
// of one dot_rows call per vector.
void dot_rows_batched(detail::DotRowsFn dot_rows, const float* w, size_t row_stride, size_t rows,
                      std::span<const float* const> xs, size_t n, float* out, size_t out_stride) {
  for (size_t r0 = 0; r0 < rows; r0 += kRowBlock) {
    const size_t block = std::min(kRowBlock, rows - r0);
    for (size_t v = 0; v < xs.size(); ++v) {
      dot_rows(w + r0 * row_stride, row_stride, block, xs[v], n, out + v * out_stride + r0);
    }
  }
}

// Step-major input (windows x steps x in) to step-major output (windows x out steps x out) with
// ReLU; see CpuConv. Every output sums its taps in order from zero, then adds the bias.
std::vector<float> conv_forward_relu(const CpuConv& conv, detail::DotRowsFn dot_rows,
                                     const std::vector<float>& input, size_t windows, size_t steps,
                                     size_t* out_steps) {
  const size_t n_out =
      steps + 2 < conv.kernel_size ? 0 : (steps + 2 - conv.kernel_size) / conv.stride + 1;
  const size_t oc = conv.out_channels;
  const size_t ic = conv.in_channels;
  const size_t kk = conv.kernel_size;
  std::vector<float> sum(windows * n_out * oc, 0.0f);
  float tap[kRowBlock];
  for (size_t o0 = 0; o0 < oc; o0 += kRowBlock) {
    const size_t block = std::min(kRowBlock, oc - o0);
    for (size_t w = 0; w < windows; ++w) {
      for (size_t t = 0; t < n_out; ++t) {
        float* acc = &sum[(w * n_out + t) * oc + o0];
        for (size_t k = 0; k < kk; ++k) {
          const ptrdiff_t s = static_cast<ptrdiff_t>(t * conv.stride + k) - 1;
          if (s < 0 || s >= static_cast<ptrdiff_t>(steps)) continue;
          dot_rows(conv.weights.data() + (o0 * kk + k) * ic, kk * ic, block,
                   input.data() + (w * steps + static_cast<size_t>(s)) * ic, ic, tap);
          for (size_t o = 0; o < block; ++o) acc[o] = acc[o] + tap[o];
        }
      }
    }
  }
  std::vector<float> out(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) out[i] = relu(sum[i] + conv.bias[i % oc]);
  *out_steps = n_out;
  return out;
}

}  // namespace

bool cpu_has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

Result<CpuConv> CpuConv::load(const Archive& archive, std::string_view name, size_t stride) {
  const std::string base(name);
  KELVO_ASSIGN_OR_RETURN(Tensor w, archive.tensor(base + ".weight"));
  if (w.shape.size() != 3) return Error::msg("CPU Conv1d tensor must have 3 dimensions");
  CpuConv conv;
  conv.out_channels = w.shape[0];
  conv.in_channels = w.shape[1];
  conv.kernel_size = w.shape[2];
  conv.stride = stride;
  const uint64_t out_shape[] = {conv.out_channels};
  KELVO_ASSIGN_OR_RETURN(conv.bias, tensor_values(archive, base + ".bias", out_shape));
  const size_t oc = conv.out_channels, ic = conv.in_channels, kk = conv.kernel_size;
  conv.weights.resize(w.values.size());
  for (size_t o = 0; o < oc; ++o) {
    for (size_t k = 0; k < kk; ++k) {
      for (size_t c = 0; c < ic; ++c) {
        conv.weights[(o * kk + k) * ic + c] = w.values[(o * ic + c) * kk + k];
      }
    }
  }
  return conv;
}

Result<CpuWeights> CpuWeights::load(const Archive& archive) {
  CpuWeights w;
  KELVO_ASSIGN_OR_RETURN(w.stft, tensor_values(archive, "stft_conv.weight", {258, 1, 256}));
  KELVO_ASSIGN_OR_RETURN(w.lstm_weight_ih,
                         tensor_values(archive, "lstm_cell.weight_ih", {512, 128}));
  KELVO_ASSIGN_OR_RETURN(w.lstm_weight_hh,
                         tensor_values(archive, "lstm_cell.weight_hh", {512, 128}));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> bias_ih,
                         tensor_values(archive, "lstm_cell.bias_ih", {512}));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> bias_hh,
                         tensor_values(archive, "lstm_cell.bias_hh", {512}));
  w.lstm_bias.resize(kGates);
  for (size_t j = 0; j < kGates; ++j) w.lstm_bias[j] = bias_ih[j] + bias_hh[j];
  KELVO_ASSIGN_OR_RETURN(w.final_weight, tensor_values(archive, "final_conv.weight", {1, 128, 1}));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> final_bias,
                         tensor_values(archive, "final_conv.bias", {1}));
  w.final_bias = final_bias[0];
  KELVO_ASSIGN_OR_RETURN(w.conv1, CpuConv::load(archive, "conv1", 1));
  KELVO_ASSIGN_OR_RETURN(w.conv2, CpuConv::load(archive, "conv2", 2));
  KELVO_ASSIGN_OR_RETURN(w.conv3, CpuConv::load(archive, "conv3", 2));
  KELVO_ASSIGN_OR_RETURN(w.conv4, CpuConv::load(archive, "conv4", 1));
  // Weights other than the built-in ones must still chain, or forward would read out of bounds.
  const CpuConv* layers[] = {&w.conv1, &w.conv2, &w.conv3, &w.conv4};
  size_t channels = kBins;
  for (size_t l = 0; l < 4; ++l) {
    if (layers[l]->in_channels != channels) {
      return Error::msg("CPU Silero conv" + std::to_string(l + 1) + " takes " +
                        std::to_string(layers[l]->in_channels) + " input channels but gets " +
                        std::to_string(channels));
    }
    channels = layers[l]->out_channels;
  }
  return w;
}

CpuNetwork::CpuNetwork(CpuWeights weights, CpuKernel kernel) : weights_(std::move(weights)) {
  const bool avx2 = cpu_has_avx2_fma();
  kernel_ = (kernel == CpuKernel::kScalar || !avx2) ? CpuKernel::kScalar : CpuKernel::kAvx2;
}

void CpuNetwork::reset_state() {
  hidden_.fill(0.0f);
  cell_.fill(0.0f);
}

Result<float> CpuNetwork::forward(std::span<const float> window) {
  if (window.size() < kWindowSamples) {
    return Error::msg("CPU Silero window holds " + std::to_string(window.size()) +
                      " values, expected 576");
  }
  KELVO_ASSIGN_OR_RETURN(std::vector<float> p, forward_batch(window.first(kWindowSamples), 1));
  return p[0];
}

Result<std::vector<float>> CpuNetwork::forward_frames(std::span<const float> windows) {
  const size_t count = windows.size() / kWindowSamples;
  std::vector<float> probabilities;
  probabilities.reserve(count);
  for (size_t first = 0; first < count; first += kBatchWindows) {
    const size_t n = std::min(kBatchWindows, count - first);
    KELVO_ASSIGN_OR_RETURN(std::vector<float> p,
                           forward_batch(windows.subspan(first * kWindowSamples, n * kWindowSamples), n));
    probabilities.insert(probabilities.end(), p.begin(), p.end());
  }
  return probabilities;
}

// The encoder of a window does not depend on the recurrent state, so the windows of a batch run
// it together, layer by layer; then the recurrent steps run window by window in order.
Result<std::vector<float>> CpuNetwork::forward_batch(std::span<const float> windows, size_t count) {
  const detail::DotRowsFn dot_rows = dot_rows_for(kernel_);
  const size_t n = kWindowSamples;
  // Reflection padding on the right only: x[n-2], x[n-3], ... x[n-65].
  std::vector<float> padded(count * kPaddedSamples);
  for (size_t w = 0; w < count; ++w) {
    const float* window = windows.data() + w * n;
    float* p = padded.data() + w * kPaddedSamples;
    std::copy(window, window + n, p);
    for (size_t i = 0; i < kContextSamples; ++i) p[n + i] = window[n - 2 - i];
  }

  // STFT as dot products: 4 hops of 128, 258 filters of 256 taps. The window size is a
  // constant, so the STFT's 4 x 258 shape is checked here, at compile time.
  static_assert((kPaddedSamples - CpuWeights::stft_kernel) / CpuWeights::stft_stride + 1 == kSteps);
  std::vector<const float*> hops(count * kSteps);
  for (size_t w = 0; w < count; ++w) {
    for (size_t t = 0; t < kSteps; ++t) {
      hops[w * kSteps + t] = padded.data() + w * kPaddedSamples + t * CpuWeights::stft_stride;
    }
  }
  std::vector<float> stft(count * kSteps * CpuWeights::stft_filters);
  dot_rows_batched(dot_rows, weights_.stft.data(), CpuWeights::stft_kernel, CpuWeights::stft_filters, hops,
                   CpuWeights::stft_kernel, stft.data(), CpuWeights::stft_filters);

  // Filters 0 ... 128 are the real parts, 129 ... 257 the imaginary parts of the same bins.
  std::vector<float> magnitude(count * kSteps * kBins);
  for (size_t h = 0; h < count * kSteps; ++h) {
    const float* row = stft.data() + h * CpuWeights::stft_filters;
    for (size_t k = 0; k < kBins; ++k) magnitude[h * kBins + k] = std::hypot(row[k], row[k + kBins]);
  }

  size_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  std::vector<float> x1 = conv_forward_relu(weights_.conv1, dot_rows, magnitude, count, kSteps, &t1);
  std::vector<float> x2 = conv_forward_relu(weights_.conv2, dot_rows, x1, count, t1, &t2);
  std::vector<float> x3 = conv_forward_relu(weights_.conv3, dot_rows, x2, count, t2, &t3);
  std::vector<float> e = conv_forward_relu(weights_.conv4, dot_rows, x3, count, t3, &t4);
  if (t4 != 1 || e.size() != count * kHiddenSize) {
    return Error::msg("unexpected CPU Silero encoder shape");
  }

  // The input half of the gates, (W_ih e + bias) below, for every window at once.
  std::vector<const float*> encoded(count);
  for (size_t w = 0; w < count; ++w) encoded[w] = e.data() + w * kHiddenSize;
  std::vector<float> gates_ih(count * kGates);
  dot_rows_batched(dot_rows, weights_.lstm_weight_ih.data(), kHiddenSize, kGates, encoded, kHiddenSize,
                   gates_ih.data(), kGates);

  std::vector<float> probabilities(count);
  for (size_t w = 0; w < count; ++w) {
    // Gates from the hidden state before this step: (W_ih e + bias) + W_hh h.
    const float* gate_ih = gates_ih.data() + w * kGates;
    float gate_hh[kGates];
    dot_rows(weights_.lstm_weight_hh.data(), kHiddenSize, kGates, hidden_.data(), kHiddenSize,
             gate_hh);
    for (size_t k = 0; k < kHiddenSize; ++k) {
      const float gi = (gate_ih[k] + weights_.lstm_bias[k]) + gate_hh[k];
      const float gf = (gate_ih[128 + k] + weights_.lstm_bias[128 + k]) + gate_hh[128 + k];
      const float gg = (gate_ih[256 + k] + weights_.lstm_bias[256 + k]) + gate_hh[256 + k];
      const float go = (gate_ih[384 + k] + weights_.lstm_bias[384 + k]) + gate_hh[384 + k];
      const float i = sigmoid(gi);
      const float f = sigmoid(gf);
      const float g = tanh_via_sigmoid(gg);
      const float o = sigmoid(go);
      const float ig = i * g;
      cell_[k] = std::fma(cell_[k], f, ig);
      hidden_[k] = tanh_via_sigmoid(cell_[k]) * o;
    }

    // Output: a plain sequential multiply-add chain, not the blocked dot product.
    float acc = 0.0f;
    for (size_t j = 0; j < kHiddenSize; ++j) {
      acc = std::fma(relu(hidden_[j]), weights_.final_weight[j], acc);
    }
    const float logit = acc + weights_.final_bias;
    probabilities[w] = 1.0f / (1.0f + std::exp(-logit));
  }
  return probabilities;
}

}  // namespace kelvo_vad

// The detector's network evaluated with plain f32 loops on the CPU. Results are defined bit for
// bit: every dot product uses one fixed order of fused multiply-adds (see dot.h), and the AVX2
// and scalar kernels give identical bits. Not thread-safe: one CpuNetwork per detector.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_vad/archive.h"

namespace kelvo_vad {

inline constexpr size_t kFrameSamples = 512;
inline constexpr size_t kContextSamples = 64;
inline constexpr size_t kWindowSamples = kContextSamples + kFrameSamples;  // 576
inline constexpr size_t kHiddenSize = 128;

// Which dot-product kernel a network uses. kAuto picks AVX2+FMA when the CPU has both.
enum class CpuKernel { kAuto, kScalar, kAvx2 };

// True when this CPU can run the AVX2 kernel.
bool cpu_has_avx2_fma();

// One 1-D convolution layer with bias (ReLU applied by forward_relu). Padding of one step on
// each side.
struct CpuConv {
  std::vector<float> weights;  // [out][kernel][in], re-laid from the stored [out][in][kernel]
  std::vector<float> bias;     // [out]
  size_t out_channels = 0;
  size_t in_channels = 0;
  size_t kernel_size = 0;
  size_t stride = 1;

  // Reads "{name}.weight" (3 dimensions) and "{name}.bias" ([out]).
  static kelvo::Result<CpuConv> load(const Archive& archive, std::string_view name,
                                     size_t stride);
};

struct CpuWeights {
  static constexpr size_t stft_filters = 258;
  static constexpr size_t stft_kernel = 256;
  static constexpr size_t stft_stride = 128;

  std::vector<float> stft;            // [258][256]
  CpuConv conv1, conv2, conv3, conv4; // strides 1, 2, 2, 1
  std::vector<float> lstm_weight_ih;  // [512][128]
  std::vector<float> lstm_weight_hh;  // [512][128]
  std::vector<float> lstm_bias;       // [512]: bias_ih + bias_hh, summed once at load
  std::vector<float> final_weight;    // [128]
  float final_bias = 0.0f;

  static kelvo::Result<CpuWeights> load(const Archive& archive);
};

class CpuNetwork {
 public:
  explicit CpuNetwork(CpuWeights weights, CpuKernel kernel = CpuKernel::kAuto);

  // One window of 576 values (64 of context, then the 512-sample frame): advances the LSTM
  // state one step and returns the speech probability. Errors leave the state unchanged.
  kelvo::Result<float> forward(std::span<const float> window);

  // forward() on each 576-value window in order, with the same bits; the first error ends the
  // call (states of windows already run stay advanced). The windows' encoders run in batches
  // that read each weight once per batch.
  kelvo::Result<std::vector<float>> forward_frames(std::span<const float> windows);

  // Zeroes the recurrent state.
  void reset_state();

  const std::array<float, kHiddenSize>& hidden() const { return hidden_; }
  const std::array<float, kHiddenSize>& cell() const { return cell_; }
  // The kernel actually in use (never kAuto).
  CpuKernel kernel() const { return kernel_; }

 private:
  // `count` whole windows: their encoders together, then one recurrent step each. An error
  // comes before any step, so it leaves the state unchanged.
  kelvo::Result<std::vector<float>> forward_batch(std::span<const float> windows, size_t count);

  // Constant after construction.
  CpuWeights weights_;
  CpuKernel kernel_;
  // Recurrent state, one step per window.
  std::array<float, kHiddenSize> hidden_{};
  std::array<float, kHiddenSize> cell_{};
};

}  // namespace kelvo_vad

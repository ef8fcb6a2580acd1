// The detector's network evaluated with MLX operations on MLX's CPU stream: the same function as
// CpuNetwork, agreeing to within float rounding (MLX's kernels accumulate in their own order).
//
// Per pass of up to 8 windows: every window's STFT in one evaluation, magnitudes on the host with
// the CPU engine's hypot, every window's encoder in one evaluation, then one small evaluation per
// recurrent step. After each step the LSTM state is rebuilt from host copies, so no graph grows
// with the audio.
//
// Thread safety: none. A Network runs its work on the CPU stream of the thread that built it
// (kelvo_mlx::Stream::default_cpu), never a stream of its own: each MLX stream costs a thread for
// the life of the process. It may be handed to another thread, but only one thread may evaluate
// work on that stream at a time, so the builder must then leave its default stream alone. The
// session builds its detector on the "silero-vad" thread that uses it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "kelvo_vad/archive.h"

namespace kelvo_vad {

// The network's weights in MLX's layouts: convolution weights [out, kernel, in].
struct Weights {
  kelvo_mlx::Array stft;            // [258, 256, 1]
  kelvo_mlx::Array conv1_weight;    // [128, 3, 129]
  kelvo_mlx::Array conv1_bias;      // [128]
  kelvo_mlx::Array conv2_weight;    // [64, 3, 128]
  kelvo_mlx::Array conv2_bias;      // [64]
  kelvo_mlx::Array conv3_weight;    // [64, 3, 64]
  kelvo_mlx::Array conv3_bias;      // [64]
  kelvo_mlx::Array conv4_weight;    // [128, 3, 64]
  kelvo_mlx::Array conv4_bias;      // [128]
  kelvo_mlx::Array lstm_weight_ih;  // [128, 512], the stored [512, 128] with its axes swapped
  kelvo_mlx::Array lstm_weight_hh;  // [128, 512]
  kelvo_mlx::Array lstm_bias;       // [512]: bias_ih + bias_hh, summed on the host
  kelvo_mlx::Array final_weight;    // [1, 1, 128]
  kelvo_mlx::Array final_bias;      // [1]

  // Reads and checks every tensor (the shapes the CPU engine checks, and that the four
  // convolutions turn one window's 4 x 129 magnitudes into one step of 128 channels), then makes
  // the arrays. A malformed archive is refused here with a message naming the tensor, never
  // inside an MLX evaluation.
  static kelvo::Result<Weights> load(const Archive& archive, const kelvo_mlx::Stream& stream);
};

// An archive tensor [out, in, kernel] as an MLX array [out, kernel, in]: element (o, k, c) takes
// stored element (o, c, k). Fails with "Conv1d tensor must have 3 dimensions", "tensor dimension
// exceeds i32", or the binding's "Array::from_f32_slice shape" when the values do not fill it.
kelvo::Result<kelvo_mlx::Array> conv_array(const Tensor& tensor);
// An archive tensor as an f32 array of its own shape ("tensor dimension exceeds i32", or
// "Array::from_f32_slice shape").
kelvo::Result<kelvo_mlx::Array> tensor_array(const Tensor& tensor);

// relu(conv1d(input, weight, stride, padding 1) + bias).
kelvo::Result<kelvo_mlx::Array> conv_relu(const kelvo_mlx::Array& input,
                                          const kelvo_mlx::Array& weight,
                                          const kelvo_mlx::Array& bias, int32_t stride,
                                          const kelvo_mlx::Stream& stream);
// max(x, 0).
kelvo::Result<kelvo_mlx::Array> relu(const kelvo_mlx::Array& x, const kelvo_mlx::Stream& stream);
// 2 sigmoid(2x) - 1 as four operations, as the CPU engine computes it.
kelvo::Result<kelvo_mlx::Array> tanh(const kelvo_mlx::Array& x, const kelvo_mlx::Stream& stream);
// Columns 128k ... 128k + 127 of the gate pre-activations [1, 512] (k: 0 input, 1 forget,
// 2 cell candidate, 3 output), through a sigmoid, or through tanh when `sigmoid` is false.
kelvo::Result<kelvo_mlx::Array> gate(const kelvo_mlx::Array& gates, int32_t k, bool sigmoid,
                                     const kelvo_mlx::Stream& stream);

class Network {
 public:
  // How many evaluations the network has asked MLX for since it was built.
  struct EvalCounts {
    uint64_t batched = 0;    // one for all STFTs of a pass, one for all encoders
    uint64_t recurrent = 0;  // one per recurrent step

    bool operator==(const EvalCounts&) const = default;
  };

  // The calling thread's CPU stream, then the weights, then zero states. A failure releases
  // everything already made.
  static kelvo::Result<Network> load(const Archive& archive);

  Network(Network&&) noexcept = default;
  Network& operator=(Network&&) noexcept = default;

  // The k probabilities of k windows of 576 values (k at most 8), in order; advances the state
  // once per window. The first error ends the pass; steps already taken stay taken.
  kelvo::Result<std::vector<float>> forward_frames(std::span<const float> windows);
  // One recurrent step from a window's encoder output [1, 128]: the probability. Replaces
  // hidden and cell with fresh arrays holding the new state.
  kelvo::Result<float> forward_recurrent(const kelvo_mlx::Array& encoded);

  // New zero states [1, 128]. On failure the old states stay.
  kelvo::Status reset_state();

  const kelvo_mlx::Array& hidden() const { return hidden_; }
  const kelvo_mlx::Array& cell() const { return cell_; }
  const kelvo_mlx::Stream& stream() const { return stream_; }
  EvalCounts eval_counts() const { return eval_counts_; }

 private:
  Network(kelvo_mlx::Stream stream, Weights weights, kelvo_mlx::Array hidden,
          kelvo_mlx::Array cell);

  // Constant after construction.
  kelvo_mlx::Stream stream_;
  Weights weights_;
  // Recurrent state, one step per window; never carries computation history.
  kelvo_mlx::Array hidden_;
  kelvo_mlx::Array cell_;
  EvalCounts eval_counts_;
};

}  // namespace kelvo_vad

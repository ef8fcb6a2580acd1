/*
 * Runs the detector network on MLX arrays. Weights::load checks the archive's tensors and relays
 * them for MLX, and forward_frames turns windows of samples into one probability each. The STFT
 * and encoder do not depend on earlier windows, so each of those stages is evaluated for all
 * windows together. The recurrent part then goes window by window in order, because each step
 * reads the hidden_ and cell_ that the previous one stored. MLX operations only build a graph
 * until something evaluates it, which is why the eval_many calls mark the stages.
 */
#include "kelvo_vad/mlx_network.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kelvo_vad/cpu_network.h"

namespace kelvo_vad {

using kelvo::Error;
using kelvo::Result;
using kelvo_mlx::Array;
using kelvo_mlx::Stream;

namespace {

constexpr size_t kPaddedSamples = kWindowSamples + kContextSamples;  // 640
// A padded window of 640 samples under 256-tap filters at stride 128 gives (640 - 256) / 128 + 1 =
// 4 steps.
constexpr int32_t kSteps = 4;
constexpr int32_t kBins = 129;
// Two values per bin: forward_frames pairs filter k with filter k + 129 to get one magnitude.
constexpr int32_t kStftFilters = 258;
constexpr int32_t kStftStride = 128;
constexpr size_t kStftValues = kSteps * kStftFilters;  // 1032
constexpr int32_t kHidden = static_cast<int32_t>(kHiddenSize);
constexpr int32_t kGates = 4 * kHidden;

// MLX takes dimensions as int32_t, so a larger one is refused here; a plain cast would turn 2^31
// into a negative size.
Result<std::vector<int32_t>> i32_shape(const std::vector<uint64_t>& shape) {
  std::vector<int32_t> out;
  out.reserve(shape.size());
  for (uint64_t d : shape) {
    if (d > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Error::msg("tensor dimension exceeds i32");
    }
    out.push_back(static_cast<int32_t>(d));
  }
  return out;
}

// The empty shape makes a zero-dimensional array, which broadcasts against an operand of whatever
// shape.
Result<Array> scalar(float value) {
  return Array::from_f32_slice({value}, {}).into_result();
}

// Archive::tensor, then the shape must be exactly `expected` (the CPU engine's check).
Result<Tensor> tensor_of_shape(const Archive& archive, const std::string& name,
                               const std::vector<uint64_t>& expected) {
  KELVO_ASSIGN_OR_RETURN(Tensor t, archive.tensor(name));
  if (t.shape != expected) return Error::msg("tensor " + name + " has an unexpected shape");
  return t;
}

// One encoder layer as read from the archive, before its arrays are made.
struct ConvTensors {
  Tensor weight;  // [out, in, kernel]
  Tensor bias;    // [out]
};

// The convolutions must chain from 4 steps x 129 bins to 1 step x 128 channels (padding 1 on
// each side), or a foreign blob would fail inside MLX's evaluation instead of here.
Result<ConvTensors> read_conv(const Archive& archive, int layer, int32_t stride,
                              int32_t* steps, uint64_t* channels) {
  const std::string name = "conv" + std::to_string(layer);
  KELVO_ASSIGN_OR_RETURN(Tensor weight, archive.tensor(name + ".weight"));
  if (weight.shape.size() != 3) return Error::msg("Conv1d tensor must have 3 dimensions");
  // Called only for its range check; the converted dimensions are dropped, and conv_array converts
  // them again later.
  KELVO_TRY(i32_shape(weight.shape));
  const uint64_t out = weight.shape[0], in = weight.shape[1], kernel = weight.shape[2];
  KELVO_ASSIGN_OR_RETURN(Tensor bias, tensor_of_shape(archive, name + ".bias", {out}));
  if (in != *channels) {
    return Error::msg("Silero " + name + " takes " + std::to_string(in) +
                      " input channels but gets " + std::to_string(*channels));
  }
  // The padded input is steps + 2 long, so a longer kernel has no position to run at. This bound
  // also makes the narrowing cast of kernel below lossless and keeps the numerator of the new step
  // count from going negative.
  if (out == 0 || kernel == 0 || kernel > static_cast<uint64_t>(*steps) + 2) {
    return Error::msg("Silero " + name + " of " + std::to_string(out) + " channels and " +
                      std::to_string(kernel) + " taps cannot run on " + std::to_string(*steps) +
                      " steps");
  }
  *steps = (*steps + 2 - static_cast<int32_t>(kernel)) / stride + 1;
  *channels = out;
  return ConvTensors{std::move(weight), std::move(bias)};
}

// The pointers borrow from `arrays`, which must outlive their use and must not grow meanwhile,
// since a reallocation would leave them dangling.
std::vector<const Array*> pointers(const std::vector<Array>& arrays) {
  std::vector<const Array*> out;
  out.reserve(arrays.size());
  for (const Array& a : arrays) out.push_back(&a);
  return out;
}

}  // namespace

// Relays a kernel from the archive's [out, in, kernel] to the [out, kernel, in] that MLX's
// channels-last conv1d takes. With out 1, in 2 and kernel 3, the value of input channel 1 at tap 0
// moves from index (0 * 2 + 1) * 3 + 0 = 3 to (0 * 3 + 0) * 2 + 1 = 1.
Result<Array> conv_array(const Tensor& tensor) {
  if (tensor.shape.size() != 3) return Error::msg("Conv1d tensor must have 3 dimensions");
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> dims, i32_shape(tensor.shape));
  // Widened to size_t so that the products below are not taken in int32_t.
  const size_t out = dims[0], in = dims[1], kernel = dims[2];
  const std::vector<int32_t> shape = {dims[0], dims[2], dims[1]};
  // Sizes that disagree with the values go to the binding unchanged, which refuses them.
  if (out * in * kernel != tensor.values.size()) {
    return Array::from_f32_slice(tensor.values, shape).into_result();
  }
  std::vector<float> relaid(tensor.values.size());
  for (size_t o = 0; o < out; ++o) {
    for (size_t k = 0; k < kernel; ++k) {
      for (size_t c = 0; c < in; ++c) {
        relaid[(o * kernel + k) * in + c] = tensor.values[(o * in + c) * kernel + k];
      }
    }
  }
  return Array::from_f32_slice(relaid, shape).into_result();
}

// Keeps the archive's layout, so it suits matrices and biases; convolution kernels must go through
// conv_array instead.
Result<Array> tensor_array(const Tensor& tensor) {
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> dims, i32_shape(tensor.shape));
  return Array::from_f32_slice(tensor.values, dims).into_result();
}

// Padding is fixed at 1 on each side, as read_conv assumes when it counts steps. The bias has one
// value per output channel and broadcasts over the last axis, which holds the channels in MLX's
// layout.
Result<Array> conv_relu(const Array& input, const Array& weight, const Array& bias,
                        int32_t stride, const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(Array conv, input.conv1d(weight, stride, 1, 1, 1, stream));
  KELVO_ASSIGN_OR_RETURN(Array biased, conv.add(bias, stream));
  return relu(biased, stream);
}

Result<Array> relu(const Array& x, const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(Array zero, scalar(0.0f));
  return x.maximum(zero, stream).into_result();
}

// Uses the identity tanh(x) = 2 * sigmoid(2x) - 1. At x = 0 the sigmoid is 0.5, doubled to 1, and
// the result is 0.
Result<Array> tanh(const Array& x, const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(Array one, scalar(1.0f));
  KELVO_ASSIGN_OR_RETURN(Array two, scalar(2.0f));
  KELVO_ASSIGN_OR_RETURN(Array doubled, x.multiply(two, stream));
  KELVO_ASSIGN_OR_RETURN(Array s, doubled.sigmoid(stream));
  KELVO_ASSIGN_OR_RETURN(Array s2, s.multiply(two, stream));
  return s2.subtract(one, stream).into_result();
}

// Cuts one gate's 128 columns out of the 1 x 512 gate row and applies its activation: sigmoid, or
// tanh when the flag is false. Gate 2, for example, is columns 256 to 383.
Result<Array> gate(const Array& gates, int32_t k, bool sigmoid, const Stream& stream) {
  // MLX clamps slice bounds, so a wrong index would quietly give a short or empty gate.
  if (k < 0 || k > 3) return Error::msg("LSTM gate index " + std::to_string(k) + " is not 0 ... 3");
  KELVO_ASSIGN_OR_RETURN(
      Array part, gates.slice({0, kHidden * k}, {1, kHidden * k + kHidden}, {1, 1}, stream));
  if (sigmoid) return part.sigmoid(stream).into_result();
  return tanh(part, stream);
}

// Reads and checks every tensor before making the first array, so a foreign archive is turned down
// by name and shape. The fixed shapes follow from the constants above: 258 filters of 256 taps,
// and 4 * 128 = 512 gate rows by 128 inputs.
Result<Weights> Weights::load(const Archive& archive, const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(Tensor stft, tensor_of_shape(archive, "stft_conv.weight", {258, 1, 256}));
  KELVO_ASSIGN_OR_RETURN(Tensor weight_ih,
                         tensor_of_shape(archive, "lstm_cell.weight_ih", {512, 128}));
  KELVO_ASSIGN_OR_RETURN(Tensor weight_hh,
                         tensor_of_shape(archive, "lstm_cell.weight_hh", {512, 128}));
  KELVO_ASSIGN_OR_RETURN(Tensor bias_ih, tensor_of_shape(archive, "lstm_cell.bias_ih", {512}));
  KELVO_ASSIGN_OR_RETURN(Tensor bias_hh, tensor_of_shape(archive, "lstm_cell.bias_hh", {512}));
  KELVO_ASSIGN_OR_RETURN(Tensor final_weight,
                         tensor_of_shape(archive, "final_conv.weight", {1, 128, 1}));
  KELVO_ASSIGN_OR_RETURN(Tensor final_bias, tensor_of_shape(archive, "final_conv.bias", {1}));
  // read_conv advances these two from layer to layer. With 3 taps in each layer, the strides 1, 2,
  // 2, 1 take the steps from 4 to 4, 2, 1 and 1.
  int32_t steps = kSteps;
  uint64_t channels = kBins;
  const int32_t strides[4] = {1, 2, 2, 1};
  std::vector<ConvTensors> convs;
  for (int layer = 1; layer <= 4; ++layer) {
    KELVO_ASSIGN_OR_RETURN(ConvTensors conv,
                           read_conv(archive, layer, strides[layer - 1], &steps, &channels));
    convs.push_back(std::move(conv));
  }
  // forward_frames reshapes the encoder's output to 1 x 128, which works only for exactly this
  // size.
  if (steps != 1 || channels != kHiddenSize) {
    return Error::msg("Silero encoder gives " + std::to_string(steps) + " steps of " +
                      std::to_string(channels) + " channels, expected 1 step of 128");
  }

  // Both LSTM biases are added to the same gate sums, so a single combined vector replaces them
  // and saves an addition in each step.
  std::vector<float> lstm_bias(kGates);
  for (int32_t j = 0; j < kGates; ++j) lstm_bias[j] = bias_ih.values[j] + bias_hh.values[j];

  KELVO_ASSIGN_OR_RETURN(Array ih, tensor_array(weight_ih));
  // The archive stores the matrices as 512 x 128, while forward_recurrent multiplies a 1 x 128 row
  // from the left and so needs 128 x 512.
  KELVO_ASSIGN_OR_RETURN(Array ih_t, ih.transpose(stream));
  KELVO_ASSIGN_OR_RETURN(Array hh, tensor_array(weight_hh));
  KELVO_ASSIGN_OR_RETURN(Array hh_t, hh.transpose(stream));
  KELVO_ASSIGN_OR_RETURN(Array stft_array, conv_array(stft));
  std::vector<Array> conv_weights, conv_biases;
  for (const ConvTensors& conv : convs) {
    KELVO_ASSIGN_OR_RETURN(Array w, conv_array(conv.weight));
    KELVO_ASSIGN_OR_RETURN(Array b, tensor_array(conv.bias));
    conv_weights.push_back(std::move(w));
    conv_biases.push_back(std::move(b));
  }
  KELVO_ASSIGN_OR_RETURN(Array bias, Array::from_f32_slice(lstm_bias, {kGates}));
  KELVO_ASSIGN_OR_RETURN(Array final_w, conv_array(final_weight));
  KELVO_ASSIGN_OR_RETURN(Array final_b, tensor_array(final_bias));
  // The transposes are views; evaluating them once here keeps them from being recomputed as
  // part of every recurrent step's graph.
  KELVO_TRY(Array::eval_many({&ih_t, &hh_t}));
  // The values are matched by position and all have the type Array, so two swapped entries would
  // still compile. The loop above ran four times, so indexes 0 to 3 exist.
  return Weights{std::move(stft_array),    std::move(conv_weights[0]), std::move(conv_biases[0]),
                 std::move(conv_weights[1]), std::move(conv_biases[1]), std::move(conv_weights[2]),
                 std::move(conv_biases[2]),  std::move(conv_weights[3]), std::move(conv_biases[3]),
                 std::move(ih_t),           std::move(hh_t),           std::move(bias),
                 std::move(final_w),        std::move(final_b)};
}

Network::Network(Stream stream, Weights weights, Array hidden, Array cell)
    : stream_(std::move(stream)),
      weights_(std::move(weights)),
      hidden_(std::move(hidden)),
      cell_(std::move(cell)) {}

// Starts with the same zero state that reset_state restores, so a new network and a reset one give
// the first window equal treatment.
Result<Network> Network::load(const Archive& archive) {
  Stream stream = Stream::default_cpu();
  KELVO_ASSIGN_OR_RETURN(Weights weights, Weights::load(archive, stream));
  KELVO_ASSIGN_OR_RETURN(Array hidden, Array::zeros({1, kHidden}, kelvo_mlx::DType::Float32, stream));
  KELVO_ASSIGN_OR_RETURN(Array cell, Array::zeros({1, kHidden}, kelvo_mlx::DType::Float32, stream));
  return Network(std::move(stream), std::move(weights), std::move(hidden), std::move(cell));
}

// Makes both zero arrays before touching either member, so a failure leaves the old hidden and
// cell state as a matching pair.
kelvo::Status Network::reset_state() {
  KELVO_ASSIGN_OR_RETURN(Array hidden,
                         Array::zeros({1, kHidden}, kelvo_mlx::DType::Float32, stream_));
  KELVO_ASSIGN_OR_RETURN(Array cell,
                         Array::zeros({1, kHidden}, kelvo_mlx::DType::Float32, stream_));
  hidden_ = std::move(hidden);
  cell_ = std::move(cell);
  return kelvo::ok_status();
}

// Takes whole windows of 576 samples, context included, in time order and returns one probability
// per window in that order. The recurrent state carries on from the previous call, so splitting a
// stream over several calls continues the same sequence.
Result<std::vector<float>> Network::forward_frames(std::span<const float> windows) {
  if (windows.empty() || windows.size() % kWindowSamples != 0) {
    return Error::msg("Silero input must contain context and complete windows");
  }
  const size_t count = windows.size() / kWindowSamples;
  const Weights& w = weights_;

  // Every window's STFT as one graph each, evaluated together.
  std::vector<Array> stfts;
  stfts.reserve(count);
  std::vector<float> padded(kPaddedSamples);
  for (size_t i = 0; i < count; ++i) {
    const float* x = windows.data() + i * kWindowSamples;
    // Reflection padding on the right, as the CPU engine: x[574] down to x[511].
    std::copy(x, x + kWindowSamples, padded.begin());
    for (size_t j = 0; j < kContextSamples; ++j) padded[kWindowSamples + j] = x[kWindowSamples - 2 - j];
    // The shape is batch, length, channels, as conv1d expects.
    KELVO_ASSIGN_OR_RETURN(Array input, Array::from_f32_slice(padded, {1, kPaddedSamples, 1}));
    KELVO_ASSIGN_OR_RETURN(Array stft, input.conv1d(w.stft, kStftStride, 0, 1, 1, stream_));
    stfts.push_back(std::move(stft));
  }
  // Counted before the evaluation, so a failed one counts too. A call that gets through both
  // batched stages adds 2 here, however many windows it has.
  ++eval_counts_.batched;
  KELVO_TRY(Array::eval_many(pointers(stfts)));

  // Magnitudes on the host with the CPU engine's single-precision hypot, then every window's
  // encoder, evaluated together.
  std::vector<Array> encoded;
  encoded.reserve(count);
  std::vector<float> magnitude(kSteps * kBins);
  for (const Array& stft : stfts) {
    KELVO_ASSIGN_OR_RETURN(std::vector<float> v, stft.to_vec_f32());
    // The indexing below reads 4 rows of 258 values and relies on this check.
    if (v.size() != kStftValues) return Error::msg("unexpected Silero STFT shape");
    for (int32_t t = 0; t < kSteps; ++t) {
      const float* row = v.data() + t * kStftFilters;
      // For k = 128 this pairs row[128] with row[257], the last value of the step.
      for (int32_t k = 0; k < kBins; ++k) magnitude[t * kBins + k] = std::hypot(row[k], row[k + kBins]);
    }
    KELVO_ASSIGN_OR_RETURN(Array m, Array::from_f32_slice(magnitude, {1, kSteps, kBins}));
    // The strides 1, 2, 2, 1 must match those in Weights::load, whose check of the step count
    // holds only for them.
    KELVO_ASSIGN_OR_RETURN(Array x1, conv_relu(m, w.conv1_weight, w.conv1_bias, 1, stream_));
    KELVO_ASSIGN_OR_RETURN(Array x2, conv_relu(x1, w.conv2_weight, w.conv2_bias, 2, stream_));
    KELVO_ASSIGN_OR_RETURN(Array x3, conv_relu(x2, w.conv3_weight, w.conv3_bias, 2, stream_));
    KELVO_ASSIGN_OR_RETURN(Array x4, conv_relu(x3, w.conv4_weight, w.conv4_bias, 1, stream_));
    KELVO_ASSIGN_OR_RETURN(Array e, x4.reshape({1, kHidden}, stream_));
    encoded.push_back(std::move(e));
  }
  ++eval_counts_.batched;
  KELVO_TRY(Array::eval_many(pointers(encoded)));

  std::vector<float> probabilities;
  probabilities.reserve(count);
  // This order must not change: each call reads the state left by the one before.
  for (const Array& e : encoded) {
    KELVO_ASSIGN_OR_RETURN(float p, forward_recurrent(e));
    probabilities.push_back(p);
  }
  return probabilities;
}

// Runs one LSTM step and the output layer for a single encoded window, then replaces the stored
// state. The 1 x 512 gate row is the sum of an input part, the bias and a hidden part.
Result<float> Network::forward_recurrent(const Array& encoded) {
  const Weights& w = weights_;
  const Stream& s = stream_;
  // (e Wih + b) + h Whh, in this grouping, as the CPU engine adds them.
  KELVO_ASSIGN_OR_RETURN(Array input_part, encoded.matmul(w.lstm_weight_ih, s));
  KELVO_ASSIGN_OR_RETURN(Array biased, input_part.add(w.lstm_bias, s));
  KELVO_ASSIGN_OR_RETURN(Array hidden_part, hidden_.matmul(w.lstm_weight_hh, s));
  KELVO_ASSIGN_OR_RETURN(Array gates, biased.add(hidden_part, s));
  // The roles follow from the lines below: gate 0 scales the new candidate, gate 1 the old cell,
  // gate 2 is the candidate itself, and gate 3 scales the output. The cell becomes f * cell + i *
  // g, and the hidden state o * tanh(cell).
  KELVO_ASSIGN_OR_RETURN(Array i, gate(gates, 0, true, s));
  KELVO_ASSIGN_OR_RETURN(Array f, gate(gates, 1, true, s));
  KELVO_ASSIGN_OR_RETURN(Array g, gate(gates, 2, false, s));
  KELVO_ASSIGN_OR_RETURN(Array o, gate(gates, 3, true, s));
  KELVO_ASSIGN_OR_RETURN(Array fc, f.multiply(cell_, s));
  KELVO_ASSIGN_OR_RETURN(Array ig, i.multiply(g, s));
  KELVO_ASSIGN_OR_RETURN(Array cell, fc.add(ig, s));
  KELVO_ASSIGN_OR_RETURN(Array cell_tanh, tanh(cell, s));
  KELVO_ASSIGN_OR_RETURN(Array hidden, o.multiply(cell_tanh, s));
  // Adds a length axis of 1 for conv1d. The final kernel has one tap over 128 channels, so the
  // convolution is a weighted sum that yields a single logit.
  KELVO_ASSIGN_OR_RETURN(Array h3, hidden.reshape({1, 1, kHidden}, s));
  KELVO_ASSIGN_OR_RETURN(Array h_relu, relu(h3, s));
  KELVO_ASSIGN_OR_RETURN(Array logit_w, h_relu.conv1d(w.final_weight, 1, 0, 1, 1, s));
  KELVO_ASSIGN_OR_RETURN(Array logit, logit_w.add(w.final_bias, s));
  KELVO_ASSIGN_OR_RETURN(Array p, logit.sigmoid(s));
  ++eval_counts_.recurrent;
  // The three results share the gate graph, so one evaluation computes it for all of them.
  KELVO_TRY(Array::eval_many({&hidden, &cell, &p}));
  KELVO_ASSIGN_OR_RETURN(float probability, p.item_f32());
  // Fresh state arrays from host copies: the next step's graph starts here, not at frame 0.
  KELVO_ASSIGN_OR_RETURN(std::vector<float> h_values, hidden.to_vec_f32());
  KELVO_ASSIGN_OR_RETURN(std::vector<float> c_values, cell.to_vec_f32());
  KELVO_ASSIGN_OR_RETURN(Array next_hidden, Array::from_f32_slice(h_values, {1, kHidden}));
  KELVO_ASSIGN_OR_RETURN(Array next_cell, Array::from_f32_slice(c_values, {1, kHidden}));
  // Both members change only after every call that can fail has succeeded, so an error leaves the
  // previous window's pair in place.
  hidden_ = std::move(next_hidden);
  cell_ = std::move(next_cell);
  return probability;
}

}  // namespace kelvo_vad

// A "pad channel" that makes a random draft model emit the streaming pad the way a realtime
// model does: on quiet audio (long runs through silences, short ones between words) and, at a
// higher share, on the quieter parts of words too. The share is a property of the written model
// (benchmarks and tests ask for one); the engine never knows about it.
//
// How the weights carry it (both the tiny and the real-size writer):
// - Encoder stem: channel `loud_channel` of the first convolution averages the log-mel values of
//   its three frames (every tap 1/512) plus a bias that keeps GELU in its linear range; the second
//   convolution averages that channel's three frames (taps 1/4) plus a bias. Channel
//   `const_channel` is a constant: zero first convolution, second convolution bias only. No
//   encoder layer writes either channel (their rows of wo and w2 and those output biases are zero),
//   and the final norm weighs both by 1.
// - Adapter: hidden unit `loud_row` reads GELU(gate x sum over the token's 4 frames of
//   (loud - epsilon x const)); `quiet_row` the negated sum. Epsilon is the threshold: the level
//   below which a token is quiet, over the constant.
// - Decoder: dimension `pad_dim` of the audio row is gain x (quiet - loud); no decoder layer writes
//   it (rows of wo and w2 zero). Every token's embedding is exactly zero there (and in the other
//   31 dimensions of its aligned group of 32) except the pad's, which is small there and zero
//   elsewhere; the final norm weighs that dimension by a large gain. So the pad's logit is large and positive on quiet tokens, large and negative on
//   loud ones, and every other id's logit (the random rest of the model, which follows the audio)
//   decides the loud tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_testsupport {

// The stem keeps both channels small beside the encoder's other channels (large ones would
// dominate its norms and flatten the audio the other ids follow); GELU is monotonic over the
// ranges they take, and the calibration computes it exactly.
inline constexpr float kPadLevelTap = 1.0f / 64.0f;   // first convolution, per mel value
inline constexpr float kPadLevelBias = 8.0f;
inline constexpr float kPadStemTap = 1.0f / 64.0f;    // second convolution, per frame
inline constexpr float kPadStemBias = 0.0f;
inline constexpr float kPadConstBias = 0.15f;         // the constant channel: GELU(0.15)
inline constexpr int32_t kStreamingPadToken = 32;

struct PadChannelLayout {
  int loud_channel = 0;
  int const_channel = 0;
  int loud_row = 0;
  int quiet_row = 0;
  int pad_dim = 0;
};

// A recording as the draft model decodes it: the stream with its left and right pads of silence
// and the first stream token (80 ms) the decoder generates an id for (the prompt's length).
struct PadReference {
  std::vector<int16_t> stream;
  uint64_t first_generated_token = 0;
};

// The reference the writers calibrate against when given none: `seconds` of `speech_with_pauses`
// between the draft backend's pads (left as given, 17 right; the prompt is left + 7 tokens).
PadReference default_pad_reference(uint32_t left_pad_tokens, double seconds = 20.0);

// What a model writer lets the pad channel change.
class PadChannelTarget {
 public:
  virtual ~PadChannelTarget() = default;
  // Plain (BF16) tensor `name`, flattened: values [offset, offset + size) replaced.
  virtual void set_dense(const std::string& name, size_t offset, const std::vector<float>& values) = 0;
  // 4-bit affine matrix `base` (weight, scales, biases): row `row` replaced by the parts
  // `q4_sparse_row` gives.
  virtual void set_q4_row(const std::string& base, int row, const std::vector<std::pair<int, float>>& entries) = 0;
  // Column `column` of every row made exactly zero: bias = -8 x scale in its group (exact in
  // BF16) and code 8 there.
  virtual void zero_q4_column(const std::string& base, int column) = 0;
};

// A 4-bit affine row of `cols` values, zero except `entries` (column, value): groups without an
// entry get scale and bias 0; the others scale max|v| / 7, bias -8 x scale, code 8 + round(v /
// scale) (8 elsewhere, an exact zero).
struct Q4Row {
  std::vector<uint8_t> codes;  // one per column
  std::vector<float> scales, biases;  // one per group
};
Q4Row q4_sparse_row(int cols, int group, const std::vector<std::pair<int, float>>& entries);

struct PadChannelModel {
  // Adapter gain on the token's summed level difference, decoder gain of the pad dimension, the
  // pad's embedding there and the final norm's weight there (the pad's logit is about
  // head_gain x embedding x the normed pad dimension; head_gain x that dimension must stay within
  // float16).
  float gate = 256.0f;
  float audio_gain = 7.0f;
  float embedding = 0.1f;
  float head_gain = 1000.0f;
  int mel_bins = 128;
  int encoder_dim = 0;
  int encoder_layers = 0;
  int downsample = 4;
  int decoder_dim = 0;
  int decoder_layers = 0;
  PadChannelLayout layout;
};

// Writes the channel into a model whose other weights are already in place.
void write_pad_channel(PadChannelTarget& target, const PadChannelModel& model, double epsilon);

// GELU as the model's kernels compute it (erf form).
double pad_gelu(double x);

// Per 80 ms token of the stream, the level the pad channel compares: the mean of the loud
// channel over the token's four encoder frames, from the draft front end's log-mel values.
std::vector<double> pad_channel_levels(const std::vector<int16_t>& stream);

// Epsilon for a share: the levels of the generated tokens of `reference` are sorted and the
// threshold falls between the quiet share and the rest. A share of 0 puts it below silence (no token
// is ever quiet); 1 above every token of the reference.
double pad_channel_epsilon(double share, const PadReference& reference);

// Speech-like 16 kHz audio: voiced words of 0.18-0.55 s (gliding harmonics under a syllable
// envelope) with gaps of 80-320 ms, and a pause of 0.8-2 s after every 3-7 words; faint noise
// throughout. The same seed gives the same audio, and a shorter length a prefix of a longer one.
std::vector<int16_t> speech_with_pauses(double seconds, uint32_t seed = 7);

// The share of `pad` among `ids` (0 for no ids).
double pad_share(const std::vector<int32_t>& ids, int32_t pad = kStreamingPadToken);

}  // namespace kelvo_testsupport

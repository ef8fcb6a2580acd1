/*
 * Works out the weights and the threshold that make a small speech model answer with the streaming
 * pad on quiet audio. pad_channel_levels replays the stem's arithmetic on a reference stream to
 * get one loudness level per token, and pad_channel_epsilon turns a wanted share of pads into a
 * cut through those levels. write_pad_channel then writes the matching weights through a
 * PadChannelTarget, which can encode its rows with q4_sparse_row. The replay and the written stem
 * use the same tap and bias constants, so their arithmetic must change together or the threshold
 * no longer fits the model.
 */
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"

#include <algorithm>
#include <cmath>

#include "mlx_voxtral_realtime/audio.h"

namespace kelvo_testsupport {

namespace {

constexpr size_t kFrontEndPresetSamples = 240;  // the draft backend's preset carry
constexpr size_t kMelFramesPerToken = 8;
constexpr size_t kEncoderFramesPerToken = 4;

class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(uint64_t{seed} * 0x9E3779B97F4A7C15ull + 3) {}
  double uniform(double lo, double hi) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift keeps 53 bits, as many as a double's significand holds, and the divisor is 2^53,
    // so the fraction is exact and below 1.
    return lo + (hi - lo) * static_cast<double>(z >> 11) / 9007199254740992.0;
  }

 private:
  uint64_t state_;
};

}  // namespace

double pad_gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

std::vector<double> pad_channel_levels(const std::vector<int16_t>& stream) {
  mlx_voxtral_realtime::audio::RealtimeAudioPreprocessor front;
  front.carry = std::vector<float>(kFrontEndPresetSamples, 0.0f);
  std::vector<float> samples(stream.size());
  for (size_t i = 0; i < stream.size(); ++i) samples[i] = static_cast<float>(stream[i]) / 32767.0f;
  const auto mel = front.log_mel_spectrogram_step(samples);
  const size_t frames = mel.frames;
  // Per mel frame, the sum over the bins.
  std::vector<double> bin_sum(frames, 0.0);
  // The values lie bin by bin, so b * frames + t is frame t of bin b. A plain sum is enough
  // because the loud channel's first convolution has the same tap on each bin.
  for (size_t b = 0; b < mel.bins; ++b) {
    for (size_t t = 0; t < frames; ++t) bin_sum[t] += mel.values[b * frames + t];
  }
  // First convolution: frames t-2..t (zeros before the stream), then GELU.
  std::vector<double> y1(frames);
  for (size_t t = 0; t < frames; ++t) {
    double s = bin_sum[t];
    if (t >= 1) s += bin_sum[t - 1];
    if (t >= 2) s += bin_sum[t - 2];
    y1[t] = pad_gelu(kPadLevelTap * s + kPadLevelBias);
  }
  // Second convolution, stride 2, one zero frame in front: frames 2j-1..2j+1.
  std::vector<double> y2;
  // Only pairs with both frames present give an output: 8 mel frames give 4 values, 7 give 3.
  for (size_t j = 0; 2 * j + 1 < frames; ++j) {
    const double s = (j == 0 ? 0.0 : y1[2 * j - 1]) + y1[2 * j] + y1[2 * j + 1];
    y2.push_back(pad_gelu(kPadStemTap * s + kPadStemBias));
  }
  // One level per 1280 samples (8 frames of 160). A trailing partial token gets no level, and a
  // stream shorter than 1280 samples gives an empty result.
  std::vector<double> levels(stream.size() / (kMelFramesPerToken * 160), 0.0);
  for (size_t p = 0; p < levels.size(); ++p) {
    double s = 0.0;
    size_t n = 0;
    for (size_t f = 0; f < kEncoderFramesPerToken; ++f) {
      const size_t j = p * kEncoderFramesPerToken + f;
      if (j < y2.size()) {
        s += y2[j];
        ++n;
      }
    }
    // The last tokens may have fewer than four encoder frames: with 10 values in y2, token 2
    // averages only y2[8] and y2[9]. A token with none repeats the level before it.
    levels[p] = n == 0 ? (p == 0 ? 0.0 : levels[p - 1]) : s / static_cast<double>(n);
  }
  return levels;
}

double pad_channel_epsilon(double share, const PadReference& reference) {
  // What the constant channel puts out for any audio, since write_pad_channel leaves it only a
  // bias. The adapter subtracts epsilon times this value, hence the division by it in the results
  // below.
  const double constant = pad_gelu(kPadConstBias);
  const std::vector<double> levels = pad_channel_levels(reference.stream);
  std::vector<double> generated(levels.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<uint64_t>(reference.first_generated_token, levels.size())),
                                levels.end());
  // With no generated token there is nothing to rank, so a fixed value on the side of the
  // requested share is returned. This also catches a stream too short for one level, so back() on
  // the silent levels below has an element.
  if (generated.empty()) return share <= 0.0 ? -1.0 : 10.0;
  std::sort(generated.begin(), generated.end());
  // The silence of the pads is the lowest level there is: a threshold below it is never crossed.
  const double silence = pad_channel_levels(std::vector<int16_t>(reference.stream.size(), 0)).back();
  const double margin = 0.5 * (generated.back() - std::min(generated.front(), silence));
  if (share <= 0.0) return (std::min(generated.front(), silence) - margin) / constant;
  // Number of generated tokens that should fall below the threshold: a share of 0.25 over 8 tokens
  // gives 2, and the cut then lies midway between sorted levels 1 and 2. Equal levels around the
  // cut cannot be separated, so the share is approximate.
  const auto quiet = static_cast<size_t>(std::lround(std::min(share, 1.0) * static_cast<double>(generated.size())));
  double threshold;
  if (quiet == 0) {
    threshold = 0.5 * (silence + generated.front());
  } else if (quiet >= generated.size()) {
    threshold = generated.back() + margin;
  } else {
    threshold = 0.5 * (generated[quiet - 1] + generated[quiet]);
  }
  return threshold / constant;
}

std::vector<int16_t> speech_with_pauses(double seconds, uint32_t seed) {
  const auto n = static_cast<size_t>(std::max(0.0, seconds) * 16000.0);
  std::vector<int16_t> out(n, 0);
  Rng rng(seed);
  // A second generator for the noise keeps the sequence of word shapes independent of how many
  // samples are drawn.
  Rng noise(seed + 101);
  size_t i = 0;
  int words_to_pause = 3 + static_cast<int>(rng.uniform(0, 5));
  double phase = 0.0;
  const auto silence = [&](double s) {
    const size_t end = std::min(n, i + static_cast<size_t>(s * 16000.0));
    for (; i < end; ++i) out[i] = static_cast<int16_t>(std::lround(noise.uniform(-30.0, 30.0)));
  };
  while (i < n) {
    const double length = rng.uniform(0.18, 0.55);
    const double f0 = rng.uniform(110.0, 260.0);
    const double glide = rng.uniform(-0.3, 0.3);
    // A word of 0.45 s with syllables of 0.15 s gets 3 of them, and a very short word still gets
    // 1.
    const double syllables = std::max(1.0, std::round(length / rng.uniform(0.12, 0.2)));
    const double loudness = rng.uniform(0.3, 0.9) * 20000.0;
    const size_t count = static_cast<size_t>(length * 16000.0);
    for (size_t k = 0; k < count && i < n; ++k, ++i) {
      const double u = static_cast<double>(k) / static_cast<double>(count);
      const double f = f0 * (1.0 + glide * u);
      // The phase is accumulated and never reset, so the wave has no jump when the pitch glides or
      // a new word starts.
      phase += 2.0 * M_PI * f / 16000.0;
      // The squared sine makes one bump per syllable and is zero at the start of the word, so
      // words begin without a click.
      const double env = std::pow(std::sin(M_PI * u * syllables), 2.0) * (0.6 + 0.4 * std::sin(M_PI * u));
      const double v = std::sin(phase) + 0.5 * std::sin(2.0 * phase) + 0.25 * std::sin(3.0 * phase);
      // The three harmonics sum to at most 1 + 0.5 + 0.25 = 1.75, so the division keeps the wave
      // within the loudness, which is below 18000.
      out[i] = static_cast<int16_t>(std::lround(std::clamp(loudness * env * v / 1.75 + noise.uniform(-30.0, 30.0),
                                                           -32767.0, 32767.0)));
    }
    if (--words_to_pause == 0) {
      silence(rng.uniform(0.8, 2.0));
      words_to_pause = 3 + static_cast<int>(rng.uniform(0, 5));
    } else {
      silence(rng.uniform(0.08, 0.32));
    }
  }
  return out;
}

PadReference default_pad_reference(uint32_t left_pad_tokens, double seconds) {
  constexpr size_t kTokenSamples = 1280;
  constexpr size_t kRightPadTokens = 17;
  constexpr uint64_t kDelayTokens = 6;
  PadReference r;
  // With 32 left pad tokens the stream opens with 40960 zero samples and the first generated token
  // is 32 + 6 = 38, so the ranking of levels skips the prompt.
  r.stream.assign(left_pad_tokens * kTokenSamples, 0);
  const std::vector<int16_t> speech = speech_with_pauses(seconds);
  r.stream.insert(r.stream.end(), speech.begin(), speech.end());
  r.stream.insert(r.stream.end(), kRightPadTokens * kTokenSamples, 0);
  // The prompt's last position gives the first generated id.
  r.first_generated_token = left_pad_tokens + kDelayTokens;
  return r;
}

Q4Row q4_sparse_row(int cols, int group, const std::vector<std::pair<int, float>>& entries) {
  Q4Row row;
  // Code 8 stands for zero, because each used group gets the bias -8 x scale. Groups without
  // entries keep scale and bias 0, so they decode to zero too, and an empty entry list gives a
  // zero row.
  row.codes.assign(static_cast<size_t>(cols), 8);
  const int groups = cols / group;
  row.scales.assign(static_cast<size_t>(groups), 0.0f);
  row.biases.assign(static_cast<size_t>(groups), 0.0f);
  std::vector<float> largest(static_cast<size_t>(groups), 0.0f);
  for (const auto& [c, v] : entries) largest[static_cast<size_t>(c / group)] = std::max(largest[static_cast<size_t>(c / group)], std::fabs(v));
  for (int g = 0; g < groups; ++g) {
    if (largest[static_cast<size_t>(g)] == 0.0f) continue;
    // The largest magnitude maps to 7 steps: for 0.7 the scale is 0.1 and the bias -0.8, so 0.7
    // becomes code 15, -0.7 code 1 and 0.3 code 11. Entries under about 1/14 of the largest in
    // their group round to zero.
    row.scales[static_cast<size_t>(g)] = largest[static_cast<size_t>(g)] / 7.0f;
    row.biases[static_cast<size_t>(g)] = -8.0f * row.scales[static_cast<size_t>(g)];
  }
  for (const auto& [c, v] : entries) {
    const float s = row.scales[static_cast<size_t>(c / group)];
    if (s == 0.0f) continue;
    row.codes[static_cast<size_t>(c)] = static_cast<uint8_t>(std::clamp(8L + std::lround(v / s), 0L, 15L));
  }
  return row;
}

void write_pad_channel(PadChannelTarget& t, const PadChannelModel& m, double epsilon) {
  const PadChannelLayout& l = m.layout;
  const int D = m.encoder_dim;
  const auto u = [](int v) { return static_cast<size_t>(v); };
  // Stem: the loud channel averages the log-mel values, the constant channel is a bias.
  t.set_dense("encoder.conv_layers_0_conv.conv.weight", u(l.loud_channel) * 3 * u(m.mel_bins),
              std::vector<float>(3 * u(m.mel_bins), kPadLevelTap));
  t.set_dense("encoder.conv_layers_0_conv.conv.weight", u(l.const_channel) * 3 * u(m.mel_bins),
              std::vector<float>(3 * u(m.mel_bins), 0.0f));
  t.set_dense("encoder.conv_layers_0_conv.conv.bias", u(l.loud_channel), {kPadLevelBias});
  t.set_dense("encoder.conv_layers_0_conv.conv.bias", u(l.const_channel), {0.0f});
  // The loud channel of the second convolution reads only the loud channel of the first, once per
  // tap, just as pad_channel_levels sums y1.
  std::vector<float> taps(3 * u(D), 0.0f);
  for (int k = 0; k < 3; ++k) taps[u(k) * u(D) + u(l.loud_channel)] = kPadStemTap;
  t.set_dense("encoder.conv_layers_1_conv.conv.weight", u(l.loud_channel) * 3 * u(D), taps);
  t.set_dense("encoder.conv_layers_1_conv.conv.weight", u(l.const_channel) * 3 * u(D),
              std::vector<float>(3 * u(D), 0.0f));
  t.set_dense("encoder.conv_layers_1_conv.conv.bias", u(l.loud_channel), {kPadStemBias});
  t.set_dense("encoder.conv_layers_1_conv.conv.bias", u(l.const_channel), {kPadConstBias});
  // No encoder layer writes either channel.
  for (int i = 0; i < m.encoder_layers; ++i) {
    const std::string p = "encoder.transformer_layers." + std::to_string(i) + ".";
    // Both output projections of a layer are zeroed along with their biases, so the residual
    // stream carries the two channels from the stem to the final norm unchanged.
    for (int c : {l.loud_channel, l.const_channel}) {
      t.set_q4_row(p + "attention.wo", c, {});
      t.set_q4_row(p + "feed_forward_w2", c, {});
      t.set_dense(p + "attention.wo.bias", u(c), {0.0f});
      t.set_dense(p + "feed_forward_w2.bias", u(c), {0.0f});
    }
  }
  // An RMS norm divides a frame's channels by one common factor. Equal weights here therefore keep
  // the sign of loud - epsilon x constant.
  t.set_dense("encoder.transformer_norm.weight", u(l.loud_channel), {1.0f});
  t.set_dense("encoder.transformer_norm.weight", u(l.const_channel), {1.0f});
  // Adapter: loud = GELU(gate x sum(loud - epsilon x constant)), quiet = GELU(-that).
  std::vector<std::pair<int, float>> loud, quiet;
  // The adapter's input is `downsample` encoder frames side by side, so channel c of frame f is at
  // column f * D + c.
  for (int f = 0; f < m.downsample; ++f) {
    const auto eps = static_cast<float>(epsilon);
    loud.emplace_back(f * D + l.loud_channel, m.gate);
    loud.emplace_back(f * D + l.const_channel, -m.gate * eps);
    quiet.emplace_back(f * D + l.loud_channel, -m.gate);
    quiet.emplace_back(f * D + l.const_channel, m.gate * eps);
  }
  t.set_q4_row("encoder.audio_language_projection_0", l.loud_row, loud);
  t.set_q4_row("encoder.audio_language_projection_0", l.quiet_row, quiet);
  // GELU(x) - GELU(-x) equals x, so the opposed rows carry the signed difference through the
  // activation. The pad dimension gets a positive value for quiet audio and a negative one for
  // loud audio.
  t.set_q4_row("encoder.audio_language_projection_2", l.pad_dim,
               {{l.loud_row, -m.audio_gain}, {l.quiet_row, m.audio_gain}});
  // Decoder: nothing writes the pad dimension; only the pad's embedding has it, and the final
  // norm amplifies it.
  for (int i = 0; i < m.decoder_layers; ++i) {
    const std::string p = "decoder.layers." + std::to_string(i) + ".";
    t.set_q4_row(p + "attention.wo", l.pad_dim, {});
    t.set_q4_row(p + "feed_forward_w2", l.pad_dim, {});
  }
  // The head's products may take their input as int16 in groups of 32 values, scaled by the
  // group's largest: beside the amplified pad dimension the other 31 of its group lose their
  // precision, so no other id reads any of them.
  const int group_start = l.pad_dim - l.pad_dim % 32;
  for (int c = group_start; c < group_start + 32 && c < m.decoder_dim; ++c) t.zero_q4_column("decoder.tok_embeddings", c);
  // This must follow the column clearing, which would otherwise wipe the pad's own entry. Setting
  // the row also zeroes the pad's other columns.
  t.set_q4_row("decoder.tok_embeddings", kStreamingPadToken, {{l.pad_dim, m.embedding}});
  t.set_dense("decoder.norm.weight", u(l.pad_dim), {m.head_gain});
}

double pad_share(const std::vector<int32_t>& ids, int32_t pad) {
  // An empty list counts as no pads, which avoids dividing zero by zero.
  if (ids.empty()) return 0.0;
  const auto pads = std::count(ids.begin(), ids.end(), pad);
  return static_cast<double>(pads) / static_cast<double>(ids.size());
}

}  // namespace kelvo_testsupport

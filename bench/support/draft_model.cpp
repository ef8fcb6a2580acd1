/*
 * Builds a loadable model folder of full-size random weights and works out what such a model costs
 * in bytes and flops. Two shape tables, matrices() and plain_tensors(), feed both the generator
 * and the byte counts, so a changed shape moves them together. generate_weights turns the tables
 * into lazy MLX arrays from one fixed seed, optionally edited through MlxPadTarget, and their
 * values are computed when a safetensors file is written. The ensure functions look for a finished
 * folder first; otherwise they fill a partial one named after the process and rename it into place
 * as the last step.
 */
#include "support/draft_model.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "kelvo/base64.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"

namespace kelvo_bench {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using Json = nlohmann::ordered_json;

// Each run of 64 columns in a row shares one scale and one bias, so a matrix's column count has to
// be a multiple of 64: 1280 columns give 20 groups.
constexpr int kGroup = 64;
constexpr int kMelBins = 128;
constexpr int kEncDim = 1280, kEncLayers = 32, kEncHeads = 32, kEncHeadDim = 64, kEncHidden = 5120;
constexpr int kDecDim = 3072, kDecLayers = 26, kDecHeads = 32, kDecKvHeads = 8, kDecHeadDim = 128;
constexpr int kDecHidden = 9216, kVocab = 131072, kAdaDim = 32, kSpecials = 1000;
constexpr uint64_t kEncWindow = 240, kDownsample = 4;

// A matrix stored in 4 bits, eight codes to a uint32: 2048 x 1280 becomes 2048 x 160 words plus
// 2048 x 20 scales and as many biases.
struct Matrix {
  std::string name;
  int rows, cols;
};

// The order of this list is part of the result: generate_weights draws random keys while walking
// it, so inserting or moving an entry changes the values of the tensors after it, and a shard
// already on disk would no longer match newly generated ones.
std::vector<Matrix> matrices() {
  std::vector<Matrix> m;
  const int eq = kEncHeads * kEncHeadDim;
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string p = "encoder.transformer_layers." + std::to_string(l) + ".";
    m.push_back({p + "attention.wq", eq, kEncDim});
    m.push_back({p + "attention.wk", eq, kEncDim});
    m.push_back({p + "attention.wv", eq, kEncDim});
    m.push_back({p + "attention.wo", kEncDim, eq});
    m.push_back({p + "feed_forward_w1", kEncHidden, kEncDim});
    m.push_back({p + "feed_forward_w3", kEncHidden, kEncDim});
    m.push_back({p + "feed_forward_w2", kEncDim, kEncHidden});
  }
  m.push_back({"encoder.audio_language_projection_0", kDecDim, 4 * kEncDim});
  m.push_back({"encoder.audio_language_projection_2", kDecDim, kDecDim});
  // Eight key/value heads serve 32 query heads, so wk and wv have 8 x 128 = 1024 rows against 4096
  // for wq.
  const int dq = kDecHeads * kDecHeadDim, dk = kDecKvHeads * kDecHeadDim;
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    m.push_back({p + "attention.wq", dq, kDecDim});
    m.push_back({p + "attention.wk", dk, kDecDim});
    m.push_back({p + "attention.wv", dk, kDecDim});
    m.push_back({p + "attention.wo", kDecDim, dq});
    m.push_back({p + "feed_forward_w1", kDecHidden, kDecDim});
    m.push_back({p + "feed_forward_w3", kDecHidden, kDecDim});
    m.push_back({p + "feed_forward_w2", kDecDim, kDecHidden});
  }
  // The decoder's output head reuses this matrix, so the list has no second one and the byte
  // totals count it once.
  m.push_back({"decoder.tok_embeddings", kVocab, kDecDim});
  return m;
}

// A tensor kept unquantized: drawn uniformly between lo and hi, then stored as bf16.
struct Plain {
  std::string name;
  mx::Shape shape;
  float lo, hi;
};

// Norm weights are drawn around 1, everything else around 0. These tensors take their random keys
// after all the matrices, in list order, so the order matters here too.
std::vector<Plain> plain_tensors() {
  std::vector<Plain> p = {
      {"encoder.conv_layers_0_conv.conv.weight", {kEncDim, 3, kMelBins}, -0.05f, 0.05f},
      {"encoder.conv_layers_0_conv.conv.bias", {kEncDim}, -0.05f, 0.05f},
      {"encoder.conv_layers_1_conv.conv.weight", {kEncDim, 3, kEncDim}, -0.02f, 0.02f},
      {"encoder.conv_layers_1_conv.conv.bias", {kEncDim}, -0.05f, 0.05f},
      {"encoder.transformer_norm.weight", {kEncDim}, 0.8f, 1.2f},
      {"decoder.norm.weight", {kDecDim}, 0.8f, 1.2f},
  };
  const int eq = kEncHeads * kEncHeadDim;
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string pre = "encoder.transformer_layers." + std::to_string(l) + ".";
    p.push_back({pre + "attention_norm.weight", {kEncDim}, 0.8f, 1.2f});
    p.push_back({pre + "ffn_norm.weight", {kEncDim}, 0.8f, 1.2f});
    // In the encoder wq, wv, wo and w2 carry a bias while wk, w1 and w3 do not; the decoder's
    // matrices have none.
    p.push_back({pre + "attention.wq.bias", {eq}, -0.02f, 0.02f});
    p.push_back({pre + "attention.wv.bias", {eq}, -0.02f, 0.02f});
    p.push_back({pre + "attention.wo.bias", {kEncDim}, -0.02f, 0.02f});
    p.push_back({pre + "feed_forward_w2.bias", {kEncDim}, -0.02f, 0.02f});
  }
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string pre = "decoder.layers." + std::to_string(l) + ".";
    p.push_back({pre + "attention_norm.weight", {kDecDim}, 0.8f, 1.2f});
    p.push_back({pre + "ffn_norm.weight", {kDecDim}, 0.8f, 1.2f});
    p.push_back({pre + "ada_rms_norm_t_cond.ada_down.weight", {kAdaDim, kDecDim}, -0.02f, 0.02f});
    p.push_back({pre + "ada_rms_norm_t_cond.ada_up.weight", {kDecDim, kAdaDim}, -0.02f, 0.02f});
  }
  return p;
}

// Splits the key, keeps one half as the new state and hands out the other, so no two draws share a
// key and the n-th draw is the same in every run.
mx::array next_key(mx::array& key) {
  auto keys = mx::random::split(key);
  key = keys.first;
  return keys.second;
}

// The layer sizes come from the constants that shape the tensors, so config and weights cannot
// drift apart.
Json config_json() {
  Json enc = Json::object();
  enc["audio_encoding_args"] = Json{{"sampling_rate", 16000}, {"frame_rate", 100.0}, {"num_mel_bins", kMelBins},
                                    {"hop_length", 160}, {"window_size", 400}};
  enc["dim"] = kEncDim;
  enc["n_layers"] = kEncLayers;
  enc["head_dim"] = kEncHeadDim;
  enc["hidden_dim"] = kEncHidden;
  enc["n_heads"] = kEncHeads;
  enc["n_kv_heads"] = kEncHeads;
  enc["rope_theta"] = 1000000.0;
  enc["sliding_window"] = 750;
  enc["causal"] = true;
  Json c = Json::object();
  c["dim"] = kDecDim;
  c["n_layers"] = kDecLayers;
  c["head_dim"] = kDecHeadDim;
  c["hidden_dim"] = kDecHidden;
  c["n_heads"] = kDecHeads;
  c["n_kv_heads"] = kDecKvHeads;
  c["rope_theta"] = 1000000.0;
  c["norm_eps"] = 1e-5;
  c["vocab_size"] = kVocab;
  c["sliding_window"] = 8192;
  c["default_num_delay_tokens"] = 6;
  c["ada_rms_norm_t_cond"] = true;
  c["ada_rms_norm_t_cond_dim"] = kAdaDim;
  c["multimodal"] = Json{{"whisper_model_args", Json{{"encoder_args", enc},
                                                     {"downsample_args", Json{{"downsample_factor", 4}}}}}};
  // Describes the packing generate_weights uses: 4-bit codes with one scale and bias per group,
  // value = scale x code + bias.
  c["quantization"] = Json{{"group_size", kGroup}, {"bits", 4}, {"mode", "affine"}};
  return c;
}

// The end token's id. The model's row of it is all zeros (written so by the generator), so its
// logit is exactly 0 and never the largest of 131,072 random ones: no decode ends early.
constexpr int kEndToken = 2;

// Special tokens with the end token at kEndToken; a vocabulary that fills the model's ids: the
// 256 single bytes, then every byte pair, then byte triples.
Json tekken_json() {
  Json specials = Json::array();
  for (int i = 0; i < kSpecials; ++i) {
    std::string text = "<SPECIAL_" + std::to_string(i) + ">";
    if (i == 0) text = "<unk>";
    if (i == 1) text = "<s>";
    if (i == kEndToken) text = "</s>";
    if (i == 32) text = "[STREAMING_PAD]";
    if (i == 33) text = "[STREAMING_WORD]";
    specials.push_back(Json{{"rank", i}, {"token_str", text}, {"is_control", true}});
  }
  Json vocab = Json::array();
  // 131072 - 1000 = 130072 entries: 256 single bytes, 65536 pairs and the remaining 64280 as
  // triples.
  const int entries = kVocab - kSpecials;
  // The rank is the current length, so ranks run from 0 without gaps. The bytes go in as base64
  // because a JSON string must be valid UTF-8, which a lone byte such as 0xFF is not.
  const auto add = [&](std::string bytes) {
    const int rank = static_cast<int>(vocab.size());
    vocab.push_back(Json{{"rank", rank}, {"token_bytes", kelvo::base64_encode(bytes)}});
  };
  for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  for (int i = 0; i < 256 * 256 && static_cast<int>(vocab.size()) < entries; ++i) {
    // The braces build the string from a list of characters; parentheses would pick the
    // count-and-character constructor.
    add(std::string{static_cast<char>(i >> 8), static_cast<char>(i & 255)});
  }
  for (int i = 0; static_cast<int>(vocab.size()) < entries; ++i) {
    // Since i stays below 64280, the first byte of each triple is 0: i = 300 gives the bytes 0, 1,
    // 44.
    add(std::string{static_cast<char>(i >> 16), static_cast<char>((i >> 8) & 255), static_cast<char>(i & 255)});
  }
  Json doc = Json::object();
  doc["config"] = Json{{"pattern", ""}, {"num_vocab_tokens", entries}, {"default_vocab_size", kVocab},
                       {"default_num_special_tokens", kSpecials}, {"version", "v7"}};
  doc["vocab"] = vocab;
  doc["special_tokens"] = specials;
  doc["audio"] = Json{{"sampling_rate", 16000}, {"frame_rate", 12.5}, {"transcription_delay_ms", 480},
                      {"streaming_n_left_pad_tokens", 32}};
  return doc;
}

// The pad channel's edits on the generated (still lazy) arrays.
class MlxPadTarget : public kelvo_testsupport::PadChannelTarget {
 public:
  // Keeps a reference, so the map must outlive the target. Each edit replaces a map entry with a
  // new lazy array built on the old one. A name missing from the map makes at() throw, which
  // ensure_pad_model catches and reports.
  explicit MlxPadTarget(std::unordered_map<std::string, mx::array>& w) : w_(w) {}

  // Overwrites a run of elements counted in the flattened row-major tensor, then restores the
  // shape. For a 32 x 3072 tensor, offset 3072 is the start of row 1.
  void set_dense(const std::string& name, size_t offset, const std::vector<float>& values) override {
    mx::array& a = w_.at(name);
    const mx::Shape shape = a.shape();
    const int begin = static_cast<int>(offset), end = static_cast<int>(offset + values.size());
    mx::array flat = mx::reshape(a, {-1});
    const mx::array v = mx::astype(mx::array(values.data(), {static_cast<int>(values.size())}, mx::float32), mx::bfloat16);
    a = mx::reshape(mx::slice_update(flat, v, mx::Shape{begin}, mx::Shape{end}), shape);
  }

  // Replaces one whole row: its codes, scales and biases must change together, since a code means
  // nothing without its group's pair. The sizes are read back from the stored arrays, eight
  // columns per word, and cols / groups recovers the group size.
  void set_q4_row(const std::string& base, int row, const std::vector<std::pair<int, float>>& entries) override {
    mx::array& w = w_.at(base + ".weight");
    mx::array& s = w_.at(base + ".scales");
    mx::array& b = w_.at(base + ".biases");
    const int words = w.shape(1), groups = s.shape(1), cols = words * 8;
    const kelvo_testsupport::Q4Row q = kelvo_testsupport::q4_sparse_row(cols, cols / groups, entries);
    std::vector<uint32_t> packed(static_cast<size_t>(words), 0);
    // Column c sits in word c / 8, lowest nibble first: column 13 goes to word 1, bits 20 to 23.
    // The words start at zero because the codes are ORed in.
    for (int c = 0; c < cols; ++c) packed[static_cast<size_t>(c / 8)] |= uint32_t{q.codes[static_cast<size_t>(c)]} << (4 * (c % 8));
    w = mx::slice_update(w, mx::array(packed.data(), {1, words}, mx::uint32), mx::Shape{row, 0}, mx::Shape{row + 1, words});
    const auto bf16_row = [&](const std::vector<float>& v) {
      return mx::astype(mx::array(v.data(), {1, groups}, mx::float32), mx::bfloat16);
    };
    s = mx::slice_update(s, bf16_row(q.scales), mx::Shape{row, 0}, mx::Shape{row + 1, groups});
    b = mx::slice_update(b, bf16_row(q.biases), mx::Shape{row, 0}, mx::Shape{row + 1, groups});
  }

  // Makes one column exactly zero in every row. The generated bias of -7.5 x scale has no code for
  // zero (7 and 8 give -0.5 and +0.5 x scale), so the group's bias moves to -8 x scale and the
  // column's code becomes 8. The other 63 columns of the group keep their codes and shift down by
  // half a scale.
  void zero_q4_column(const std::string& base, int column) override {
    mx::array& w = w_.at(base + ".weight");
    mx::array& s = w_.at(base + ".scales");
    mx::array& b = w_.at(base + ".biases");
    const int rows = w.shape(0), words = w.shape(1), groups = s.shape(1);
    // Column 645 of a matrix with groups of 64 lies in group 10, word 80, shift 20.
    const int g = column / (words * 8 / groups), word = column / 8, shift = 4 * (column % 8);
    const mx::array scale = mx::slice(s, mx::Shape{0, g}, mx::Shape{rows, g + 1});
    // The bias is derived from the stored bf16 scale, and multiplying by a power of two loses no
    // bits, so 8 x scale + bias cancels exactly. A row whose scale is zero stays zero.
    b = mx::slice_update(b, mx::astype(mx::multiply(scale, mx::array(-8.0f, mx::bfloat16)), mx::bfloat16),
                         mx::Shape{0, g}, mx::Shape{rows, g + 1});
    const mx::array col = mx::slice(w, mx::Shape{0, word}, mx::Shape{rows, word + 1});
    // Clears the column's nibble before setting it to 8, leaving the seven neighbours in the word
    // alone; for shift 20 the mask is 0xFF0FFFFF.
    const mx::array cleared = mx::bitwise_and(col, mx::array(~(0xFu << shift), mx::uint32));
    w = mx::slice_update(w, mx::bitwise_or(cleared, mx::array(8u << shift, mx::uint32)), mx::Shape{0, word},
                         mx::Shape{rows, word + 1});
  }

 private:
  std::unordered_map<std::string, mx::array>& w_;
};

// statvfs needs an existing path, so this climbs to the nearest existing ancestor, or to the
// current directory when a relative path runs out. A failed query counts as no space, which makes
// room_for_model refuse.
uint64_t free_bytes(fs::path dir) {
  while (!dir.empty() && !fs::exists(dir)) dir = dir.parent_path();
  struct statvfs st {};
  if (statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return 0;
  return uint64_t(st.f_bavail) * st.f_frsize;
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// An empty XDG_CACHE_HOME counts as unset; without HOME the cache goes under /tmp.
fs::path default_bench_cache_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') return fs::path(x) / "kelvo" / "bench";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "kelvo" / "bench";
}

uint64_t real_size_draft_model_bytes() {
  uint64_t bytes = 0;
  for (const Matrix& m : matrices()) {
    const uint64_t n = uint64_t(m.rows) * m.cols;
    // Half a byte per code, plus two bytes each for a group's scale and bias: 2048 x 1280 takes
    // 1,310,720 + 163,840 bytes.
    bytes += n / 2 + n / kGroup * 4;
  }
  for (const Plain& p : plain_tensors()) {
    uint64_t n = 1;
    for (int d : p.shape) n *= static_cast<uint64_t>(d);
    bytes += 2 * n;
  }
  return bytes;
}

uint64_t real_size_draft_decoder_pass_bytes() {
  uint64_t bytes = 0;
  for (const Matrix& m : matrices()) {
    // rfind from position 0 is a prefix test, so the encoder and its adapter are skipped while the
    // embedding matrix, named under "decoder.", is counted.
    if (m.name.rfind("decoder.", 0) != 0) continue;
    const uint64_t n = uint64_t(m.rows) * m.cols;
    bytes += n / 2 + n / kGroup * 4;
  }
  for (const Plain& p : plain_tensors()) {
    if (p.name.rfind("decoder.", 0) != 0 || p.name.find("ada_rms_norm") != std::string::npos) continue;
    uint64_t n = 1;
    for (int d : p.shape) n *= static_cast<uint64_t>(d);
    bytes += 2 * n;
  }
  return bytes;
}

double real_size_draft_encoder_flops(uint64_t first, uint64_t last) {
  // Also guards the unsigned subtraction below, which would wrap for a reversed range.
  if (last <= first) return 0;
  const double frames = double(last - first);
  const double eq = double(kEncHeads) * kEncHeadDim;
  // Per frame the first convolution counts twice and the second once: 983,040 + 4,915,200
  // multiply-adds.
  const double stem = 2.0 * 3 * kMelBins * kEncDim + 3.0 * kEncDim * kEncDim;
  // Per frame and layer: wq, wk and wv, then wo, then the three feed-forward matrices, 30,146,560
  // multiply-adds in all.
  const double products = 3.0 * kEncDim * eq + eq * kEncDim + 3.0 * kEncDim * kEncHidden;
  // Keys attended over the range: a ramp while the window fills, then the full window.
  double keys = 0;
  const uint64_t ramp_end = std::min(last, kEncWindow);
  // Sums p + 1 over the ramp's positions as an arithmetic series. For frames 0 to 300 the ramp
  // gives (1 + 240) x 240 / 2 = 28,920 keys, and the 60 frames after it add 60 x 240 = 14,400.
  if (first < ramp_end) keys += double(first + 1 + ramp_end) * double(ramp_end - first) / 2;
  if (last > std::max(first, kEncWindow)) keys += double(last - std::max(first, kEncWindow)) * kEncWindow;
  const double attention = keys * 2 * eq;  // scores, then values
  // Counts the groups of four completed inside the range, so adjacent ranges add up to the whole:
  // [0, 3) has none, [3, 5) has one.
  const double adapter =
      double(last / kDownsample - first / kDownsample) * (kDownsample * kEncDim * double(kDecDim) + double(kDecDim) * kDecDim);
  return 2 * (frames * stem + kEncLayers * (frames * products + attention) + adapter);
}

namespace {

// Every tensor of the model, lazily: with an epsilon, with the pad channel written.
std::unordered_map<std::string, mx::array> generate_weights(std::optional<double> epsilon) {
  std::unordered_map<std::string, mx::array> w;
  // The seed has to stay fixed: ensure_pad_model generates the weights anew for each share and
  // relies on getting the values its shared shard was written with.
  mx::array key = mx::random::key(20261217);
  for (const Matrix& m : matrices()) {
    // Four random bytes per word are eight independent 4-bit codes. insert_or_assign is used
    // because mx::array has no default constructor, which operator[] would need.
    w.insert_or_assign(m.name + ".weight", mx::random::bits({m.rows, m.cols / 8}, 4, next_key(key)));
    const mx::Shape params{m.rows, m.cols / kGroup};
    // Codes 0..15 centred on zero: bias = -7.5 x scale.
    mx::array scales = mx::random::uniform(0.002f, 0.01f, params, mx::float32, next_key(key));
    w.insert_or_assign(m.name + ".scales", mx::astype(scales, mx::bfloat16));
    // With scales of 0.002 to 0.01 the weights stay within about 7.5 x 0.01 = 0.075 of zero.
    w.insert_or_assign(m.name + ".biases", mx::astype(mx::multiply(scales, mx::array(-7.5f)), mx::bfloat16));
  }
  for (const Plain& p : plain_tensors()) {
    w.insert_or_assign(p.name, mx::astype(mx::random::uniform(p.lo, p.hi, p.shape, mx::float32, next_key(key)),
                                          mx::bfloat16));
  }
  // The end token's embedding (and so its logit) is zero.
  for (const char* part : {"decoder.tok_embeddings.scales", "decoder.tok_embeddings.biases"}) {
    mx::array& a = w.at(part);
    const int cols = a.shape(1);
    // The row's codes stay random, but with scale and bias both zero each of them decodes to 0.
    a = mx::slice_update(a, mx::zeros({1, cols}, mx::bfloat16), mx::Shape{kEndToken, 0}, mx::Shape{kEndToken + 1, cols});
  }
  if (epsilon) {
    kelvo_testsupport::PadChannelModel model;
    model.mel_bins = kMelBins;
    model.encoder_dim = kEncDim;
    model.encoder_layers = kEncLayers;
    model.downsample = static_cast<int>(kDownsample);
    model.decoder_dim = kDecDim;
    model.decoder_layers = kDecLayers;
    // Loud and constant channels in different groups of 64.
    model.layout = kelvo_testsupport::PadChannelLayout{5, 645, 11, 12, 1000};
    MlxPadTarget target(w);
    // Runs last, because the edits replace generated entries and would be overwritten by a later
    // draw.
    kelvo_testsupport::write_pad_channel(target, model, *epsilon);
  }
  return w;
}

// The one tensor the pad channel's threshold changes: each pad model holds it in a shard of its
// own beside a hard link to the shared rest.
constexpr const char* kThresholdMatrix = "encoder.audio_language_projection_0";

// The prefix matches the matrix's weight, scales and biases alike, so the three always land in the
// same shard.
bool is_threshold_part(const std::string& name) { return name.rfind(kThresholdMatrix, 0) == 0; }

bool room_for_model(const fs::path& cache_dir, std::string* why) {
  // The files take about 2.3 GiB; one more GiB is asked for as headroom.
  const uint64_t need = real_size_draft_model_bytes() + (uint64_t(1) << 30);
  const uint64_t have = free_bytes(cache_dir);
  if (have >= need) return true;
  *why = "the real-size draft model needs " + std::to_string(need >> 20) + " MiB free in " + cache_dir.string() +
         ", " + std::to_string(have >> 20) + " MiB are free";
  return false;
}

// Writes the model's JSON files into the partial folder and moves it into place; on failure the
// partial folder is removed and `why` says what failed.
bool install_model_folder(const fs::path& partial, const fs::path& dir, std::string* why) {
  std::error_code ec;
  if (!write_text(partial / "config.json", config_json().dump(2)) ||
      !write_text(partial / "tekken.json", tekken_json().dump(2))) {
    fs::remove_all(partial, ec);
    *why = "cannot write the model's JSON files into " + partial.string();
    return false;
  }
  // Both paths lie in the cache directory, so this is a rename within one filesystem and the
  // folder appears complete or not at all. The target must be absent or empty, since a rename does
  // not replace a folder with files in it.
  fs::rename(partial, dir, ec);
  if (ec) {
    fs::remove_all(partial, ec);
    *why = "cannot install " + dir.string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::optional<fs::path> ensure_pad_model(const fs::path& cache_dir, const std::string& name, double share,
                                         std::string* why) {
  const fs::path dir = cache_dir / name;
  // The folder is reused as it stands when these three files exist; its contents are not compared
  // with what would be generated now.
  if (fs::exists(dir / "model.safetensors.index.json") && fs::exists(dir / "config.json") &&
      fs::exists(dir / "tekken.json")) {
    return dir;
  }
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  const double epsilon =
      kelvo_testsupport::pad_channel_epsilon(share, kelvo_testsupport::default_pad_reference(32));
  std::printf("pad channel for a share of %.2f: epsilon %.6f\n", share, epsilon);
  const fs::path shared = cache_dir / "draft_real_size_pad_shared.safetensors";
  const char* kSharedShard = "model-00001-of-00002.safetensors";
  const char* kOwnShard = "model-00002-of-00002.safetensors";
  try {
    // The big shard is written by whichever share comes first; later shares add only a small shard
    // of about 8.8 MB.
    if (!fs::exists(shared)) {
      if (!room_for_model(cache_dir, why)) return std::nullopt;
      std::printf("generating the real-size random pad model's shared weights (%.2f GiB) into %s (once)\n",
                  double(real_size_draft_model_bytes()) / (1 << 30), shared.c_str());
      std::fflush(stdout);
      auto w = generate_weights(epsilon);
      // The threshold matrix must stay out of this shard, as its values belong to one share. erase
      // returns the next iterator, which keeps the walk valid.
      for (auto it = w.begin(); it != w.end();) it = is_threshold_part(it->first) ? w.erase(it) : std::next(it);
      // (MLX's writer appends ".safetensors" to a name without it.)
      const fs::path partial = cache_dir / ("draft_real_size_pad_shared.partial-" + std::to_string(::getpid()) + ".safetensors");
      mx::save_safetensors(partial.string(), w, {{"format", "mlx"}});
      // The shared file gets its final name only once fully written, so the exists() test above
      // never accepts a half-written one.
      fs::rename(partial, shared, ec);
      if (ec) {
        *why = "cannot install " + shared.string() + ": " + ec.message();
        return std::nullopt;
      }
    }
    const fs::path partial = cache_dir / (name + ".partial-" + std::to_string(::getpid()));
    fs::remove_all(partial, ec);
    fs::create_directories(partial, ec);
    // Builds the whole set again, but cheaply: the arrays are lazy, and only the threshold
    // matrix's parts are ever computed and saved.
    auto w = generate_weights(epsilon);
    std::unordered_map<std::string, mx::array> own;
    Json map = Json::object();
    std::vector<std::string> names;
    for (const auto& [n, a] : w) names.push_back(n);
    // The hash map's order is unspecified and the JSON keeps insertion order, so sorting gives the
    // index the same text each time.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (is_threshold_part(n)) {
        own.insert_or_assign(n, w.at(n));
        map[n] = kOwnShard;
      } else {
        map[n] = kSharedShard;
      }
    }
    // Drops the arrays the shared file already holds before anything is evaluated.
    w.clear();
    mx::save_safetensors((partial / kOwnShard).string(), own, {{"format", "mlx"}});
    // A hard link needs both names on one filesystem, which the common cache directory provides.
    // The data then lives as long as any model folder links to it, even if the shared file is
    // deleted.
    fs::create_hard_link(shared, partial / kSharedShard, ec);
    if (ec) {
      *why = "cannot link " + shared.string() + ": " + ec.message();
      fs::remove_all(partial, ec);
      return std::nullopt;
    }
    Json index = Json::object();
    index["metadata"] = Json{{"total_size", real_size_draft_model_bytes()}};
    index["weight_map"] = map;
    if (!write_text(partial / "model.safetensors.index.json", index.dump(2))) {
      fs::remove_all(partial, ec);
      *why = "cannot write the model's JSON files into " + partial.string();
      return std::nullopt;
    }
    if (!install_model_folder(partial, dir, why)) return std::nullopt;
  } catch (const std::exception& e) {
    *why = std::string("generating the weights failed: ") + e.what();
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<fs::path> ensure_real_size_draft_model(const fs::path& cache_dir, std::string* why,
                                                    std::optional<double> pad_share) {
  if (pad_share) {
    char suffix[16];
    // The share becomes three digits: 0.25 gives "_pad025". Shares that round to the same
    // hundredth, such as 0.331 and 0.334, use the same folder, and clamping keeps the text within
    // the buffer.
    std::snprintf(suffix, sizeof suffix, "_pad%03ld", std::lround(std::clamp(*pad_share, 0.0, 1.0) * 100.0));
    return ensure_pad_model(cache_dir, std::string("draft_real_size") + suffix, *pad_share, why);
  }
  const fs::path dir = cache_dir / "draft_real_size";
  if (fs::exists(dir / "consolidated.safetensors") && fs::exists(dir / "config.json") &&
      fs::exists(dir / "tekken.json")) {
    // Models made before the tokenizer covered every id get the full vocabulary.
    std::ifstream in(dir / "tekken.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string current = tekken_json().dump(2);
    // Compares the full text, so any change to tekken_json reaches an existing folder without
    // generating the weights again.
    if (text != current && !write_text(dir / "tekken.json", current)) {
      *why = "cannot rewrite " + (dir / "tekken.json").string();
      return std::nullopt;
    }
    return dir;
  }
  if (!room_for_model(cache_dir, why)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  const fs::path partial = cache_dir / ("draft_real_size.partial-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left. The next call sets ec afresh,
  // so the check after it sees only whether the folder could be created.
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) {
    *why = "cannot create " + partial.string() + ": " + ec.message();
    return std::nullopt;
  }
  std::printf("generating the real-size random draft model (%.2f GiB) into %s (once)\n",
              double(real_size_draft_model_bytes()) / (1 << 30), dir.c_str());
  std::fflush(stdout);
  try {
    // The slow step: saving evaluates the lazy arrays, and an exception from MLX is turned into an
    // error text below.
    mx::save_safetensors((partial / "consolidated.safetensors").string(), generate_weights(std::nullopt),
                         {{"format", "mlx"}});
  } catch (const std::exception& e) {
    fs::remove_all(partial, ec);
    *why = std::string("generating the weights failed: ") + e.what();
    return std::nullopt;
  }
  if (!install_model_folder(partial, dir, why)) return std::nullopt;
  return dir;
}

}  // namespace kelvo_bench

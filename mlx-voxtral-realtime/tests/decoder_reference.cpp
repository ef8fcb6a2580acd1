/*
 * Computes decoder logits with plain loops in double precision, as a slow reference that uses
 * neither MLX array operations nor a key/value cache. Loading comes first: it expands the
 * safetensors weights, including the 4-bit ones, into dense tables keyed by name, which the other
 * lookups read. Input rows are made from token embeddings plus optional audio, and the whole
 * sequence is then run through every layer at once. Each position attends to itself and earlier
 * ones, limited by an optional window. The result is one row of vocabulary scores per position,
 * from which the best token can be picked.
 */
#include "decoder_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kelvo_mlx/safetensors.h"

namespace draft_test {
namespace {

// A bfloat16 is the upper half of a 32-bit float, so its two little-endian bytes are shifted up by
// 16 and the low bits stay zero. Bytes 80 3F become 0x3F800000, which is 1.0.
double bf16_value(const unsigned char* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0] | (p[1] << 8)) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Built byte by byte, so neither the alignment of the file data nor the byte order of the host
// matters.
uint32_t u32_value(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

using Row = DecoderReference::Row;

// Divides by the root mean square and applies the learned weight per element. For {3, 4} the mean
// square is 12.5 and the factor about 0.283. The 1e-5 inside the root keeps an all-zero row
// finite.
Row rms_norm(const Row& x, const std::vector<double>& w) {
  double ss = 0;
  for (double a : x) ss += a * a;
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-5);
  Row out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * r * w[i];
  return out;
}

// x · Wᵀ for W [rows, cols].
Row project(const std::vector<double>& w, int rows, int cols, const Row& x) {
  Row out(static_cast<size_t>(rows), 0.0);
  for (int r = 0; r < rows; ++r) {
    double acc = 0;
    // Weights are stored row after row, so row r starts at r * cols; x must hold at least cols
    // elements.
    const double* wr = &w[static_cast<size_t>(r) * cols];
    for (int c = 0; c < cols; ++c) acc += wr[c] * x[static_cast<size_t>(c)];
    out[static_cast<size_t>(r)] = acc;
  }
  return out;
}

// Traditional layout: consecutive pairs rotate together; frequency base^(-2i/d).
void rope_in_place(double* head, int head_dim, double position, double base) {
  for (int i = 0; i < head_dim / 2; ++i) {
    // With head_dim 4 and base 10000, pair 0 turns by the position itself and pair 1 by a
    // hundredth of it.
    const double freq = std::pow(base, -2.0 * i / head_dim);
    const double a = position * freq;
    // Both old values are copied first, because the second output still needs the x0 that the
    // first one overwrites.
    const double x0 = head[2 * i];
    const double x1 = head[2 * i + 1];
    head[2 * i] = x0 * std::cos(a) - x1 * std::sin(a);
    head[2 * i + 1] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

}  // namespace

kelvo::Result<DecoderReference> DecoderReference::load(const std::filesystem::path& weights,
                                                       const ReferenceDims& dims) {
  auto catalog = kelvo_mlx::SafetensorsCatalog::load(weights);
  if (!catalog.ok()) return catalog.error().to_error();
  std::ifstream in(weights, std::ios::binary);
  // The file is read whole because the catalog supplies only descriptions; absolute_start counts
  // from the first byte of the file.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

  DecoderReference ref;
  ref.dims_ = dims;
  auto raw = [&](const kelvo_mlx::SafetensorsTensorInfo& t) { return data + t.absolute_start; };
  for (const auto& t : catalog->tensors) {
    const std::string suffix = ".weight";
    if (t.dtype == "BF16") {
      // Dense tensors, and the scales / biases handled with their weight below.
      if (t.name.size() > 7 && (t.name.ends_with(".scales") || t.name.ends_with(".biases"))) continue;
      Dense d;
      d.rows = static_cast<int>(t.shape[0]);
      // One-dimensional tensors such as norm weights become a single column, so v is simply the
      // vector.
      d.cols = t.shape.size() > 1 ? static_cast<int>(t.shape[1]) : 1;
      d.v.resize(static_cast<size_t>(d.rows) * d.cols);
      for (size_t i = 0; i < d.v.size(); ++i) d.v[i] = bf16_value(raw(t) + 2 * i);
      ref.tensors_[t.name] = std::move(d);
      continue;
    }
    if (t.dtype != "U32" || !t.name.ends_with(suffix)) continue;
    const std::string base = t.name.substr(0, t.name.size() - suffix.size());
    const auto* scales = catalog->find(base + ".scales");
    const auto* biases = catalog->find(base + ".biases");
    // A packed weight cannot be expanded without both companions, so loading stops with an error.
    if (scales == nullptr || biases == nullptr) return kelvo::Error::msg("reference: no scales for " + base);
    Dense d;
    d.rows = static_cast<int>(t.shape[0]);
    // Each 32-bit word packs eight 4-bit codes, so the real width is eight times the stored one.
    d.cols = static_cast<int>(t.shape[1]) * 8;
    const int groups = d.cols / dims.group_size;
    d.v.resize(static_cast<size_t>(d.rows) * d.cols);
    for (int r = 0; r < d.rows; ++r) {
      for (int c = 0; c < d.cols; ++c) {
        // The lowest bits hold the first column. Column 13 lies in word 1 of its row and is
        // shifted down by 4 * 5 = 20 bits.
        const uint32_t word = u32_value(raw(t) + 4 * (static_cast<size_t>(r) * (d.cols / 8) + c / 8));
        const double q = static_cast<double>((word >> (4 * (c % 8))) & 0xF);
        // Every group_size neighbouring columns of a row share one scale and one bias; with groups
        // of 64, column 130 uses group 2. A code of 3 with scale 0.5 and bias -1 expands to 0.5.
        const size_t g = static_cast<size_t>(r) * groups + c / dims.group_size;
        d.v[static_cast<size_t>(r) * d.cols + c] =
            bf16_value(raw(*scales) + 2 * g) * q + bf16_value(raw(*biases) + 2 * g);
      }
    }
    // Stored without the ".weight" suffix, while dense tensors keep their full name. That is why
    // lookups ask for "attention.wq" but "attention_norm.weight".
    ref.tensors_[base] = std::move(d);
  }
  return ref;
}

// A missing name gives null, which ada_multiplier uses to detect a layer without conditioning.
const DecoderReference::Dense* DecoderReference::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Copies the embedding row of the token, which must lie in [0, rows). A null audio pointer means
// text alone; otherwise it must supply one float per embedding column.
Row DecoderReference::input_row(int32_t token, const float* audio) const {
  const Dense& e = *find("decoder.tok_embeddings");
  Row out(e.v.begin() + static_cast<ptrdiff_t>(token) * e.cols,
          e.v.begin() + static_cast<ptrdiff_t>(token + 1) * e.cols);
  if (audio != nullptr) {
    for (int i = 0; i < e.cols; ++i) out[static_cast<size_t>(i)] += audio[i];
  }
  return out;
}

Row DecoderReference::ada_multiplier(int layer, uint64_t delay_tokens) const {
  const std::string p = "decoder.layers." + std::to_string(layer) + ".ada_rms_norm_t_cond.";
  const Dense* down = find(p + "ada_down.weight");
  const int dim = dims_.dim;
  // Without conditioning weights the multiplier is all ones and leaves the feed-forward input
  // unchanged.
  if (down == nullptr) return Row(static_cast<size_t>(dim), 1.0);
  const Dense* up = find(p + "ada_up.weight");
  const int half = dim / 2;
  Row e(static_cast<size_t>(dim), 0.0);
  const double t = static_cast<double>(delay_tokens);
  // The delay becomes a sinusoidal embedding, cosines in the first half and sines in the second. A
  // delay of 0 gives ones followed by zeros.
  for (int i = 0; i < half; ++i) {
    const double f = std::pow(10000.0, -static_cast<double>(i) / std::max(half, 1));
    e[static_cast<size_t>(i)] = std::cos(f * t);
    e[static_cast<size_t>(half + i)] = std::sin(f * t);
  }
  Row g = project(down->v, down->rows, down->cols, e);
  // Exact GELU through the error function, not the tanh approximation.
  for (double& x : g) x = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
  Row u = project(up->v, up->rows, up->cols, g);
  // The network output is an offset from 1, so zero output means no scaling.
  for (double& x : u) x += 1.0;
  return u;
}

std::vector<Row> DecoderReference::logits(const std::vector<Row>& inputs, uint64_t delay_tokens,
                                          std::optional<uint64_t> window) const {
  const ReferenceDims& d = dims_;
  const size_t T = inputs.size();
  const int q_dim = d.n_heads * d.head_dim;
  const int kv_dim = d.n_kv_heads * d.head_dim;
  // Query heads share key/value heads in runs: with 8 query and 2 key/value heads, heads 0 to 3
  // read the first and 4 to 7 the second.
  const int group = d.n_heads / d.n_kv_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d.head_dim));
  std::vector<Row> h = inputs;
  for (int l = 0; l < d.layers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    const Dense& wq = *find(p + "attention.wq");
    const Dense& wk = *find(p + "attention.wk");
    const Dense& wv = *find(p + "attention.wv");
    const Dense& wo = *find(p + "attention.wo");
    std::vector<Row> q(T), k(T), v(T);
    // Queries, keys and values of all positions are computed before any attention, because the
    // next loop updates h in place and later positions must still see keys made from this layer's
    // input. Values get no rotation.
    for (size_t t = 0; t < T; ++t) {
      const Row x = rms_norm(h[t], find(p + "attention_norm.weight")->v);
      q[t] = project(wq.v, q_dim, d.dim, x);
      k[t] = project(wk.v, kv_dim, d.dim, x);
      v[t] = project(wv.v, kv_dim, d.dim, x);
      for (int hh = 0; hh < d.n_heads; ++hh)
        rope_in_place(&q[t][static_cast<size_t>(hh) * d.head_dim], d.head_dim, static_cast<double>(t),
                      d.rope_theta);
      for (int hh = 0; hh < d.n_kv_heads; ++hh)
        rope_in_place(&k[t][static_cast<size_t>(hh) * d.head_dim], d.head_dim, static_cast<double>(t),
                      d.rope_theta);
    }
    const Row ada = ada_multiplier(l, delay_tokens);
    for (size_t t = 0; t < T; ++t) {
      // With a window of 4, position 9 attends to 6 through 9. The comparison comes before the
      // subtraction because the types are unsigned; a window of 0 means no limit.
      const size_t first = window && *window > 0 && t + 1 > *window ? t + 1 - *window : 0;
      Row att(static_cast<size_t>(q_dim), 0.0);
      for (int hh = 0; hh < d.n_heads; ++hh) {
        const size_t qo = static_cast<size_t>(hh) * d.head_dim;
        const size_t ko = static_cast<size_t>(hh / group) * d.head_dim;
        std::vector<double> s;
        double mx = -1e300;
        for (size_t j = first; j <= t; ++j) {
          double dot = 0;
          for (int i = 0; i < d.head_dim; ++i) dot += q[t][qo + i] * k[j][ko + i];
          s.push_back(dot * scale);
          mx = std::max(mx, s.back());
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exactly 1, so exp cannot overflow and the
        // sum is at least 1. The exponentials replace the scores in s.
        for (double& x : s) sum += (x = std::exp(x - mx));
        for (size_t j = first; j <= t; ++j) {
          const double w = s[j - first] / sum;
          for (int i = 0; i < d.head_dim; ++i) att[qo + i] += w * v[j][ko + i];
        }
      }
      const Row o = project(wo.v, d.dim, q_dim, att);
      for (int i = 0; i < d.dim; ++i) h[t][static_cast<size_t>(i)] += o[static_cast<size_t>(i)];
    }
    const Dense& w1 = *find(p + "feed_forward_w1");
    const Dense& w3 = *find(p + "feed_forward_w3");
    const Dense& w2 = *find(p + "feed_forward_w2");
    for (size_t t = 0; t < T; ++t) {
      Row x = rms_norm(h[t], find(p + "ffn_norm.weight")->v);
      // The delay conditioning scales the normalized feed-forward input, not the residual that the
      // result is added to.
      for (int i = 0; i < d.dim; ++i) x[static_cast<size_t>(i)] *= ada[static_cast<size_t>(i)];
      Row g = project(w1.v, d.hidden, d.dim, x);
      const Row u = project(w3.v, d.hidden, d.dim, x);
      // SiLU of the w1 branch, x / (1 + exp(-x)), gated element by element by the w3 branch.
      for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      const Row down = project(w2.v, d.dim, d.hidden, g);
      for (int i = 0; i < d.dim; ++i) h[t][static_cast<size_t>(i)] += down[static_cast<size_t>(i)];
    }
  }
  const Dense& e = *find("decoder.tok_embeddings");
  std::vector<Row> out(T);
  for (size_t t = 0; t < T; ++t) {
    // The embedding table also serves as the output projection, giving one score per token row.
    out[t] = project(e.v, e.rows, e.cols, rms_norm(h[t], find("decoder.norm.weight")->v));
  }
  return out;
}

// On a tie the lowest token index wins; an empty row gives 0.
int32_t DecoderReference::argmax(const Row& logits) {
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

}  // namespace draft_test

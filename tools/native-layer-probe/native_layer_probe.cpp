// native-layer-probe: runs one decoder layer of a random 4-bit model at a chosen size on the
// native decoder session (the fused layer, through the binding) and through the MLX reference
// layer, token after token, and prints the largest difference of the output hidden state.
//
//   native-layer-probe [--hidden N] [--ffn N] [--heads N] [--kv-heads N] [--head-dim N]
//                      [--group N] [--tokens N] [--cap N] [--dtype f16|f32] [--seed N]
//
// Fused-kernel switches (KELVO_DARSK_NATIVE_DECODER_*) in the environment apply as usual.
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_mlx/native_decoder_session.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_session_reference.h"

namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
using kelvo_mlx::Array;
using kelvo_mlx::QuantizedMatrix;

// The defaults stand for any option not given; main writes parsed values straight into these
// fields.
struct Options {
  sys::ReferenceLayerShape shape{8, 2, 128, 1024, 2048, 16};
  int32_t group = 64;
  int32_t tokens = 4;
  bool f16 = true;
  uint32_t seed = 1;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "native-layer-probe: %s\nusage: native-layer-probe [--hidden N] [--ffn N] "
               "[--heads N] [--kv-heads N] [--head-dim N] [--group N] [--tokens N] [--cap N] "
               "[--dtype f16|f32] [--seed N]\n",
               why);
  return 2;
}

// Accepts whole decimal numbers from 1 to 16777216 (1 << 24) and leaves *out alone on failure.
bool parse_positive(const char* text, int32_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Refuses empty text and trailing characters such as "12x". A number too large for long is
  // clamped by strtol to its limit and then fails the upper bound. Refusing 0 also protects the
  // later divisions by the group, the head size and the token count.
  if (end == text || *end != '\0' || v < 1 || v > (1 << 24)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The session's own type for parameters and vectors, converted once, so the binding's
// per-call preparation has nothing to convert and the timing is the layer's.
mx::array typed(const mx::array& a, bool f16) {
  mx::array t = mx::astype(a, f16 ? mx::float16 : mx::float32);
  // MLX arrays are lazy: without this the conversion would only run when first needed, inside the
  // timed layer call.
  mx::eval(t);
  return t;
}

// Only the scales and biases are converted to the session's type; the weight holds packed 4-bit
// codes and is passed as it is.
QuantizedMatrix matrix(const sys::ReferenceQ4Matrix& m, bool f16) {
  return std::move(
             QuantizedMatrix::from_parts_q4_affine(Array(m.weight), Array(typed(m.scales, f16)),
                                                   Array(typed(m.biases, f16)), m.group_size, 4))
      .value();
}

// Copies row `s` of `n` values out of the session's hidden buffer as float32. `f16` must match the
// type the session was created with, as it sets the stride: with n = 1024, row 1 starts at byte
// 2048 for float16 and at 4096 for float32.
std::vector<float> slot(const sys::NativeSessionView& v, int32_t s, int32_t n, bool f16) {
  if (!f16) {
    const float* p = static_cast<const float*>(v.hidden) + static_cast<size_t>(s) * n;
    return std::vector<float>(p, p + n);
  }
  const uint16_t* p = static_cast<const uint16_t*>(v.hidden) + static_cast<size_t>(s) * n;
  // Loads the raw 16-bit patterns, has view reinterpret them as float16 without changing a bit,
  // and then converts by value: 0x3C00 becomes 1.0. Converting the uint16 numbers directly would
  // give 15360 instead.
  mx::array a =
      mx::astype(mx::view(mx::array(p, mx::Shape{n}, mx::uint16), mx::float16), mx::float32);
  mx::eval(a);
  return std::vector<float>(a.data<float>(), a.data<float>() + n);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Every option takes a value, so a flag in last place is an error whatever its name is.
    if (i + 1 >= argc) return usage(("missing value after " + flag).c_str());
    const char* value = argv[++i];
    // Stays null for options that are not plain integers; those are handled in the chain after the
    // lookup.
    int32_t* target = nullptr;
    if (flag == "--hidden")
      target = &o.shape.hidden_dim;
    else if (flag == "--ffn")
      target = &o.shape.ffn_dim;
    else if (flag == "--heads")
      target = &o.shape.n_heads;
    else if (flag == "--kv-heads")
      target = &o.shape.n_kv_heads;
    else if (flag == "--head-dim")
      target = &o.shape.head_dim;
    else if (flag == "--group")
      target = &o.group;
    else if (flag == "--tokens")
      target = &o.tokens;
    else if (flag == "--cap")
      target = &o.shape.max_tokens;
    if (target != nullptr) {
      if (!parse_positive(value, target)) return usage(("bad value for " + flag).c_str());
    } else if (flag == "--dtype") {
      if (std::strcmp(value, "f16") != 0 && std::strcmp(value, "f32") != 0) {
        return usage("--dtype takes f16 or f32");
      }
      o.f16 = std::strcmp(value, "f16") == 0;
    } else if (flag == "--seed") {
      int32_t seed = 0;
      if (!parse_positive(value, &seed)) return usage("bad value for --seed");
      o.seed = static_cast<uint32_t>(seed);
    } else {
      return usage(("unknown option " + flag).c_str());
    }
  }
  const sys::ReferenceLayerShape& s = o.shape;
  // The combined width of all attention heads, which is the width of the query vector: 8 heads of
  // 128 give 1024.
  const int32_t A = s.n_heads * s.head_dim;
  // The quantized rows are split into whole groups, so each of these widths must be a multiple of
  // the group: 3 heads of 100 make 300, which 64 does not divide. Rotary position encoding turns
  // values in pairs, hence the even head size.
  if (s.hidden_dim % o.group != 0 || s.ffn_dim % o.group != 0 || A % o.group != 0 ||
      s.head_dim % 2 != 0) {
    return usage("the group must divide hidden, ffn and heads x head-dim; head-dim must be even");
  }

  const kelvo_mlx::Stream stream = kelvo_mlx::Stream::default_cpu();
  std::printf("native-layer-probe: hidden %d ffn %d heads %d/%d head_dim %d group %d cap %d %s\n",
              s.hidden_dim, s.ffn_dim, s.n_heads, s.n_kv_heads, s.head_dim, o.group, s.max_tokens,
              o.f16 ? "float16" : "float32");
  // Both sides start from this one set of weights: the reference layer takes it directly, the
  // session through the converted copies below. Any difference in the output therefore comes from
  // the computation or the conversion.
  const sys::ReferenceLayerWeights ref_w =
      sys::make_reference_layer_weights(s, o.group, o.seed, stream.raw());
  const bool f16 = o.f16;
  const Array attn_norm(typed(ref_w.attn_norm, f16)), ffn_norm(typed(ref_w.ffn_norm, f16)),
      mult(typed(ref_w.ffn_multiplier, f16));
  const QuantizedMatrix q = matrix(ref_w.q, f16), k = matrix(ref_w.k, f16),
                        v = matrix(ref_w.v, f16), out = matrix(ref_w.o, f16),
                        gate = matrix(ref_w.gate, f16), up = matrix(ref_w.up, f16),
                        down = matrix(ref_w.down, f16);
  // Holds pointers only, so the arrays and matrices above must stay alive for as long as the loop
  // runs.
  const kelvo_mlx::NativeLayerWeights weights{&attn_norm, &ffn_norm, &mult, &q,  &k,
                                              &v,         &out,      &gate, &up, &down};

  auto session = kelvo_mlx::NativeDecoderSession::create(
      {1, s.n_heads, s.n_kv_heads, s.head_dim, s.hidden_dim, s.ffn_dim, s.max_tokens,
       o.f16 ? kelvo_mlx::DType::Float16 : kelvo_mlx::DType::Float32},
      stream);
  if (!session.ok()) {
    std::fprintf(stderr, "native-layer-probe: %s: %s\n", session.error().to_string().c_str(),
                 session.error().detail.c_str());
    return 1;
  }
  sys::ReferenceLayerParams rp;
  rp.rope_base = 1e6f;
  // The usual 1/sqrt(head size) of scaled dot-product attention; a head size of 64 gives 0.125.
  // The native layer receives the same value below.
  rp.attn_scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  rp.round_to_half = o.f16;
  sys::ReferenceDecoderLayer reference(s, ref_w, rp, stream.raw());

  float worst = 0.0f;
  double native_ms = 0.0, mlx_ms = 0.0;
  for (int32_t t = 0; t < o.tokens; ++t) {
    // The seed depends on the run and the token, so each run repeats exactly while the tokens
    // differ: seed 1 and token 2 use 7921.
    const std::vector<float> x =
        sys::reference_random(s.hidden_dim, o.seed * 7919u + t, -1.0f, 1.0f, true);
    kelvo_mlx::NativeLayerParams p;
    p.rope_base = rp.rope_base;
    p.attn_scale = rp.attn_scale;
    // Lays out the scratch space behind the hidden vector, in elements. With hidden 1024, 8 heads,
    // 2 key/value heads and head size 128, q starts at 1024, k at 2048 and v at 2304, as k takes
    // only 2 x 128.
    p.q_offset = s.hidden_dim;
    p.k_offset = s.hidden_dim + A;
    p.v_offset = s.hidden_dim + A + s.n_kv_heads * s.head_dim;
    // The feed-forward values start at the same offset as q, and the activation at the same offset
    // as the gate, so these regions overlap by design; `up` follows the gate's ffn_dim values.
    p.gate_offset = s.hidden_dim;
    p.up_offset = s.hidden_dim + s.ffn_dim;
    p.act_offset = s.hidden_dim;
    // The cache is a ring: with a cap of 16, token 17 writes to index 1 and the length stays at
    // 16. The rotary offset below is not wrapped and remains 17, the true position.
    p.write_idx = t % s.max_tokens;
    p.seq_len = std::min(t + 1, s.max_tokens);
    p.rope_offset = t;
    p.n_heads = s.n_heads;
    p.n_kv_heads = s.n_kv_heads;
    p.head_dim = s.head_dim;
    // The input goes to slot 0 and the output is read from slot 1 below. Loading happens before
    // the clock starts, and its result is checked together with the layer's, the load error being
    // reported first.
    auto loaded = session->load_hidden(
        std::move(Array::from_f32_slice(x, {1, s.hidden_dim})).value(), 0, stream);
    const auto start = std::chrono::steady_clock::now();
    auto widths = session->layer_fused_to_hidden(weights, p, stream);
    native_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!loaded.ok() || !widths.ok()) {
      const kelvo_mlx::MlxError& e = !loaded.ok() ? loaded.error() : widths.error();
      std::fprintf(stderr, "native-layer-probe: %s: %s\n", e.to_string().c_str(), e.detail.c_str());
      return 1;
    }
    const auto mlx_start = std::chrono::steady_clock::now();
    const std::vector<float> want = reference.step(x, t);
    mlx_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mlx_start)
            .count();
    // The view is fetched anew for each token, after the layer has run, so the pointer read from
    // it is current.
    sys::NativeSessionView view;
    sys::native_session_view(session->handle(), &view);
    const std::vector<float> got = slot(view, 1, s.hidden_dim, o.f16);
    // `scale` is the largest reference value and puts the difference in proportion: 0.001 means
    // little beside 10 but much beside 0.002.
    float diff = 0.0f, scale = 0.0f;
    for (int32_t i = 0; i < s.hidden_dim; ++i) {
      diff = std::max(diff, std::fabs(got[i] - want[i]));
      scale = std::max(scale, std::fabs(want[i]));
    }
    worst = std::max(worst, diff);
    std::printf("token %d: max |native - mlx| = %.6g (max |mlx| = %.4g)\n", t, diff, scale);
  }
  std::printf("max difference: %.6g\n", worst);
  // The averages include the first token, so any one-time setup cost in it weighs heavily when few
  // tokens are run.
  std::printf("time per token: native layer %.3f ms, MLX reference %.3f ms\n", native_ms / o.tokens,
              mlx_ms / o.tokens);
  // The size of the difference does not affect the status: 0 means that the run completed, and
  // judging the printed numbers is left to the caller.
  return 0;
}

// Helpers of the native decoder session tests: a session made from a small shape, a random
// layer in the session's type beside its MLX reference, and the native calls with every
// argument in one record, so a check table can change one argument per row.
#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_entry.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_session_reference.h"
#include "native_test_util.h"

namespace kelvo_mlx_sys::testing {

// Builds what a test passes to the native session calls and reads back what they wrote. A Session
// creates and owns the native handle; its readers fetch a view of the buffers and copy elements
// out as float32. TypedLayer casts reference weights to the session's type and evaluates them.
// LayerCall then takes a Session and a TypedLayer, copies the handle and keeps pointers to the
// arrays and the stream, so both must outlive it. A test adjusts its fields, then calls one of its
// methods, which pass the same fields to different native steps.
inline mlx_kelvo_decoder_session_config session_config(const ReferenceLayerShape& shape,
                                                       int32_t n_layers, bool f16) {
  // Filled by position, so the order must follow the fields of the config struct; two swapped
  // integers would still compile.
  return {n_layers,         shape.n_heads,
          shape.n_kv_heads, shape.head_dim,
          shape.hidden_dim, shape.ffn_dim,
          shape.max_tokens, f16 ? kNativeSessionFloat16 : kNativeSessionFloat32};
}

// The tiny decoder of most tests: grouped-query attention (4 query heads on 2 kv heads).
inline ReferenceLayerShape tiny_shape() {
  // Four heads of 16 give 64, the same as hidden_dim, while the two kv heads give 32. Room for 4
  // tokens means that a ring of that size wraps at the fifth.
  ReferenceLayerShape s;
  s.n_heads = 4;
  s.n_kv_heads = 2;
  s.head_dim = 16;
  s.hidden_dim = 64;
  s.ffn_dim = 128;
  s.max_tokens = 4;
  return s;
}

// An owned session; frees on destruction.
struct Session {
  mlx_kelvo_decoder_session_ handle{};
  mlx_kelvo_decoder_session_config config{};
  mx::Stream stream = cpu();

  Session(const ReferenceLayerShape& shape, int32_t n_layers, bool f16)
      : config(session_config(shape, n_layers, f16)) {
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(mlx_kelvo_decoder_session_create(&handle, &config, &stream), 0)
        << mlx_kelvo_last_error();
  }
  ~Session() { mlx_kelvo_decoder_session_free(handle); }
  // A copy would free the same handle a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool f16() const { return config.dtype == kNativeSessionFloat16; }
  mx::Dtype type() const { return f16() ? mx::float16 : mx::float32; }
  NativeSessionView view() const {
    NativeSessionView v;
    EXPECT_TRUE(native_session_view(handle, &v));
    return v;
  }
  // Elements of type T from a buffer, as float32.
  std::vector<float> read(const void* base, size_t element_offset, size_t n) const {
    // element_offset counts elements, not bytes, since it is added after the cast: 64 means 128
    // bytes in a float16 session and 256 in a float32 one.
    std::vector<float> out(n);
    if (f16()) {
      const uint16_t* p = static_cast<const uint16_t*>(base) + element_offset;
      for (size_t i = 0; i < n; ++i) out[i] = half_to_float(p[i]);
    } else {
      std::memcpy(out.data(), static_cast<const float*>(base) + element_offset, n * 4);
    }
    return out;
  }
  std::vector<float> slot(int32_t s) const {
    // Slots lie one after another, hidden_dim elements each, so with the tiny shape slot 1 starts
    // at element 64.
    return read(view().hidden, static_cast<size_t>(s) * config.hidden_dim, config.hidden_dim);
  }
  std::vector<float> scratch(int32_t offset, int32_t n) const {
    // The caller keeps offset + n within the scratch.
    return read(view().scratch, offset, n);
  }
  // Every byte of the hidden slots and the KV cache.
  std::vector<uint8_t> state_bytes() const {
    const NativeSessionView v = view();
    // Capacities are byte counts. The hidden slots come first and the KV cache follows; the
    // scratch is left out, so writes there do not show in a comparison.
    std::vector<uint8_t> bytes(v.capacities.hidden + v.capacities.kv_cache);
    std::memcpy(bytes.data(), v.hidden, v.capacities.hidden);
    std::memcpy(bytes.data() + v.capacities.hidden, v.kv_cache, v.capacities.kv_cache);
    return bytes;
  }
  // Loads float32 values (rounded to T) into a slot through the native step.
  void load(const std::vector<float>& x, int32_t s) {
    mx::array a = typed_array(x);
    ASSERT_EQ(mlx_kelvo_decoder_session_load_hidden(handle, &a, s, &stream), 0)
        << mlx_kelvo_last_error();
  }
  mx::array typed_array(const std::vector<float>& x) const {
    // Shaped as one row and evaluated here, because the native steps refuse an array that has no
    // buffer yet.
    mx::array a = mx::astype(to_mx(x, {1, static_cast<int32_t>(x.size())}), type(), stream);
    mx::eval(a);
    return a;
  }
};

// A 4-bit matrix with its parameters in the session's type.
struct TypedQ4 {
  // mx::array has no default constructor, so scalars hold the places until real arrays are
  // assigned.
  mx::array w = mx::array(0u), s = mx::array(0.0f), b = mx::array(0.0f);
  int32_t rows = 0, in = 0, group = 0;
  // Lets TypedLayer declare its matrices first and assign them in its constructor body.
  TypedQ4() = default;
  // Only scales and biases are cast; the packed weights keep their type, since the bits in them
  // are not numbers to convert.
  TypedQ4(const ReferenceQ4Matrix& m, mx::Dtype type)
      : w(m.weight),
        s(mx::astype(m.scales, type, cpu())),
        b(mx::astype(m.biases, type, cpu())),
        rows(m.rows),
        in(m.in_dim),
        group(m.group_size) {
    mx::eval({w, s, b});
  }
};

// One layer's weights in the session's type beside the float32 reference weights.
struct TypedLayer {
  ReferenceLayerWeights ref;
  mx::array attn_norm = mx::array(0.0f), ffn_norm = mx::array(0.0f), mult = mx::array(0.0f);
  TypedQ4 q, k, v, o, gate, up, down;

  // The typed arrays are cast from ref, so in float32 both sides hold equal values and in float16
  // they differ only by rounding. One group size serves all the matrices.
  TypedLayer(const ReferenceLayerShape& shape, int32_t group, uint32_t seed, mx::Dtype type)
      : ref(make_reference_layer_weights(shape, group, seed, cpu())) {
    attn_norm = mx::astype(ref.attn_norm, type, cpu());
    ffn_norm = mx::astype(ref.ffn_norm, type, cpu());
    mult = mx::astype(ref.ffn_multiplier, type, cpu());
    mx::eval({attn_norm, ffn_norm, mult});
    q = TypedQ4(ref.q, type);
    k = TypedQ4(ref.k, type);
    v = TypedQ4(ref.v, type);
    o = TypedQ4(ref.o, type);
    gate = TypedQ4(ref.gate, type);
    up = TypedQ4(ref.up, type);
    down = TypedQ4(ref.down, type);
  }
};

// Every argument of the fused layer (and of the attention and feed-forward steps, which take
// subsets of them), defaulting to the draft model's scratch layout.
struct LayerCall {
  mlx_kelvo_decoder_session_ session;
  NativeArray attn_norm, ffn_norm, mult;
  int32_t input_slot = 0, output_slot = 1;
  float eps = 1e-5f;
  int32_t normed_offset = 0;
  NativeArray qw, qs, qb;
  int32_t q_rows, q_offset;
  NativeArray kw, ks, kb;
  int32_t k_rows, k_offset;
  NativeArray vw, vs, vb;
  int32_t v_rows, v_offset, group_qkv;
  NativeArray ow, os, ob;
  int32_t group_out, attn_proj_offset = 0;
  NativeArray gw, gs, gb, uw, us, ub, dw, ds, db;
  int32_t group_gate, group_up, group_down;
  // By default act_offset equals gate_offset, so the activation shares the gate's range. With the
  // tiny shape the gate starts at 64 and up at 192, which is 64 + 128.
  int32_t gate_offset, up_offset, act_offset, down_offset = 0;
  int32_t layer = 0, seq_len = 1, write_idx = 0;
  int32_t n_heads, n_kv_heads, head_dim, rope_offset = 0;
  float rope_base = 10000.0f, rope_scale = 1.0f, attn_scale;
  // Has to be set before ffn() is called; the other methods do not use it.
  NativeArray ffn_x = nullptr;  // input of the feed-forward step given as an array
  NativeStream stream;

  // The q, k and v outputs are laid end to end after the first hidden_dim elements, each offset
  // adding the rows of the matrix before it. group_qkv is taken from q alone, so k and v must use
  // the same group size. attn_scale is 1 / sqrt(head_dim), 0.25 for a head of 16.
  LayerCall(const Session& s, const TypedLayer& l)
      : session(s.handle),
        attn_norm(&l.attn_norm),
        ffn_norm(&l.ffn_norm),
        mult(&l.mult),
        qw(&l.q.w),
        qs(&l.q.s),
        qb(&l.q.b),
        q_rows(l.q.rows),
        q_offset(s.config.hidden_dim),
        kw(&l.k.w),
        ks(&l.k.s),
        kb(&l.k.b),
        k_rows(l.k.rows),
        k_offset(s.config.hidden_dim + l.q.rows),
        vw(&l.v.w),
        vs(&l.v.s),
        vb(&l.v.b),
        v_rows(l.v.rows),
        v_offset(s.config.hidden_dim + l.q.rows + l.k.rows),
        group_qkv(l.q.group),
        ow(&l.o.w),
        os(&l.o.s),
        ob(&l.o.b),
        group_out(l.o.group),
        gw(&l.gate.w),
        gs(&l.gate.s),
        gb(&l.gate.b),
        uw(&l.up.w),
        us(&l.up.s),
        ub(&l.up.b),
        dw(&l.down.w),
        ds(&l.down.s),
        db(&l.down.b),
        group_gate(l.gate.group),
        group_up(l.up.group),
        group_down(l.down.group),
        gate_offset(s.config.hidden_dim),
        up_offset(s.config.hidden_dim + s.config.ffn_dim),
        act_offset(s.config.hidden_dim),
        n_heads(s.config.n_heads),
        n_kv_heads(s.config.n_kv_heads),
        head_dim(s.config.head_dim),
        attn_scale(1.0f / std::sqrt(static_cast<float>(s.config.head_dim))),
        stream(&s.stream) {}

  // Token t of a sequence: ring slot t mod cap, window min(t + 1, cap), rotary position t.
  void at_position(int32_t t, int32_t cap) {
    // With cap 4, token 5 writes ring slot 1 over a full window of 4 and keeps rotary position 5.
    // cap must not be zero.
    write_idx = t % cap;
    seq_len = std::min(t + 1, cap);
    rope_offset = t;
  }

  // Calls the internal variant, where a test can choose not to wait or can hand in its own
  // encoder.
  int layer_fused(bool wait = true, NativeComputeEncoder* encoder = nullptr) const {
    return mlx_kelvo_decoder_session_layer_fused_impl(
        session, attn_norm, ffn_norm, mult, input_slot, output_slot, eps, normed_offset, qw, qs, qb,
        q_rows, q_offset, kw, ks, kb, k_rows, k_offset, vw, vs, vb, v_rows, v_offset, group_qkv, ow,
        os, ob, group_out, attn_proj_offset, gw, gs, gb, uw, us, ub, dw, ds, db, group_gate,
        group_up, group_down, gate_offset, up_offset, act_offset, down_offset, layer, seq_len,
        write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale,
        stream, wait, encoder);
  }
  // Same arguments through the exported entry, which takes neither wait nor encoder.
  int layer_fused_exported() const {
    return mlx_kelvo_decoder_session_layer_fused(
        session, attn_norm, ffn_norm, mult, input_slot, output_slot, eps, normed_offset, qw, qs, qb,
        q_rows, q_offset, kw, ks, kb, k_rows, k_offset, vw, vs, vb, v_rows, v_offset, group_qkv, ow,
        os, ob, group_out, attn_proj_offset, gw, gs, gb, uw, us, ub, dw, ds, db, group_gate,
        group_up, group_down, gate_offset, up_offset, act_offset, down_offset, layer, seq_len,
        write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale,
        stream);
  }
  // The native order differs from the fused layer's: eps and the rope and scale values come right
  // after q_rows. Many neighbours share a type, so a swap would compile.
  int attention() const {
    return mlx_kelvo_decoder_session_attention_layer_fused(
        session, attn_norm, input_slot, normed_offset, qw, qs, qb, q_rows, eps, rope_base,
        rope_scale, attn_scale, q_offset, kw, ks, kb, k_rows, k_offset, vw, vs, vb, v_rows,
        v_offset, group_qkv, ow, os, ob, group_out, attn_proj_offset, layer, seq_len, write_idx,
        n_heads, n_kv_heads, head_dim, rope_offset, output_slot, stream);
  }
  // Takes no output slot, seq_len or attn_scale; these go to attention_tail.
  int attention_prep() const {
    return mlx_kelvo_decoder_session_rms_qkv_rope_write_kv(
        session, attn_norm, input_slot, normed_offset, qw, qs, qb, q_rows, eps, rope_base,
        rope_scale, q_offset, kw, ks, kb, k_rows, k_offset, vw, vs, vb, v_rows, v_offset, group_qkv,
        layer, write_idx, n_heads, n_kv_heads, head_dim, rope_offset, stream);
  }
  // Gets q_offset but no q, k or v weights, so attention_prep has to run first with the same
  // offsets and layer.
  int attention_tail(int32_t hidden_dim) const {
    return mlx_kelvo_decoder_session_attention_wo_residual(
        session, q_offset, layer, seq_len, ow, os, ob, attn_scale, q_rows, hidden_dim, group_out,
        attn_proj_offset, input_slot, output_slot, n_heads, n_kv_heads, head_dim, stream);
  }
  // The feed-forward step from ffn_x; the residual comes from input_slot.
  int ffn() const {
    return mlx_kelvo_decoder_session_ffn_gate_up_down_residual(
        session, ffn_x, gw, gs, gb, uw, us, ub, dw, ds, db, group_gate, group_up, group_down,
        gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot, stream);
  }
  // Takes the norm weight and multiplier in place of ffn_x, so its input comes from input_slot.
  int ffn_rms_ada() const {
    return mlx_kelvo_decoder_session_ffn_rms_ada_gate_up_down_residual(
        session, ffn_norm, mult, input_slot, normed_offset, gw, gs, gb, eps, uw, us, ub, dw, ds, db,
        group_gate, group_up, group_down, gate_offset, up_offset, act_offset, down_offset,
        output_slot, stream);
  }
};

// Compares the common length only and gives 0 when either is empty: {1, 2} against {1, 5, 9} gives
// 3.
inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // An empty old value still counts as set, so it is restored as empty rather than removed.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelvo_mlx_sys::testing

// One whole decoder layer for one token in one encoder: the attention half, then the
// feed-forward half with the FFN norm times the layer's multiplier. Switches read on every call
// replace groups of kernels by fused ones; all choices compute the same layer up to the rounding
// of stored intermediates to the session's type.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../kernels/native_common.h"
#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_token.h"
#include "kelvo_mlx_sys/q4_affine.h"
#include "session_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

namespace {

// What this call runs; decided from the session's type, the shapes and the switches.
struct LayerPlan {
  // True when the session is float16, the five group sizes are 64 and q4_group64_kernels_apply
  // accepts the widths. It selects the specialised matvec by itself, without a switch, and is the
  // precondition for the three fused 4-bit kernels below.
  bool group64 = false;
  bool fused_qkv = false;
  bool fused_gate_up = false;
  bool fused_residual = false;
  bool fused_ffn_rms_ada = false;
  bool fused_rope_kv = false;
  // Refines fused_rope_kv: plan_layer sets it on float16 sessions together with that flag, never
  // alone.
  bool rope_table = false;
};

// groups holds qkv, output, gate, up and down in that order, and the callers build the array the
// same way. The switches are read anew on each call, so kernel lookup and encoding must share one
// plan and not call this twice.
LayerPlan plan_layer(const NativeSessionRecord& s, int32_t A, const int32_t groups[5]) {
  LayerPlan p;
  p.group64 = s.f16();
  // One group size other than 64 is enough to clear the flag: 64, 64, 64, 64, 32 gives false, and
  // the three switches below aren't even read.
  for (int i = 0; i < 5; ++i) p.group64 = p.group64 && groups[i] == 64;
  p.group64 = p.group64 && q4_group64_kernels_apply(64, {s.H(), s.F(), A});
  if (p.group64) {
    p.fused_residual = env_flag(kSwitchFusedQ4Residual, false);
    p.fused_gate_up = env_flag(kSwitchFusedQ4GateUp, false);
    p.fused_qkv = env_flag(kSwitchFusedQ4Qkv, false);
  }
  p.fused_ffn_rms_ada = env_flag(kSwitchFusedFfnRmsAda, false);
  p.fused_rope_kv = env_flag(kSwitchFusedRopeKv, false);
  // The table switch defaults to on, so turning on the fused rope switch alone gives the table
  // form on float16 and the direct form on float32.
  p.rope_table = s.f16() && p.fused_rope_kv && env_flag(kSwitchRopeTable, true);
  return p;
}

// Which pointers are set depends on the plan; the rest stay null. encode_layer picks its branches
// by the same flags and uses the pointers untested, so both must be given the same LayerPlan.
struct LayerKernels {
  const NativeKernel<RmsNormArgs>* norm = nullptr;
  const NativeKernel<RmsNormMulArgs>* norm_mul = nullptr;
  const NativeKernel<MulScratchArgs>* mul = nullptr;
  const NativeKernel<Q4MatvecArgs>* matvec = nullptr;
  const NativeKernel<Q4QkvArgs>* qkv = nullptr;
  const NativeKernel<Q4ResidualArgs>* matvec_residual = nullptr;
  const NativeKernel<Q4GateUpArgs>* gate_up = nullptr;
  const NativeKernel<RopeScratchArgs>* rope = nullptr;
  const NativeKernel<WriteKvArgs>* write_kv = nullptr;
  const NativeKernel<RopeFusedArgs>* rope_kv = nullptr;
  const NativeKernel<RopeFusedTableArgs>* rope_kv_table = nullptr;
  const NativeKernel<RopeTableArgs>* rope_table = nullptr;
  const NativeKernel<AttentionScratchArgs>* attention = nullptr;
  const NativeKernel<SiluMulArgs>* silu_mul = nullptr;
  const NativeKernel<ResidualArgs>* residual = nullptr;
};

// Looks up what `plan` uses; false with the failure's text in `error`.
bool find_layer_kernels(const NativeSessionRecord& s, const LayerPlan& p, LayerKernels* k,
                        std::string* error) {
  // Stores the lookup's result in its slot and tells whether it was found, so that lookups can be
  // chained with || and the chain stops at the first failure.
  const auto need = [&](auto*& slot, auto* found) {
    slot = found;
    return found != nullptr;
  };
  if (!need(k->norm, kernel<RmsNormArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm"), error))) {
    return false;
  }
  // norm is needed anyway for the attention norm. Here one combined kernel stands in for the
  // second norm and the multiply, so norm_mul and mul are alternatives.
  if (p.fused_ffn_rms_ada) {
    if (!need(k->norm_mul,
              kernel<RmsNormMulArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm_mul"), error))) {
      return false;
    }
  } else if (!need(k->mul, kernel<MulScratchArgs>(
                               kLibMulScratch, typed(s, "mlx_kelvo_mul_scratch_array"), error))) {
    return false;
  }
  // This one pointer runs the products that aren't fused, whichever of q, k, v, output, gate, up
  // and down they are. The 64-group form can serve them all because group64 covered the five group
  // sizes.
  const std::string matvec = p.group64 ? "mlx_kelvo_q4_affine_matvec64_f16_kernel"
                                       : typed(s, "mlx_kelvo_q4_affine_matvec");
  if (!need(k->matvec, kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, matvec, error))) return false;
  if (p.fused_qkv &&
      !need(k->qkv,
            kernel<Q4QkvArgs>(kLibQ4AffineMatvec, "mlx_kelvo_q4_qkv_affine64_f16_kernel", error))) {
    return false;
  }
  if (p.fused_residual &&
      !need(k->matvec_residual,
            kernel<Q4ResidualArgs>(kLibQ4AffineMatvec,
                                   "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel", error))) {
    return false;
  }
  if (p.fused_gate_up &&
      !need(k->gate_up, kernel<Q4GateUpArgs>(kLibQ4AffineMatvec,
                                             "mlx_kelvo_q4_gate_up_silu64_f16_kernel", error))) {
    return false;
  }
  // Exactly one of three sets is looked up: the table writer with its reader, the direct fused
  // kernel, or the separate rotation and KV write.
  if (p.fused_rope_kv) {
    if (p.rope_table) {
      if (!need(k->rope_table, kernel<RopeTableArgs>(kLibRopeQkWriteKvFused,
                                                     "mlx_kelvo_rope_table_f32_kernel", error)) ||
          !need(k->rope_kv_table,
                kernel<RopeFusedTableArgs>(kLibRopeQkWriteKvFused,
                                           "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel",
                                           error))) {
        return false;
      }
    } else if (!need(k->rope_kv,
                     kernel<RopeFusedArgs>(kLibRopeQkWriteKvFused,
                                           typed(s, "mlx_kelvo_rope_qk_write_kv_fused"), error))) {
      return false;
    }
  } else if (!need(k->rope, kernel<RopeScratchArgs>(kLibRopeScratch,
                                                    typed(s, "mlx_kelvo_rope_scratch"), error)) ||
             !need(k->write_kv,
                   kernel<WriteKvArgs>(kLibWriteKv, typed(s, "mlx_kelvo_write_kv"), error))) {
    return false;
  }
  if (!need(k->attention,
            kernel<AttentionScratchArgs>(kLibAttentionScratch, attention_kernel_name(s), error))) {
    return false;
  }
  // The fused gate and up kernel writes the SiLU product itself, so the separate one is needed
  // only without it.
  if (!p.fused_gate_up &&
      !need(k->silu_mul, kernel<SiluMulArgs>(kLibSiluMul, typed(s, "mlx_kelvo_silu_mul"), error))) {
    return false;
  }
  return need(k->residual,
              kernel<ResidualArgs>(kLibResidual, typed(s, "mlx_kelvo_residual"), error));
}

// Kernel names of `plan` in encoding order (the table's first layer in its own buffer).
std::vector<std::string> plan_kernel_names(const NativeSessionRecord& s, const LayerPlan& p) {
  // The list has to mirror encode_layer step by step; a change there needs the same change here.
  // The plain plan yields 18 names: norm, three products, two rotations, two writes, attention,
  // product and residual, norm and multiply, two products and the SiLU multiply, product and
  // residual. With every fusion and the rope table it is 9.
  const std::string matvec = p.group64 ? "mlx_kelvo_q4_affine_matvec64_f16_kernel"
                                       : typed(s, "mlx_kelvo_q4_affine_matvec");
  const std::string norm = typed(s, "mlx_kelvo_rms_norm");
  const std::string residual = typed(s, "mlx_kelvo_residual");
  const std::string fused_residual = "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel";
  std::vector<std::string> names{norm};
  if (p.fused_qkv) {
    names.push_back("mlx_kelvo_q4_qkv_affine64_f16_kernel");
  } else {
    names.insert(names.end(), {matvec, matvec, matvec});
  }
  if (p.rope_table) {
    names.insert(names.end(), {"mlx_kelvo_rope_table_f32_kernel",
                               "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel"});
  } else if (p.fused_rope_kv) {
    names.push_back(typed(s, "mlx_kelvo_rope_qk_write_kv_fused"));
  } else {
    const std::string rope = typed(s, "mlx_kelvo_rope_scratch");
    const std::string write = typed(s, "mlx_kelvo_write_kv");
    names.insert(names.end(), {rope, rope, write, write});
  }
  names.push_back(attention_kernel_name(s));
  if (p.fused_residual) {
    names.push_back(fused_residual);
  } else {
    names.insert(names.end(), {matvec, residual});
  }
  if (p.fused_ffn_rms_ada) {
    names.push_back(typed(s, "mlx_kelvo_rms_norm_mul"));
  } else {
    names.insert(names.end(), {norm, typed(s, "mlx_kelvo_mul_scratch_array")});
  }
  if (p.fused_gate_up) {
    names.push_back("mlx_kelvo_q4_gate_up_silu64_f16_kernel");
  } else {
    names.insert(names.end(), {matvec, matvec, typed(s, "mlx_kelvo_silu_mul")});
  }
  if (p.fused_residual) {
    names.push_back(fused_residual);
  } else {
    names.insert(names.end(), {matvec, residual});
  }
  return names;
}

// Filled by position in the layer step after its checks, so the order here and in that initialiser
// must stay the same. The offsets locate scratch ranges, except rope_offset, which is the position
// handed to the rotary embedding.
struct LayerArgs {
  NativeArray attn_norm, ffn_norm, multiplier;
  int32_t input_slot, output_slot, normed_offset;
  Q4Handles q, k, v, o, gate, up, down;
  int32_t group_qkv, group_out, group_gate, group_up, group_down;
  int32_t q_offset, k_offset, v_offset, attn_proj_offset, gate_offset, up_offset, act_offset,
      down_offset;
  int32_t layer, seq_len, write_idx, rope_offset;
  float eps, rope_base, rope_scale, attn_scale;
};

// Encodes one layer without committing. The state goes from the input slot through normed to q, k
// and v, through attention back into q, then with the residual into the output slot; the
// feed-forward half reads that slot and updates it in place. own_buffer says that no earlier layer
// shares this encoder.
void encode_layer(NativeSessionRecord& s, NativeComputeEncoder& enc, const LayerPlan& p,
                  const LayerKernels& k, const LayerArgs& a, bool own_buffer) {
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  const int32_t F = s.F();
  // Query and key/value widths differ when there are fewer key/value heads: 8 heads, 2 key/value
  // heads and head_dim 64 give A = 512 and K = 128.
  const int32_t A = c.n_heads * c.head_dim;
  const int32_t K = c.n_kv_heads * c.head_dim;
  void* in_slot = s.hidden_slot(a.input_slot);
  void* out_slot = s.hidden_slot(a.output_slot);
  // Used twice: the q, k and v products have consumed the attention norm before the FFN norm
  // overwrites it.
  void* normed = s.scratch_at(a.normed_offset);
  void* q = s.scratch_at(a.q_offset);
  void* kk = s.scratch_at(a.k_offset);
  void* v = s.scratch_at(a.v_offset);
  void* proj = s.scratch_at(a.attn_proj_offset);
  void* gate = s.scratch_at(a.gate_offset);
  void* up = s.scratch_at(a.up_offset);
  void* act = s.scratch_at(a.act_offset);
  void* down = s.scratch_at(a.down_offset);
  retain(enc, {a.attn_norm, a.ffn_norm, a.multiplier});
  // The kernel arguments built below hold bare data pointers, so the encoder is handed the arrays
  // themselves first.
  for (const Q4Handles* m : {&a.q, &a.k, &a.v, &a.o, &a.gate, &a.up, &a.down}) retain(enc, *m);

  // 1. Attention norm.
  encode(enc, k.norm, RmsNormArgs{in_slot, a.attn_norm->data<void>(), normed, H, a.eps}, "attention_norm");
  // 2. q, k, v.
  if (p.fused_qkv) {
    // This kernel takes the scratch base and three offsets instead of three pointers, hence
    // scratch_at(0). K is passed twice, for the k and the v width.
    encode(enc, k.qkv,
           Q4QkvArgs{normed, packed(a.q.w), a.q.scales->data<void>(), a.q.biases->data<void>(),
                     packed(a.k.w), a.k.scales->data<void>(), a.k.biases->data<void>(),
                     packed(a.v.w), a.v.scales->data<void>(), a.v.biases->data<void>(),
                     s.scratch_at(0), H, A, K, K, a.q_offset, a.k_offset, a.v_offset, a.group_qkv}, "qkv");
  } else {
    // One pool job for the three (the same bits as one after another).
    const std::array<Q4MatvecArgs, 3> parts = {matvec_args(normed, a.q, q, H, A, a.group_qkv),
                                               matvec_args(normed, a.k, kk, H, K, a.group_qkv),
                                               matvec_args(normed, a.v, v, H, K, a.group_qkv)};
    // The closure captures the kernel pointer and the arguments by value, so it doesn't depend on
    // this call's locals when it runs.
    enc.dispatch([matvec = k.matvec, parts] {
      static constexpr const char* kStages[3] = {"q", "k", "v"};
      const bool timed = stage_timing();
      uint64_t task_ns[3] = {};
      const auto start = std::chrono::steady_clock::now();
      // A false result means the joint run didn't do the job; the three products then run one
      // after another below, with run_staged naming the stage. Without timing, a null pointer is
      // passed for the task times.
      if (run_q4_matvec_parts(matvec, parts.data(), 3, timed ? task_ns : nullptr)) {
        if (timed) add_split_stage_times(start, kStages, task_ns, 3);
        return;
      }
      for (int i = 0; i < 3; ++i) run_staged(matvec, parts[i], kStages[i]);
    });
  }
  // 3. Rotary embedding and the KV write.
  if (p.fused_rope_kv) {
    if (p.rope_table) {
      // Later layers inside a caller's encoder reuse the table layer 0 wrote for this token.
      if (a.layer == 0 || own_buffer) {
        // The table depends on the position, base, scale and head_dim but not on the layer, so one
        // per token is enough within a shared encoder. It must be encoded before the kernel that
        // reads rope_cos and rope_sin. With head_dim 64 the count passed is 32.
        encode(enc, k.rope_table,
               RopeTableArgs{static_cast<float*>(s.rope_cos.data()),
                             static_cast<float*>(s.rope_sin.data()), c.head_dim / 2, a.rope_offset,
                             a.rope_base, a.rope_scale}, "rope_kv");
      }
      encode(enc, k.rope_kv_table,
             RopeFusedTableArgs{q, kk, v, s.k_block(a.layer), s.v_block(a.layer), c.n_heads,
                                c.n_kv_heads, c.head_dim, s.cap(), a.write_idx,
                                static_cast<const float*>(s.rope_cos.data()),
                                static_cast<const float*>(s.rope_sin.data())}, "rope_kv");
    } else {
      encode(enc, k.rope_kv,
             RopeFusedArgs{q, kk, v, s.k_block(a.layer), s.v_block(a.layer), c.n_heads,
                           c.n_kv_heads, c.head_dim, s.cap(), a.write_idx, a.rope_offset,
                           a.rope_base, a.rope_scale}, "rope_kv");
    }
  } else {
    // Queries and keys are rotated in place; v goes to the cache unrotated.
    encode(enc, k.rope,
           RopeScratchArgs{q, q, c.n_heads, c.head_dim, a.rope_offset, a.rope_base, a.rope_scale}, "rope_kv");
    encode(enc, k.rope,
           RopeScratchArgs{kk, kk, c.n_kv_heads, c.head_dim, a.rope_offset, a.rope_base,
                           a.rope_scale}, "rope_kv");
    // The writes precede the attention because it reads these blocks and its window ends with this
    // token, whose own key and value must already be at write_idx.
    encode(enc, k.write_kv,
           WriteKvArgs{kk, s.k_block(a.layer), c.n_kv_heads, c.head_dim, s.cap(), a.write_idx}, "rope_kv");
    encode(enc, k.write_kv,
           WriteKvArgs{v, s.v_block(a.layer), c.n_kv_heads, c.head_dim, s.cap(), a.write_idx}, "rope_kv");
  }
  // 4. Attention; the output replaces q.
  encode(enc, k.attention,
         AttentionScratchArgs{q, s.k_block(a.layer), s.v_block(a.layer), q, c.n_heads, c.n_kv_heads,
                              c.head_dim, s.cap(), a.seq_len, a.attn_scale,
                              ring_start(a.write_idx, a.seq_len, s.cap())}, "attention");
  // 5. Output projection and residual.
  if (p.fused_residual) {
    encode(enc, k.matvec_residual,
           Q4ResidualArgs{q, packed(a.o.w), a.o.scales->data<void>(), a.o.biases->data<void>(),
                          in_slot, out_slot, A, H, a.group_out}, "o");
  } else {
    encode(enc, k.matvec, matvec_args(q, a.o, proj, A, H, a.group_out), "o");
    encode(enc, k.residual, ResidualArgs{in_slot, proj, out_slot, H}, "residual");
  }
  // 6. FFN norm times the multiplier.
  if (p.fused_ffn_rms_ada) {
    // From here on the input is out_slot, the state after the attention residual, and no longer
    // in_slot.
    encode(enc, k.norm_mul,
           RmsNormMulArgs{out_slot, a.ffn_norm->data<void>(), a.multiplier->data<void>(), normed, H,
                          a.eps}, "ffn_norm");
  } else {
    encode(enc, k.norm, RmsNormArgs{out_slot, a.ffn_norm->data<void>(), normed, H, a.eps}, "ffn_norm");
    encode(enc, k.mul, MulScratchArgs{normed, a.multiplier->data<void>(), normed, H}, "ffn_norm");
  }
  // 7. Gate, up and SiLU product.
  if (p.fused_gate_up) {
    // One group size is passed for both matrices. That holds because fused_gate_up needs group64,
    // under which group_gate and group_up are both 64. The result goes straight to act, leaving
    // the gate and up scratch unused.
    encode(enc, k.gate_up,
           Q4GateUpArgs{normed, packed(a.gate.w), a.gate.scales->data<void>(),
                        a.gate.biases->data<void>(), packed(a.up.w), a.up.scales->data<void>(),
                        a.up.biases->data<void>(), act, H, F, a.group_gate}, "gate_up");
  } else {
    // One pool job for the three (the same bits as one after another).
    const Q4MatvecArgs gate_args = matvec_args(normed, a.gate, gate, H, F, a.group_gate);
    const Q4MatvecArgs up_args = matvec_args(normed, a.up, up, H, F, a.group_up);
    const SiluMulArgs silu_args{gate, up, act, F};
    enc.dispatch([matvec = k.matvec, silu = k.silu_mul, gate_args, up_args, silu_args] {
      static constexpr const char* kStages[3] = {"gate", "up", "silu_mul"};
      const bool timed = stage_timing();
      uint64_t task_ns[3] = {};
      const auto start = std::chrono::steady_clock::now();
      // When the joint run returns false, gate and up must both be done before the SiLU product,
      // which reads their rows.
      if (run_q4_gate_up_silu(matvec, gate_args, up_args, silu_args, timed ? task_ns : nullptr)) {
        if (timed) add_split_stage_times(start, kStages, task_ns, 3);
        return;
      }
      run_staged(matvec, gate_args, kStages[0]);
      run_staged(matvec, up_args, kStages[1]);
      run_staged(silu, silu_args, kStages[2]);
    });
  }
  // 8. Down projection and residual, in place on the output slot.
  if (p.fused_residual) {
    // out_slot is both the residual input and the destination, so the state of the attention half
    // is replaced by that of the finished layer.
    encode(enc, k.matvec_residual,
           Q4ResidualArgs{act, packed(a.down.w), a.down.scales->data<void>(),
                          a.down.biases->data<void>(), out_slot, out_slot, F, H, a.group_down}, "down");
  } else {
    encode(enc, k.matvec, matvec_args(act, a.down, down, F, H, a.group_down), "down");
    encode(enc, k.residual, ResidualArgs{out_slot, down, out_slot, H}, "residual");
  }
}

// ---- prefill of several positions ----

// Only the plain plan has a batched form: fused kernels round their intermediates differently.
bool plain_plan(const LayerPlan& p) {
  // group64 isn't tested since it merely picks another matvec, and the prefill computes its
  // products in product_rows. rope_table needs no test because it isn't set without fused_rope_kv.
  return !p.fused_qkv && !p.fused_gate_up && !p.fused_residual && !p.fused_ffn_rms_ada &&
         !p.fused_rope_kv;
}

// The 4-bit core the one-row products run on (q4_native.cpp picks it the same way).
const Q4AffineKernel& prefill_core_kernel(int32_t group_size) {
  return q4_affine_product_kernel(group_size);
}

// Rows of T-typed activations, one after another.
class RowBuffer {
 public:
  RowBuffer(size_t e, int32_t rows, int32_t width)
      : e_(e), width_(width), bytes_(e * static_cast<size_t>(rows) * width) {}
  // A byte address, computed in size_t: with 2-byte elements and width 4096, row 3 starts at 2 * 3
  // * 4096 = 24576. The index isn't tested, so callers must stay below the row count given to the
  // constructor.
  void* row(int32_t i) { return bytes_.data() + e_ * static_cast<size_t>(i) * width_; }

 private:
  size_t e_;
  int32_t width_;
  std::vector<unsigned char> bytes_;
};

// out row i = the 4-bit product of x row i, stored in the session's type: bit for bit the
// session's one-row product, whose core gives the same bits for any number of rows at once.
template <native_internal::Act A>
void product_rows(const Q4Handles& m, int32_t group, RowBuffer& x, int32_t in_dim, RowBuffer& out,
                  int32_t out_dim, int32_t n, std::vector<float>& xf, std::vector<float>& acc) {
  // Widens the rows to float32, multiplies them in a single call and stores the results in the
  // session's type. xf and acc come from the caller so that their memory is reused from product to
  // product; what they held before is overwritten.
  xf.resize(static_cast<size_t>(n) * in_dim);
  acc.resize(static_cast<size_t>(n) * out_dim);
  for (int32_t i = 0; i < n; ++i) {
    float* dst = xf.data() + static_cast<size_t>(i) * in_dim;
    // row_as_float may return a pointer other than dst, without having filled dst. The product
    // reads the n rows from one block at a stride of in_dim, so in that case the row is copied
    // there.
    const float* src = native_internal::row_as_float<A>(x.row(i), 0, in_dim, dst);
    if (src != dst) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(in_dim));
  }
  Q4AffineWeights w;
  w.w = packed(m.w);
  w.scales = m.scales->data<void>();
  w.biases = m.biases->data<void>();
  // The scale type follows the activation type because the layer checks hold both to the session's
  // type.
  w.scale_type = A == native_internal::Act::F32 ? ScaleType::F32 : ScaleType::F16;
  w.out_dim = out_dim;
  w.in_dim = in_dim;
  w.group_size = group;
  const kelvo::Status st = q4_affine_matmul(w, xf.data(), in_dim, n, acc.data(), out_dim, 0,
                                            &prefill_core_kernel(group));
  if (!st.ok()) throw std::runtime_error(st.error().to_string());
  for (int32_t i = 0; i < n; ++i) {
    native_internal::store_row<A>(out.row(i), 0, acc.data() + static_cast<size_t>(i) * out_dim,
                                  out_dim);
  }
}

// r points into the caller's layer array, which must stay alive until the pass is done; run_rows
// waits for its buffer before returning.
struct PrefillLayer {
  const mlx_kelvo_decoder_fused_layer_* r;
  LayerKernels k;
};

// Verification of a block: every row's greedy id and logit after the final norm and the head.
struct RowsVerify {
  int32_t* next;
  float* logits;
};

// Every layer over rows [0, n) at positions first .. first + n - 1, each row's stages run by
// the kernels the one-row layer runs, the products over all rows at once. A row writes its KV
// entries just before its attention reads the window, so a row wrapping the ring never shows a
// later row's entries to an earlier one. Without `verify` the last layer stops once its KV
// rows are written: nothing reads its output.
template <native_internal::Act A>
void run_prefill(NativeSessionRecord& s, const std::vector<PrefillLayer>& layers,
                 const NativeGenerateArgs& a, const NativeKernel<Q4EmbeddingArgs>* embed,
                 const std::vector<int32_t>& tokens, int32_t first, const RowsVerify* verify) {
  // Works layer by layer over the whole block: norms row by row, products over the rows together,
  // then rotation, KV write and attention row by row. x carries the hidden state and both
  // residuals update it in place. The arguments must have passed the checks in run_rows, as
  // nothing is tested here.
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t n = static_cast<int32_t>(tokens.size());
  const int32_t H = s.H();
  const int32_t F = s.F();
  const int32_t A_ = c.n_heads * c.head_dim;
  const int32_t K = c.n_kv_heads * c.head_dim;
  const int32_t cap = s.cap();
  // q is A_ wide and takes the attention result as well. proj serves the output projection first
  // and the down projection later, once the first residual has used it.
  RowBuffer x(s.e, n, H), normed(s.e, n, H), q(s.e, n, A_), kk(s.e, n, K), v(s.e, n, K);
  RowBuffer proj(s.e, n, H), gate(s.e, n, F), up(s.e, n, F), act(s.e, n, F);
  std::vector<float> xf, acc;
  // Row i is the token at position first + i, and the embedding kernel is given that position
  // along with the audio array, whose rows go with positions.
  for (int32_t i = 0; i < n; ++i) {
    embed->run(Q4EmbeddingArgs{packed(a.embedding_weight), a.embedding_scales->data<void>(),
                               a.embedding_biases->data<void>(), a.audio->data<void>(), x.row(i),
                               tokens[i], H, a.embedding_group_size, a.audio_tokens, a.audio_dim,
                               first + i},
               0);
  }
  for (size_t l = 0; l < layers.size(); ++l) {
    const mlx_kelvo_decoder_fused_layer_& r = *layers[l].r;
    const LayerKernels& k = layers[l].k;
    const int32_t layer = static_cast<int32_t>(l);
    // Holds for the final layer of a prefill. With verify the logits need that layer's output, so
    // no layer is cut short.
    const bool last = l + 1 == layers.size() && verify == nullptr;
    for (int32_t i = 0; i < n; ++i) {
      run_staged(k.norm,
                 RmsNormArgs{x.row(i), r.attention_norm->data<void>(), normed.row(i), H, a.eps},
                 "attention_norm");
    }
    product_rows<A>({r.q_weight, r.q_scales, r.q_biases}, r.qkv_group_size, normed, H, q, A_, n,
                    xf, acc);
    product_rows<A>({r.k_weight, r.k_scales, r.k_biases}, r.qkv_group_size, normed, H, kk, K, n,
                    xf, acc);
    product_rows<A>({r.v_weight, r.v_scales, r.v_biases}, r.qkv_group_size, normed, H, v, K, n,
                    xf, acc);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t p = first + i;
      // With cap = 4, first = 3 and two rows, row 0 has slot 3 and window 4, row 1 slot 0 and
      // window 4. Row 1 overwrites position 0, which row 0 still attends to, so the loop must
      // finish one row before starting the next.
      const int32_t slot = p % cap;
      const int32_t window = std::min(p + 1, cap);
      run_staged(k.rope,
                 RopeScratchArgs{q.row(i), q.row(i), c.n_heads, c.head_dim, p, a.rope_base,
                                 a.rope_scale},
                 "rope_kv");
      run_staged(k.rope,
                 RopeScratchArgs{kk.row(i), kk.row(i), c.n_kv_heads, c.head_dim, p, a.rope_base,
                                 a.rope_scale},
                 "rope_kv");
      run_staged(k.write_kv,
                 WriteKvArgs{kk.row(i), s.k_block(layer), c.n_kv_heads, c.head_dim, cap, slot},
                 "rope_kv");
      run_staged(k.write_kv,
                 WriteKvArgs{v.row(i), s.v_block(layer), c.n_kv_heads, c.head_dim, cap, slot},
                 "rope_kv");
      // A continue and not a break: the remaining rows still have to write their keys and values.
      if (last) continue;
      // The result goes back into q's row. ring_start is given the slot just written and the
      // window length, to find where in the ring the window begins.
      run_staged(k.attention,
                 AttentionScratchArgs{q.row(i), s.k_block(layer), s.v_block(layer), q.row(i),
                                      c.n_heads, c.n_kv_heads, c.head_dim, cap, window,
                                      a.attention_scale, ring_start(slot, window, cap)},
                 "attention");
    }
    // Leaves x without this layer's result, which is why the function returns right after the loop
    // when verify is null.
    if (last) break;
    product_rows<A>({r.o_weight, r.o_scales, r.o_biases}, r.o_group_size, q, A_, proj, H, n, xf,
                    acc);
    for (int32_t i = 0; i < n; ++i) {
      // Within a row the FFN norm has to follow the residual, since it reads x with the attention
      // result added. normed is free again, as q, k and v were computed from it earlier.
      run_staged(k.residual, ResidualArgs{x.row(i), proj.row(i), x.row(i), H}, "residual");
      run_staged(k.norm, RmsNormArgs{x.row(i), r.ffn_norm->data<void>(), normed.row(i), H, a.eps},
                 "ffn_norm");
      run_staged(k.mul,
                 MulScratchArgs{normed.row(i), r.ffn_multiplier->data<void>(), normed.row(i), H},
                 "ffn_norm");
    }
    product_rows<A>({r.gate_weight, r.gate_scales, r.gate_biases}, r.gate_group_size, normed, H,
                    gate, F, n, xf, acc);
    product_rows<A>({r.up_weight, r.up_scales, r.up_biases}, r.up_group_size, normed, H, up, F, n,
                    xf, acc);
    for (int32_t i = 0; i < n; ++i) {
      run_staged(k.silu_mul, SiluMulArgs{gate.row(i), up.row(i), act.row(i), F}, "silu_mul");
    }
    // Overwrites proj, whose attention values were added to x in an earlier loop.
    product_rows<A>({r.down_weight, r.down_scales, r.down_biases}, r.down_group_size, act, F, proj,
                    H, n, xf, acc);
    for (int32_t i = 0; i < n; ++i) {
      run_staged(k.residual, ResidualArgs{x.row(i), proj.row(i), x.row(i), H}, "residual");
    }
  }
  if (verify == nullptr) return;
  // The head as the one-row step runs it: the final norm in the session's type, float32 logits
  // of the same 4-bit core, the host argmax.
  const LayerKernels& k = layers.back().k;
  // The norm kernel is taken from the last layer's entry; run_rows finds the entries with the same
  // plan and session, so another layer's would do as well.
  for (int32_t i = 0; i < n; ++i) {
    run_staged(k.norm, RmsNormArgs{x.row(i), a.final_norm->data<void>(), normed.row(i), H, a.eps},
               "final_norm");
  }
  // Gathers the rows as product_rows does, but the products stay float32 and aren't narrowed to
  // the session's type before the argmax.
  xf.resize(static_cast<size_t>(n) * H);
  for (int32_t i = 0; i < n; ++i) {
    float* dst = xf.data() + static_cast<size_t>(i) * H;
    const float* src = native_internal::row_as_float<A>(normed.row(i), 0, H, dst);
    if (src != dst) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(H));
  }
  Q4AffineWeights w;
  w.w = packed(a.head_weight);
  w.scales = a.head_scales->data<void>();
  w.biases = a.head_biases->data<void>();
  w.scale_type = A == native_internal::Act::F32 ? ScaleType::F32 : ScaleType::F16;
  w.out_dim = a.out_dim;
  w.in_dim = H;
  w.group_size = a.group_size;
  std::vector<float> logits(static_cast<size_t>(n) * a.out_dim);
  const kelvo::Status st = q4_affine_matmul(w, xf.data(), H, n, logits.data(), a.out_dim, 0,
                                            &prefill_core_kernel(a.group_size));
  if (!st.ok()) throw std::runtime_error(st.error().to_string());
  for (int32_t i = 0; i < n; ++i) {
    // Row i's id is the greedy successor of token i, which run_rows compares with the token
    // guessed at i + 1.
    native_session_cpu_argmax(logits.data() + static_cast<size_t>(i) * a.out_dim, a.out_dim,
                              &verify->next[i], &verify->logits[i]);
  }
}

// The checks of one layer record the one-row layer makes, but for the scratch offsets (the
// prefill keeps its rows in its own buffers).
std::optional<std::string> check_prefill_layer(const NativeSessionRecord& s,
                                               const mlx_kelvo_decoder_fused_layer_& r) {
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  const int32_t F = s.F();
  const int32_t A = c.n_heads * c.head_dim;
  const int32_t K = c.n_kv_heads * c.head_dim;
  // Group sizes divide the input width of their product: H for q, k, v, gate and up, A for the
  // output projection, F for down. head_dim must be even because the rotary embedding turns pairs
  // of values. product_group_ok tests the sizes before they are used as divisors.
  const bool dims_ok = product_group_ok(r.qkv_group_size) && product_group_ok(r.o_group_size) &&
                       product_group_ok(r.gate_group_size) && product_group_ok(r.up_group_size) &&
                       product_group_ok(r.down_group_size) && H % r.qkv_group_size == 0 &&
                       H % r.gate_group_size == 0 && H % r.up_group_size == 0 &&
                       A % r.o_group_size == 0 && F % r.down_group_size == 0 && r.q_rows == A &&
                       r.k_rows == K && r.v_rows == K && c.head_dim % 2 == 0;
  if (!dims_ok) return "invalid native decoder session prefill dimensions";
  if (any_null({r.attention_norm, r.ffn_norm, r.ffn_multiplier, r.q_weight, r.q_scales,
                r.q_biases, r.k_weight, r.k_scales, r.k_biases, r.v_weight, r.v_scales, r.v_biases,
                r.o_weight, r.o_scales, r.o_biases, r.gate_weight, r.gate_scales, r.gate_biases,
                r.up_weight, r.up_scales, r.up_biases, r.down_weight, r.down_scales,
                r.down_biases})) {
    return "expected a non-empty mlx_array";
  }
  const mx::Dtype type = session_dtype(s);
  if (!vector_ok(r.attention_norm, type, H) || !vector_ok(r.ffn_norm, type, H) ||
      !vector_ok(r.ffn_multiplier, type, H)) {
    return "native decoder session prefill vector mismatch";
  }
  const Q4Handles q{r.q_weight, r.q_scales, r.q_biases};
  const Q4Handles k{r.k_weight, r.k_scales, r.k_biases};
  const Q4Handles v{r.v_weight, r.v_scales, r.v_biases};
  const Q4Handles o{r.o_weight, r.o_scales, r.o_biases};
  const Q4Handles gate{r.gate_weight, r.gate_scales, r.gate_biases};
  const Q4Handles up{r.up_weight, r.up_scales, r.up_biases};
  const Q4Handles down{r.down_weight, r.down_scales, r.down_biases};
  // A tuple gives the matrix, its input width, its output rows and its group size; the output
  // projection runs from A back to H. The first mismatch ends the check.
  for (auto [m, in, rows, group] :
       {std::tuple{&q, H, A, r.qkv_group_size}, std::tuple{&k, H, K, r.qkv_group_size},
        std::tuple{&v, H, K, r.qkv_group_size}, std::tuple{&o, A, H, r.o_group_size},
        std::tuple{&gate, H, F, r.gate_group_size}, std::tuple{&up, H, F, r.up_group_size},
        std::tuple{&down, F, H, r.down_group_size}}) {
    if (auto message = check_q4_matrix("prefill", *m, in, rows, group, type)) return message;
  }
  return std::nullopt;
}

}  // namespace

// Runs the layer in a command buffer of its own and waits for it: wait is true and no encoder is
// passed.
int mlx_kelvo_decoder_session_layer_fused(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, NativeArray ffn_norm,
    NativeArray ffn_multiplier, int32_t input_slot, int32_t output_slot, float eps,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, int32_t q_offset, NativeArray k_weight, NativeArray k_scales,
    NativeArray k_biases, int32_t k_rows, int32_t k_offset, NativeArray v_weight,
    NativeArray v_scales, NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, int32_t group_out,
    int32_t attn_proj_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales, NativeArray up_biases,
    NativeArray down_weight, NativeArray down_scales, NativeArray down_biases, int32_t group_gate,
    int32_t group_up, int32_t group_down, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, NativeStream stream) {
  return mlx_kelvo_decoder_session_layer_fused_impl(
      session, attn_norm, ffn_norm, ffn_multiplier, input_slot, output_slot, eps, normed_offset,
      q_weight, q_scales, q_biases, q_rows, q_offset, k_weight, k_scales, k_biases, k_rows,
      k_offset, v_weight, v_scales, v_biases, v_rows, v_offset, group_qkv, o_weight, o_scales,
      o_biases, group_out, attn_proj_offset, gate_weight, gate_scales, gate_biases, up_weight,
      up_scales, up_biases, down_weight, down_scales, down_biases, group_gate, group_up, group_down,
      gate_offset, up_offset, act_offset, down_offset, layer, seq_len, write_idx, n_heads,
      n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale, stream, true, nullptr);
}

// With an encoder the layer is added to the caller's work and wait is ignored; committing and
// waiting are then the caller's job. Without one it opens its own buffer and waits if asked. The
// checks and kernel lookups come before the encoding, so a refused call has added nothing to a
// given encoder.
int mlx_kelvo_decoder_session_layer_fused_impl(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, NativeArray ffn_norm,
    NativeArray ffn_multiplier, int32_t input_slot, int32_t output_slot, float eps,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, int32_t q_offset, NativeArray k_weight, NativeArray k_scales,
    NativeArray k_biases, int32_t k_rows, int32_t k_offset, NativeArray v_weight,
    NativeArray v_scales, NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, int32_t group_out,
    int32_t attn_proj_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales, NativeArray up_biases,
    NativeArray down_weight, NativeArray down_scales, NativeArray down_biases, int32_t group_gate,
    int32_t group_up, int32_t group_down, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, NativeStream stream, bool wait,
    NativeComputeEncoder* encoder) {
  if (session.ctx == nullptr)
    return fail("native decoder session layer fused received null session");
  NativeSessionRecord& s = *session.ctx;
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  const int32_t F = s.F();
  // The shape arguments repeat the session's configuration and must match it. write_idx has to be
  // a ring slot and seq_len at most cap: with cap = 8, index 7 and length 8 pass, index 8 doesn't.
  // The group tests stand before the remainders that divide by them.
  const bool dims_ok =
      product_group_ok(group_down) && product_group_ok(group_up) && product_group_ok(group_gate) &&
      product_group_ok(group_out) && product_group_ok(group_qkv) && slot_ok(input_slot) &&
      slot_ok(output_slot) && normed_offset >= 0 && H >= 1 && F >= 1 && H % group_qkv == 0 &&
      H % group_gate == 0 && H % group_up == 0 && (c.n_heads * c.head_dim) % group_out == 0 &&
      F % group_down == 0 && q_offset >= 0 && k_offset >= 0 && v_offset >= 0 &&
      attn_proj_offset >= 0 && gate_offset >= 0 && up_offset >= 0 && act_offset >= 0 &&
      down_offset >= 0 && layer >= 0 && seq_len >= 1 && layer < c.n_layers && write_idx >= 0 &&
      write_idx < s.cap() && seq_len <= s.cap() && n_heads == c.n_heads &&
      n_kv_heads == c.n_kv_heads && head_dim == c.head_dim && head_dim % 2 == 0 && head_dim >= 1 &&
      q_rows == head_dim * n_heads && k_rows == head_dim * n_kv_heads && v_rows == k_rows &&
      rope_base > 0.0f;
  if (!dims_ok) return fail("invalid native decoder session layer fused dimensions");
  const std::initializer_list<NativeArray> arrays = {
      attn_norm, ffn_norm,  ffn_multiplier, q_weight,    q_scales,    q_biases,
      k_weight,  k_scales,  k_biases,       v_weight,    v_scales,    v_biases,
      o_weight,  o_scales,  o_biases,       gate_weight, gate_scales, gate_biases,
      up_weight, up_scales, up_biases,      down_weight, down_scales, down_biases};
  if (any_null(arrays)) return fail("expected a non-empty mlx_array");
  const int32_t A = q_rows;
  const int32_t K = k_rows;
  // The ranges differ in width: A for q, K for k and v, F for gate, up and act, H for normed, the
  // attention projection and down.
  if (!s.slot_fits(input_slot) || !s.slot_fits(output_slot) || !s.scratch_fits(normed_offset, H) ||
      !s.scratch_fits(q_offset, A) || !s.scratch_fits(k_offset, K) ||
      !s.scratch_fits(v_offset, K) || !s.scratch_fits(attn_proj_offset, H) ||
      !s.scratch_fits(gate_offset, F) || !s.scratch_fits(up_offset, F) ||
      !s.scratch_fits(act_offset, F) || !s.scratch_fits(down_offset, H)) {
    return fail("native decoder session layer fused range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (!vector_ok(attn_norm, type, H) || !vector_ok(ffn_norm, type, H) ||
      !vector_ok(ffn_multiplier, type, H)) {
    return fail("native decoder session layer fused vector mismatch");
  }
  const Q4Handles q{q_weight, q_scales, q_biases};
  const Q4Handles k{k_weight, k_scales, k_biases};
  const Q4Handles v{v_weight, v_scales, v_biases};
  const Q4Handles o{o_weight, o_scales, o_biases};
  const Q4Handles gate{gate_weight, gate_scales, gate_biases};
  const Q4Handles up{up_weight, up_scales, up_biases};
  const Q4Handles down{down_weight, down_scales, down_biases};
  for (auto [m, in, rows, group] :
       {std::tuple{&q, H, A, group_qkv}, std::tuple{&k, H, K, group_qkv},
        std::tuple{&v, H, K, group_qkv}, std::tuple{&o, A, H, group_out},
        std::tuple{&gate, H, F, group_gate}, std::tuple{&up, H, F, group_up},
        std::tuple{&down, F, H, group_down}}) {
    if (auto message = check_q4_matrix("layer fused", *m, in, rows, group, type)) {
      return fail(*message);
    }
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    const int32_t groups[5] = {group_qkv, group_out, group_gate, group_up, group_down};
    const LayerPlan plan = plan_layer(s, A, groups);
    // Skipped with a given encoder, so that caller has to see to it that the arrays are ready.
    if (encoder == nullptr) drain(stream, arrays);
    std::string error;
    LayerKernels kernels;
    if (!find_layer_kernels(s, plan, &kernels, &error)) return fail(error);
    const LayerArgs args{attn_norm,
                         ffn_norm,
                         ffn_multiplier,
                         input_slot,
                         output_slot,
                         normed_offset,
                         q,
                         k,
                         v,
                         o,
                         gate,
                         up,
                         down,
                         group_qkv,
                         group_out,
                         group_gate,
                         group_up,
                         group_down,
                         q_offset,
                         k_offset,
                         v_offset,
                         attn_proj_offset,
                         gate_offset,
                         up_offset,
                         act_offset,
                         down_offset,
                         layer,
                         seq_len,
                         write_idx,
                         rope_offset,
                         eps,
                         rope_base,
                         rope_scale,
                         attn_scale};
    // A return of 0 here means encoded, not run. own_buffer is false, so with the rope table,
    // layers above 0 rely on layer 0 having written it in the same encoder.
    if (encoder != nullptr) {
      encode_layer(s, *encoder, plan, kernels, args, false);
      return 0;
    }
    auto buffer = s.queue->command_buffer();
    encode_layer(s, buffer->encoder(), plan, kernels, args, true);
    return finish(s, buffer, wait);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::vector<std::string> native_session_layer_kernel_names(mlx_kelvo_decoder_session_ session,
                                                           int32_t group_qkv, int32_t group_out,
                                                           int32_t group_gate, int32_t group_up,
                                                           int32_t group_down) {
  // A null session gives an empty list instead of an error. The names follow the switches as they
  // stand now and may differ from what an earlier run used.
  if (session.ctx == nullptr) return {};
  const NativeSessionRecord& s = *session.ctx;
  const int32_t groups[5] = {group_qkv, group_out, group_gate, group_up, group_down};
  return plan_kernel_names(s, plan_layer(s, s.config.n_heads * s.config.head_dim, groups));
}

}  // namespace kelvo_mlx_sys

namespace kelvo_mlx_sys {

bool native_session_prefill_applies(mlx_kelvo_decoder_session_ session,
                                    const mlx_kelvo_decoder_fused_layer_* layers,
                                    int32_t layer_count) {
  if (session.ctx == nullptr || layers == nullptr) return false;
  const NativeSessionRecord& s = *session.ctx;
  // One fused layer rules out the whole pass. With the fused q, k, v switch on, a float16 session
  // with groups of 32 still qualifies, as plan_layer ignores that switch without group64. A
  // layer_count of 0 gives true.
  for (int32_t l = 0; l < layer_count; ++l) {
    const mlx_kelvo_decoder_fused_layer_& r = layers[l];
    const int32_t groups[5] = {r.qkv_group_size, r.o_group_size, r.gate_group_size,
                               r.up_group_size, r.down_group_size};
    if (!plain_plan(plan_layer(s, s.config.n_heads * s.config.head_dim, groups))) return false;
  }
  return true;
}

namespace {

// The KV entries of ring slots, every layer, so rows a rejected block wrote can be put back.
class SavedSlots {
 public:
  // row_ is the byte length of one head's entry in one slot: head_dim 64 with 2-byte elements
  // gives 128. Nothing is allocated before save, and restore needs a save first.
  SavedSlots(const NativeSessionRecord& s, int32_t first, int32_t n)
      : s_(s), first_(first), n_(n), row_(static_cast<size_t>(s.config.head_dim) * s.e) {}

  void save() {
    // Keys and values for each layer, head and slot: 2 layers, 2 key/value heads, 3 slots and
    // 128-byte entries make 2 * 2 * 2 * 3 * 128 = 3072 bytes.
    bytes_.resize(static_cast<size_t>(s_.config.n_layers) * 2 * s_.config.n_kv_heads * n_ * row_);
    copy(true, 0);
  }
  // Slots of rows [from, n) get their saved entries back.
  void restore(int32_t from) { copy(false, from); }

 private:
  // One walk for both directions, so that an entry is found at the same place in bytes_ when it is
  // put back. With out set it copies from the cache to bytes_ and ignores from, otherwise it
  // copies back.
  void copy(bool out, int32_t from) {
    const mlx_kelvo_decoder_session_config& c = s_.config;
    const int32_t cap = s_.cap();
    size_t at = 0;
    for (int32_t layer = 0; layer < c.n_layers; ++layer) {
      for (void* block : {s_.k_block(layer), s_.v_block(layer)}) {
        for (int32_t h = 0; h < c.n_kv_heads; ++h) {
          for (int32_t i = 0; i < n_; ++i, at += row_) {
            // The skipped rows still advance at, since that step is in the loop header; without it
            // the later entries would be restored from the wrong place.
            if (!out && i < from) continue;
            // Wraps like the pass itself: first 6, three rows and cap 8 touch slots 6, 7 and 0. A
            // block holds at most cap rows, so no slot is saved twice.
            const int32_t slot = (first_ + i) % cap;
            // A block stores head after head, cap entries each. Head 1, slot 2 with cap 8 is entry
            // 10, at byte 1280 for 128-byte entries.
            char* kv = static_cast<char*>(block) +
                       (static_cast<size_t>(h) * cap + static_cast<size_t>(slot)) * row_;
            if (out) {
              std::memcpy(bytes_.data() + at, kv, row_);
            } else {
              std::memcpy(kv, bytes_.data() + at, row_);
            }
          }
        }
      }
    }
  }

  const NativeSessionRecord& s_;
  int32_t first_;
  int32_t n_;
  size_t row_;
  std::vector<unsigned char> bytes_;
};

// next and logits receive one value for each row of the block, accepted a single number.
struct VerifyOutputs {
  int32_t* next;
  float* logits;
  int32_t* accepted;
};

// The prefill ("prefill") and the block verification ("verify", with `verify` set) share their
// checks and their pass; their texts name which one failed.
int run_rows(const NativeGenerateArgs& a, const int32_t* tokens, int32_t count,
             const VerifyOutputs* verify) {
  const std::string what = verify ? "verify" : "prefill";
  if (a.session.ctx == nullptr) return fail("native decoder " + what + " received null session");
  if (a.layers == nullptr || (tokens == nullptr && count > 0)) {
    return fail("native decoder " + what + " received null pointer");
  }
  NativeSessionRecord& s = *a.session.ctx;
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  // The prefill's rows never wrap the ring (each row's write index is its position); a block
  // to verify may wrap, but holds at most one turn of the ring.
  const int64_t end = static_cast<int64_t>(a.start_position) + count;
  // With cap 8 and start 6, a prefill of 2 tokens fits and one of 3 is refused, whereas a verify
  // of 3 is allowed and wraps. A prefill may be empty; a verify needs at least one token.
  const bool rows_ok = verify ? count >= 1 && count <= s.cap() && end <= INT32_MAX
                              : count >= 0 && end <= s.cap();
  const bool dims_ok = rows_ok && a.start_position >= 0 && a.layer_count == c.n_layers &&
                       a.dim == H && a.vocab_rows >= 1 && a.embedding_group_size >= 1 &&
                       H % a.embedding_group_size == 0 && a.n_heads == c.n_heads &&
                       a.n_kv_heads == c.n_kv_heads && a.head_dim == c.head_dim &&
                       a.audio_tokens >= 0 && a.audio_dim >= 0 && !(a.rope_base <= 0.0f);
  if (!dims_ok) return fail("invalid native decoder " + what + " dimensions");
  // The ids index rows of the embedding matrix, so an id outside it would read beyond the array.
  for (int32_t i = 0; i < count; ++i) {
    if (tokens[i] < 0 || tokens[i] >= a.vocab_rows) {
      return fail("native decoder " + what + " token outside the embedding");
    }
  }
  if (a.audio_tokens > a.start_position && a.audio_dim != H) {
    return fail("native decoder " + what + " audio dim mismatch");
  }
  if (any_null({a.embedding_weight, a.embedding_scales, a.embedding_biases, a.audio})) {
    return fail("expected a non-empty mlx_array");
  }
  const mx::Dtype type = session_dtype(s);
  if (a.embedding_weight->dtype() != mx::uint32 || a.embedding_scales->dtype() != type ||
      a.embedding_biases->dtype() != type || a.audio->dtype() != type) {
    return fail("native decoder " + what + " embedding dtype mismatch");
  }
  const int64_t params = static_cast<int64_t>(a.vocab_rows) * (H / a.embedding_group_size);
  if (stored_elements(*a.embedding_weight) < q4_weight_words(H, a.vocab_rows) ||
      stored_elements(*a.embedding_scales) < params ||
      stored_elements(*a.embedding_biases) < params ||
      stored_elements(*a.audio) < static_cast<int64_t>(a.audio_dim) * a.audio_tokens) {
    return fail("native decoder " + what + " embedding array size mismatch");
  }
  // Only verify runs the head, so a prefill may leave the final norm and head arrays null.
  if (verify) {
    if (any_null({a.final_norm, a.head_weight, a.head_scales, a.head_biases})) {
      return fail("expected a non-empty mlx_array");
    }
    if (a.in_dim != H || a.out_dim < 1 || !product_group_ok(a.group_size) ||
        H % a.group_size != 0) {
      return fail("invalid native decoder verify dimensions");
    }
    if (!vector_ok(a.final_norm, type, H)) return fail("native decoder verify final norm mismatch");
    const Q4Handles head{a.head_weight, a.head_scales, a.head_biases};
    if (auto message = check_q4_matrix("verify", head, H, a.out_dim, a.group_size, type)) {
      return fail(*message);
    }
  }
  if (!native_session_prefill_applies(a.session, a.layers, a.layer_count)) {
    return fail("native decoder " + what + " does not cover the fused layer switches");
  }
  try {
    if (a.stream == nullptr) return fail("expected a non-empty mlx_stream");
    std::string error;
    // The flags are all false, so the lookup finds the separate kernels that run_prefill calls, in
    // line with the test just passed. The matvec among them isn't used for the block's products,
    // which go through product_rows.
    const LayerPlan plain;
    std::vector<PrefillLayer> layers;
    // Gathers the arrays the pass reads, so that the data test, the wait and the retain below go
    // through the same list. A new input array must be added here too.
    std::vector<NativeArray> arrays = {a.embedding_weight, a.embedding_scales, a.embedding_biases,
                                       a.audio};
    if (verify) {
      arrays.insert(arrays.end(), {a.final_norm, a.head_weight, a.head_scales, a.head_biases});
    }
    for (int32_t l = 0; l < a.layer_count; ++l) {
      const mlx_kelvo_decoder_fused_layer_& r = a.layers[l];
      if (auto message = check_prefill_layer(s, r)) return fail(*message);
      PrefillLayer entry{&r, {}};
      if (!find_layer_kernels(s, plain, &entry.k, &error)) return fail(error);
      layers.push_back(entry);
      arrays.insert(arrays.end(),
                    {r.attention_norm, r.ffn_norm, r.ffn_multiplier, r.q_weight, r.q_scales,
                     r.q_biases, r.k_weight, r.k_scales, r.k_biases, r.v_weight, r.v_scales,
                     r.v_biases, r.o_weight, r.o_scales, r.o_biases, r.gate_weight,
                     r.gate_scales, r.gate_biases, r.up_weight, r.up_scales, r.up_biases,
                     r.down_weight, r.down_scales, r.down_biases});
    }
    auto* embed = kernel<Q4EmbeddingArgs>(kLibQ4AffineMatvec,
                                          typed(s, "mlx_kelvo_q4_embedding_add_audio"), &error);
    if (embed == nullptr) return fail(error);
    for (NativeArray arr : arrays) {
      if (!has_data(*arr)) return fail("native decoder " + what + " requires evaluated buffers");
    }
    // Work pending on the stream ends first, then each array is waited for. The local mx::array is
    // a second handle on the same array, not a copy of its data.
    mx::synchronize(*a.stream);
    for (NativeArray arr : arrays) {
      mx::array handle = *arr;
      handle.wait();
    }
    // An empty prefill ends here, after the checks, so it can still report a bad configuration but
    // changes nothing in the cache.
    if (count == 0) return 0;
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    for (NativeArray arr : arrays) enc.retain(*arr);
    std::vector<int32_t> ids(tokens, tokens + count);
    const int32_t first = a.start_position;
    NativeSessionRecord* rec = &s;
    std::optional<VerifyOutputs> out;
    if (verify) out = *verify;
    // The closure owns copies of the ids, the layer entries and the arguments. What it merely
    // points at, the session, the layer records and the caller's outputs, has to last until the
    // wait at the end.
    enc.dispatch([rec, layers, a, embed, ids, first, out] {
      std::optional<SavedSlots> saved;
      std::optional<RowsVerify> rows;
      // The save has to come before the pass, which overwrites the slots of the whole block.
      if (out) {
        saved.emplace(*rec, first, static_cast<int32_t>(ids.size()));
        saved->save();
        rows = RowsVerify{out->next, out->logits};
      }
      const RowsVerify* v = rows ? &*rows : nullptr;
      if (rec->f16()) {
        run_prefill<native_internal::Act::F16>(*rec, layers, a, embed, ids, first, v);
      } else {
        run_prefill<native_internal::Act::F32>(*rec, layers, a, embed, ids, first, v);
      }
      if (!out) return;
      // The longest prefix whose guesses the pass predicted; the rows after it never happened.
      int32_t accepted = 0;
      // next[i] is what the pass predicts after token i, so it is compared with token i + 1.
      // Tokens 5, 7, 9, 4 and predictions 7, 9, 2, 8 match twice and then fail with 2 against 4:
      // accepted is 2. Token 0 is given and not counted, so the largest result is one less than
      // the block's length.
      while (accepted + 1 < static_cast<int32_t>(ids.size()) &&
             out->next[accepted] == ids[static_cast<size_t>(accepted) + 1]) {
        ++accepted;
      }
      *out->accepted = accepted;
      // Rows 0 to accepted keep their new entries; with 4 rows and 2 accepted, row 3 is put back.
      // This matters once the ring has wrapped, because a rejected row has then overwritten an
      // older entry that is still in the window. With every guess accepted no row is left to
      // restore.
      saved->restore(accepted + 1);
    });
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Returns no token: its effect is the keys and values of the given positions, written for every
// layer. Generation can go on at start_position + count.
int mlx_kelvo_decoder_session_prefill_fused_tokens(const NativeGenerateArgs& a,
                                                   const int32_t* tokens, int32_t count) {
  return run_rows(a, tokens, count, nullptr);
}

// Checks a block of guessed tokens in one pass. out_next and out_logits get count entries, also
// for rows past the accepted ones, while out_accepted tells how many guesses after the first token
// held.
int mlx_kelvo_decoder_session_verify_fused_tokens(const NativeGenerateArgs& a,
                                                  const int32_t* tokens, int32_t count,
                                                  int32_t* out_next, float* out_logits,
                                                  int32_t* out_accepted) {
  if (out_next == nullptr || out_logits == nullptr || out_accepted == nullptr) {
    return fail("native decoder verify received null pointer");
  }
  const VerifyOutputs outputs{out_next, out_logits, out_accepted};
  return run_rows(a, tokens, count, &outputs);
}

}  // namespace kelvo_mlx_sys

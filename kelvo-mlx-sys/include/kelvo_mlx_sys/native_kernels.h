// The native decoder's kernel libraries on the CPU.
//
// Fourteen named libraries hold the decoder's kernels under the names the rest of the system
// uses (`mlx_kelvo_..._kernel`). A kernel is a `NativeKernel<Args>`: one function taking an
// argument struct whose fields follow the kernel's buffer and constant order, and the number of
// threads of the device's pool it may use. Buffers are untyped pointers; the kernel's name says
// their element type: `f32` kernels read and write float32, `f16` kernels load and store IEEE
// half values but compute in float32, rounding to nearest-even once at every store.
//
// Kernels report nothing. Where their constants do not describe a valid problem (non-positive
// sizes, a group size they do not handle, a ring index outside the ring) they return without
// writing anything. Every output element is computed by one task in a fixed order, and every
// reduction has a fixed shape, so results are identical for every thread count.
//
// Thread safety: libraries are built once and never change; kernels may run from any thread,
// but two kernels never share a pool job (ThreadPool runs one job at a time).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/kernel_registry.h"

namespace kelvo_mlx_sys {

// Library names.
inline constexpr const char* kLibQ4AffineMatvec = "mlx_kelvo_q4_affine_matvec";
inline constexpr const char* kLibRmsNorm = "mlx_kelvo_rms_norm";
inline constexpr const char* kLibMulScratch = "mlx_kelvo_mul_scratch";
inline constexpr const char* kLibSiluMul = "mlx_kelvo_silu_mul";
inline constexpr const char* kLibResidual = "mlx_kelvo_residual";
inline constexpr const char* kLibSessionCopy = "mlx_kelvo_session_copy";
inline constexpr const char* kLibRopeScratch = "mlx_kelvo_rope_scratch";
inline constexpr const char* kLibWriteKv = "mlx_kelvo_write_kv";
inline constexpr const char* kLibRopeQkWriteKvFused = "mlx_kelvo_rope_qk_write_kv_fused";
inline constexpr const char* kLibAttentionScratch = "mlx_kelvo_attention_scratch";
inline constexpr const char* kLibDecoderAttentionF32 = "mlx_kelvo_decoder_attention_f32";
inline constexpr const char* kLibDecoderAttentionF16 = "mlx_kelvo_decoder_attention_f16";
inline constexpr const char* kLibLogitsArgmax = "mlx_kelvo_logits_argmax";
inline constexpr const char* kLibTokenHistoryProbe = "mlx_kelvo_token_history_probe";

// Width of the fixed reductions (RMS norm, argmax): the partial sums or candidates of 256
// slots, combined by a halving tree. The arithmetic does not depend on the thread count.
inline constexpr int kNativeReductionWidth = 256;

template <typename Args>
struct NativeKernel {
  const char* name;
  void (*run)(const Args& args, int n_threads);
};

// ---- 4-bit affine family (library "mlx_kelvo_q4_affine_matvec") ----
// Packed weights: row r starts at byte r * ((in_dim + 1) / 2); byte j holds column 2j in its low
// nibble and column 2j + 1 in its high nibble. scales / biases: ceil(in_dim / group_size) per row
// in the activation type. Value = q * scale + bias.

// matvec_f32 / matvec_f16 / logits_f32 / logits_f16 (general: group size a multiple of 16 that
// divides in_dim) and matvec64_f16 / logits64_f16 (group size taken as 64 and not read; in_dim a
// multiple of 1024). out: act for matvec, float32 for logits.
struct Q4MatvecArgs {
  const void* x;
  const uint8_t* w;
  const void* scales;
  const void* biases;
  void* out;
  int32_t in_dim;
  int32_t out_dim;
  int32_t group_size;
};

// Rows [0, q) use wq, then k rows use wk, then v rows use wv; row i of each is written (half) to
// scratch[offset + i]. Writes nothing unless group_size is 64 and in_dim a multiple of 1024.
struct Q4QkvArgs {
  const void* x;
  const uint8_t* wq;
  const void* q_scales;
  const void* q_biases;
  const uint8_t* wk;
  const void* k_scales;
  const void* k_biases;
  const uint8_t* wv;
  const void* v_scales;
  const void* v_biases;
  void* scratch;
  int32_t in_dim;
  int32_t q_out_dim;
  int32_t k_out_dim;
  int32_t v_out_dim;
  int32_t q_output_offset;
  int32_t k_output_offset;
  int32_t v_output_offset;
  int32_t group_size;
};

// out[row] = half(residual[row] + product); out may be residual.
struct Q4ResidualArgs {
  const void* x;
  const uint8_t* w;
  const void* scales;
  const void* biases;
  const void* residual;
  void* out;
  int32_t in_dim;
  int32_t out_dim;
  int32_t group_size;
};

// out[row] = half(silu(gate product) * up product).
struct Q4GateUpArgs {
  const void* x;
  const uint8_t* gate_w;
  const void* gate_scales;
  const void* gate_biases;
  const uint8_t* up_w;
  const void* up_scales;
  const void* up_biases;
  void* out;
  int32_t in_dim;
  int32_t out_dim;
  int32_t group_size;
};

// hidden = row token_id of the table + audio[decode_pos] when 0 <= decode_pos < audio_tokens
// (elements below audio_dim only). token_id is the caller's to range-check.
struct Q4EmbeddingArgs {
  const uint8_t* w;
  const void* scales;
  const void* biases;
  const void* audio;
  void* hidden;
  int32_t token_id;
  int32_t dim;
  int32_t group_size;
  int32_t audio_tokens;
  int32_t audio_dim;
  int32_t decode_pos;
};

// As Q4EmbeddingArgs with the id read from token[0]; an id outside [0, vocab_size) gives a row
// of zeros.
struct Q4EmbeddingFromTokenArgs {
  const int32_t* token;
  const uint8_t* w;
  const void* scales;
  const void* biases;
  const void* audio;
  void* out;
  int32_t vocab_size;
  int32_t dim;
  int32_t group_size;
  int32_t audio_tokens;
  int32_t audio_dim;
  int32_t decode_pos;
};

// ---- normalisation and elementwise ----
struct RmsNormArgs {
  const void* x;
  const void* weight;
  void* out;  // may be x
  int32_t hidden_dim;
  float eps;
};
struct RmsNormMulArgs {
  const void* x;
  const void* weight;
  const void* multiplier;
  void* out;
  int32_t hidden_dim;
  float eps;
};
struct MulScratchArgs {
  const void* input;
  const void* multiplier;
  void* out;
  int32_t len;
};
struct SiluMulArgs {
  const void* gate;
  const void* up;
  void* out;
  int32_t len;
};
struct ResidualArgs {
  const void* hidden;
  const void* residual;
  void* out;
  int32_t hidden_dim;
};
struct CopyArgs {
  const void* src;
  void* dst;
  int32_t len;
};

// ---- rotary embedding and KV cache ----
// Pairs are adjacent elements (2p, 2p + 1) of a head; theta = scale * offset * base^(-2p/head_dim).
struct RopeScratchArgs {
  const void* in;
  void* out;  // may be in
  int32_t n_heads;
  int32_t head_dim;
  int32_t offset;
  float base;
  float scale;
};
struct RopeTableArgs {
  float* cos_table;
  float* sin_table;
  int32_t half_dim;
  int32_t offset;
  float base;
  float scale;
};
// KV cache: [n_kv_heads, max_tokens, head_dim]; write_idx is the ring slot (writes nothing
// unless 0 <= write_idx < max_tokens).
struct RopeFusedArgs {
  void* q;
  void* k;
  const void* v;
  void* kv_k;
  void* kv_v;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t max_tokens;
  int32_t write_idx;
  int32_t offset;
  float base;
  float scale;
};
struct RopeFusedTableArgs {
  void* q;
  void* k;
  const void* v;
  void* kv_k;
  void* kv_v;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t max_tokens;
  int32_t write_idx;
  const float* cos_table;
  const float* sin_table;
};
struct WriteKvArgs {
  const void* src;
  void* kv;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t max_tokens;
  int32_t write_idx;
};

// ---- attention ----
// Query head h reads KV head min(h / max(n_heads / n_kv_heads, 1), n_kv_heads - 1). Ring window:
// position pos lives in slot (kv_start_idx + pos) mod max_tokens; nothing is written unless
// 0 <= kv_start_idx < max_tokens and 1 <= seq_len <= max_tokens.
struct AttentionScratchArgs {
  const void* q;
  const void* k;
  const void* v;
  void* out;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t max_tokens;
  int32_t seq_len;
  float scale;
  int32_t kv_start_idx;
};
// Contiguous K/V [n_kv_heads, seq_len, head_dim].
struct DecoderAttentionArgs {
  const void* q;
  const void* k;
  const void* v;
  void* out;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t seq_len;
  float scale;
};

// ---- argmax and token history ----
struct ArgmaxArgs {
  const float* logits;
  int32_t* index_out;
  float* value_out;
  int32_t len;
};
struct StoreTokenHistoryArgs {
  const int32_t* token_in;
  int32_t* token_history;
  int32_t step;
};
struct SeedTokenHistoryArgs {
  int32_t* token_history;
  int32_t step;
  int32_t token_id;
};
// The embedding of token_history[step] (library "mlx_kelvo_token_history_probe").
struct HistoryEmbeddingArgs {
  const uint8_t* w;
  const void* scales;
  const void* biases;
  const void* audio;
  const int32_t* token_history;
  void* hidden;
  int32_t step;
  int32_t dim;
  int32_t group_size;
  int32_t audio_tokens;
  int32_t audio_dim;
  int32_t decode_pos;
};

// The library of that name, built on first request. A name outside the fourteen fails with
// "[metal::Device] Unable to build metal library from source" and the name.
kelvo::Result<const KernelLibrary*> native_library(std::string_view library_name);

// The kernel `kernel_name` of library `library_name`, resolved within that library (two
// libraries hold kernels of the same name with different arguments). A missing name, or a
// kernel of other arguments than Args, fails with "[metal::Device] Unable to load kernel {name}".
template <typename Args>
kelvo::Result<const NativeKernel<Args>*> native_kernel(std::string_view library_name,
                                                      std::string_view kernel_name) {
  KELVO_ASSIGN_OR_RETURN(const KernelLibrary* library, native_library(library_name));
  auto kernel = library->get<NativeKernel<Args>>(kernel_name);
  if (!kernel.ok()) {
    return kelvo::Error::msg("[metal::Device] Unable to load kernel " + std::string(kernel_name));
  }
  return *kernel;
}

// Every library name with its kernel names, in the order of the table above (tests and tools).
struct NativeLibraryInfo {
  const char* library;
  std::vector<const char*> kernels;
};
const std::vector<NativeLibraryInfo>& native_library_table();

// The dispatchers' rule for the 4-bit products: the group-64 kernels are used only when the
// group size is 64 and every input width they step over is a positive multiple of 1024; the
// general kernels otherwise.
bool q4_group64_kernels_apply(int32_t group_size, std::initializer_list<int64_t> input_widths);

// The thread count of a kernel call: n_threads when positive, else the device's default.
int native_threads(int n_threads);

// Several 4-bit products of one layer stage in one pool job (q, k and v): each output is bit for
// bit what `kernel` (a 4-bit matvec kernel of this library) writes run on each part in turn, at
// the default thread count. With part_ns, each part's task time (summed over threads) goes
// there. False, and nothing run, when `kernel` or a part is not one this covers (then run the
// parts one by one); at most three parts.
bool run_q4_matvec_parts(const NativeKernel<Q4MatvecArgs>* kernel, const Q4MatvecArgs* parts,
                         int n_parts, uint64_t* part_ns);
// Gate, up and the SiLU product of their outputs (silu.gate and silu.up are gate.out and up.out;
// silu.out may be either of them) in one pool job, bit for bit the three kernels in turn.
// part_ns: gate, up, SiLU.
bool run_q4_gate_up_silu(const NativeKernel<Q4MatvecArgs>* kernel, const Q4MatvecArgs& gate,
                         const Q4MatvecArgs& up, const SiluMulArgs& silu, uint64_t* part_ns);

}  // namespace kelvo_mlx_sys

// The fourteen kernel libraries of the native decoder and how a kernel is found.
//
// They live in a registry of their own: the device's registry already holds the 4-bit core's
// library under the name "mlx_kelvo_q4_affine_matvec" (built by the core's own builder), and a
// library name must map to one builder.
#include <string>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys {

namespace {

using namespace native_internal;

// Adapts a family's add function to the builder signature the registry expects. The function is a
// template argument, so each instantiation is a plain function that can sit in the constant table
// below. The CPU features passed in are ignored here.
template <void (*Add)(KernelLibrary&)>
void build(const CpuFeatures&, KernelLibrary& library) {
  Add(library);
}

struct LibraryEntry {
  const char* name;
  LibraryBuilder builder;
};

// native_library searches this table from the top and the first equal name wins, so names must be
// unique. A new library needs its entry here to be found and a matching one in
// native_library_table to be listed; nothing in this code ties the two together.
const LibraryEntry kLibraries[] = {
    {kLibQ4AffineMatvec, build<add_q4_affine_kernels>},
    {kLibRmsNorm, build<add_rms_norm_kernels>},
    {kLibMulScratch, build<add_mul_scratch_kernels>},
    {kLibSiluMul, build<add_silu_mul_kernels>},
    {kLibResidual, build<add_residual_kernels>},
    {kLibSessionCopy, build<add_copy_kernels>},
    {kLibRopeScratch, build<add_rope_scratch_kernels>},
    {kLibWriteKv, build<add_write_kv_kernels>},
    {kLibRopeQkWriteKvFused, build<add_rope_fused_kernels>},
    {kLibAttentionScratch, build<add_attention_scratch_kernels>},
    {kLibDecoderAttentionF32, build<add_decoder_attention_f32_kernels>},
    {kLibDecoderAttentionF16, build<add_decoder_attention_f16_kernels>},
    {kLibLogitsArgmax, build<add_argmax_kernels>},
    {kLibTokenHistoryProbe, build<add_token_history_kernels>},
};

// Created on the first call, with thread-safe static initialization, and never deleted, so library
// pointers handed out earlier are not invalidated by static destruction at exit.
KernelRegistry& native_registry() {
  static KernelRegistry* const registry = new KernelRegistry(cpu_features());
  return *registry;
}

}  // namespace

// A linear search by content, so the caller's view need not be null-terminated or outlive the
// call. The registry is given the table's own name and builder, and the result points at the
// registry's library, which the caller does not own.
kelvo::Result<const KernelLibrary*> native_library(std::string_view library_name) {
  for (const LibraryEntry& entry : kLibraries) {
    if (library_name == entry.name) {
      return &native_registry().get_library(entry.name, entry.builder);
    }
  }
  // Reached only when no table entry matches; the registry is not touched in that case. The view
  // is copied into a string because the message is built by string concatenation.
  return kelvo::Error::msg("[metal::Device] Unable to build metal library from source: no library " +
                           std::string(library_name));
}

// A hand-written list of kernel names per library; reading it builds no library. The two
// embedding_add_audio_from_token kernels appear under both kLibQ4AffineMatvec and
// kLibTokenHistoryProbe, so a kernel name alone does not identify its library.
const std::vector<NativeLibraryInfo>& native_library_table() {
  static const std::vector<NativeLibraryInfo> table = {
      {kLibQ4AffineMatvec,
       {"mlx_kelvo_q4_affine_matvec_f32_kernel", "mlx_kelvo_q4_affine_matvec_f16_kernel",
        "mlx_kelvo_q4_affine_logits_f32_kernel", "mlx_kelvo_q4_affine_logits_f16_kernel",
        "mlx_kelvo_q4_affine_matvec64_f16_kernel", "mlx_kelvo_q4_affine_logits64_f16_kernel",
        "mlx_kelvo_q4_qkv_affine64_f16_kernel", "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel",
        "mlx_kelvo_q4_gate_up_silu64_f16_kernel", "mlx_kelvo_q4_embedding_add_audio_f32_kernel",
        "mlx_kelvo_q4_embedding_add_audio_f16_kernel",
        "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel",
        "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel"}},
      {kLibRmsNorm,
       {"mlx_kelvo_rms_norm_f32_kernel", "mlx_kelvo_rms_norm_mul_f32_kernel",
        "mlx_kelvo_rms_norm_f16_kernel", "mlx_kelvo_rms_norm_mul_f16_kernel"}},
      {kLibMulScratch,
       {"mlx_kelvo_mul_scratch_array_f32_kernel", "mlx_kelvo_mul_scratch_array_f16_kernel"}},
      {kLibSiluMul, {"mlx_kelvo_silu_mul_f32_kernel", "mlx_kelvo_silu_mul_f16_kernel"}},
      {kLibResidual, {"mlx_kelvo_residual_f32_kernel", "mlx_kelvo_residual_f16_kernel"}},
      {kLibSessionCopy, {"mlx_kelvo_copy_f32_kernel", "mlx_kelvo_copy_f16_kernel"}},
      {kLibRopeScratch,
       {"mlx_kelvo_rope_scratch_f32_kernel", "mlx_kelvo_rope_scratch_f16_kernel"}},
      {kLibWriteKv, {"mlx_kelvo_write_kv_f32_kernel", "mlx_kelvo_write_kv_f16_kernel"}},
      {kLibRopeQkWriteKvFused,
       {"mlx_kelvo_rope_table_f32_kernel", "mlx_kelvo_rope_qk_write_kv_fused_f32_kernel",
        "mlx_kelvo_rope_qk_write_kv_fused_f16_kernel",
        "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel"}},
      {kLibAttentionScratch,
       {"mlx_kelvo_attention_scratch_f32_kernel", "mlx_kelvo_attention_scratch_f16_kernel",
        "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel"}},
      {kLibDecoderAttentionF32, {"mlx_kelvo_decoder_attention_f32_kernel"}},
      {kLibDecoderAttentionF16, {"mlx_kelvo_decoder_attention_f16_kernel"}},
      {kLibLogitsArgmax, {"mlx_kelvo_logits_argmax_f32_kernel"}},
      {kLibTokenHistoryProbe,
       {"mlx_kelvo_store_token_history_kernel", "mlx_kelvo_seed_token_history_kernel",
        "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel",
        "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel"}},
  };
  return table;
}

// True only for group size 64 with every width a positive multiple of 1024. Widths {1024, 3072}
// pass, while {1024, 1280} fail because 1280 leaves 256. An empty list passes, since only the
// group size is then tested.
bool q4_group64_kernels_apply(int32_t group_size, std::initializer_list<int64_t> input_widths) {
  if (group_size != 64) return false;
  for (int64_t w : input_widths) {
    if (w <= 0 || w % 1024 != 0) return false;
  }
  return true;
}

// Zero and negative counts both mean the device's default; a positive count is returned as given,
// with no upper limit applied here.
int native_threads(int n_threads) {
  return n_threads > 0 ? n_threads : device().default_threads();
}

}  // namespace kelvo_mlx_sys

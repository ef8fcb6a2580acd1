// How the kernel families of the native decoder register themselves in their libraries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelvo_mlx_sys/kernel_registry.h"
#include "kelvo_mlx_sys/native_kernels.h"

namespace kelvo_mlx_sys::native_internal {

template <typename Args>
void add_kernel(KernelLibrary& library, const NativeKernel<Args>* kernel) {
  library.add(kernel->name, kernel);
}

// Library "mlx_kelvo_q4_affine_matvec": products and embedding rows.
void add_q4_affine_kernels(KernelLibrary& library);
// The two history-embedding kernels of "mlx_kelvo_token_history_probe".
void add_history_embedding_kernels(KernelLibrary& library);
void add_rms_norm_kernels(KernelLibrary& library);
void add_mul_scratch_kernels(KernelLibrary& library);
void add_silu_mul_kernels(KernelLibrary& library);
void add_residual_kernels(KernelLibrary& library);
void add_copy_kernels(KernelLibrary& library);
void add_rope_scratch_kernels(KernelLibrary& library);
void add_write_kv_kernels(KernelLibrary& library);
void add_rope_fused_kernels(KernelLibrary& library);
void add_attention_scratch_kernels(KernelLibrary& library);
void add_decoder_attention_f32_kernels(KernelLibrary& library);
void add_decoder_attention_f16_kernels(KernelLibrary& library);
void add_argmax_kernels(KernelLibrary& library);

// The attention kernels of one build (portable or one instruction set).
struct AttentionKernels {
  NativeKernel<AttentionScratchArgs> scratch_f32, scratch_f16, scratch_f16_parallel;
  NativeKernel<DecoderAttentionArgs> decoder_f32, decoder_f16;
};
// Every build of them this CPU can run, portable first ("portable", "avx2"), whatever
// KELVO_MLX_FORCE_REFERENCE says: tests compare their bits.
std::vector<std::pair<std::string, const AttentionKernels*>> attention_kernel_builds();
void add_token_history_kernels(KernelLibrary& library);

}  // namespace kelvo_mlx_sys::native_internal

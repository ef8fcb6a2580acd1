// Single-token attention of the native decoder: over the ring KV cache (float32, float16 and
// the float16 parallel-softmax name) and over a contiguous K/V prefix, one task per KV head and
// block of positions.
// This file is the portable build and the choice; attention_avx2.cpp is the same code built
// for AVX2 (identical results: same operation order, no contraction).
#include "attention_impl.h"
#include "kelvo_mlx_sys/cpu_features.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

const AttentionKernels& chosen() {
  return cpu_features().has_avx2_fma_f16c() ? attention_kernels_avx2() : kAttentionKernels;
}

}  // namespace

std::vector<std::pair<std::string, const AttentionKernels*>> attention_kernel_builds() {
  std::vector<std::pair<std::string, const AttentionKernels*>> builds{
      {"portable", &kAttentionKernels}};
  if (detect_cpu_features().has_avx2_fma_f16c()) {
    builds.emplace_back("avx2", &attention_kernels_avx2());
  }
  return builds;
}

void add_attention_scratch_kernels(KernelLibrary& library) {
  add_kernel(library, &chosen().scratch_f32);
  add_kernel(library, &chosen().scratch_f16);
  add_kernel(library, &chosen().scratch_f16_parallel);
}
void add_decoder_attention_f32_kernels(KernelLibrary& library) {
  add_kernel(library, &chosen().decoder_f32);
}
void add_decoder_attention_f16_kernels(KernelLibrary& library) {
  add_kernel(library, &chosen().decoder_f16);
}

}  // namespace kelvo_mlx_sys::native_internal

// The attention kernels built with AVX2 (this file has AVX2/FMA/F16C flags plus
// -ffp-contract=off, and is only called when the CPU has them).
#include "attention_impl.h"

namespace kelvo_mlx_sys::native_internal {

const AttentionKernels& attention_kernels_avx2() { return kAttentionKernels; }

}  // namespace kelvo_mlx_sys::native_internal

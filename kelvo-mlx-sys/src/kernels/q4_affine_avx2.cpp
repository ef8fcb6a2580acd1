// The 4-bit affine product with AVX2, FMA and F16C (this file is built with those flags and is
// only called when the CPU has them). The kernel itself is in q4_affine_avx2_impl.h.
#include "q4_affine_avx2_impl.h"

namespace kelvo_mlx_sys::q4_internal {

const Q4AffineKernel kQ4AffineAvx2 = {"avx2", avx2_supports, avx2_prepared_floats, avx2_prepare,
                                      avx2_compute};

}  // namespace kelvo_mlx_sys::q4_internal

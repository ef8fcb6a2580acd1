// The 4-bit affine product on CPUs with AVX-512 (F, BW, VL): the AVX2 kernel's source
// (q4_affine_avx2_impl.h) built with the AVX-512 flags, so it gives the AVX2 kernel's results bit
// for bit whatever the CPU, while the compiler may use EVEX encodings and the extra vector
// registers. Only called when the CPU has AVX-512.
#include "q4_affine_avx2_impl.h"

namespace kelvo_mlx_sys::q4_internal {

const Q4AffineKernel kQ4AffineAvx512 = {"avx512", avx2_supports, avx2_prepared_floats,
                                        avx2_prepare, avx2_compute};

}  // namespace kelvo_mlx_sys::q4_internal

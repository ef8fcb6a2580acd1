// The windowed attention built with AVX2 (AVX2/FMA/F16C flags plus -ffp-contract=off; only
// called when the CPU has them).
#include "windowed_attention_impl.h"

namespace kelvo_mlx_sys::windowed_internal {

RowsKernel windowed_attention_rows_avx2() { return attend_rows; }

}  // namespace kelvo_mlx_sys::windowed_internal

// Row conversions between half and float32, chosen once from the CPU's features (built without ISA flags).
#include "kelvo_mlx_sys/cpu_features.h"
#include "native_common.h"

namespace kelvo_mlx_sys::native_internal {

// Defined in the file built with the F16C flags, so these may be called only after the CPU check
// below.
void half_to_float_row_avx2(const uint16_t* src, float* dst, int64_t n);
void float_to_half_row_avx2(const float* src, uint16_t* dst, int64_t n);

namespace {

void half_to_float_row_portable(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void float_to_half_row_portable(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = float_to_half(src[i]);
}

}  // namespace

// The pointer is a function-local static, so the CPU check runs on the first call only and C++
// makes that initialisation thread-safe. Later calls go straight through the pointer.
void half_to_float_row(const uint16_t* src, float* dst, int64_t n) {
  static void (*const convert)(const uint16_t*, float*, int64_t) =
      cpu_features().has_avx2_fma_f16c() ? half_to_float_row_avx2 : half_to_float_row_portable;
  convert(src, dst, n);
}

// Chosen separately from the other direction but by the same CPU test, so both directions use the
// same kind of code.
void float_to_half_row(const float* src, uint16_t* dst, int64_t n) {
  static void (*const convert)(const float*, uint16_t*, int64_t) =
      cpu_features().has_avx2_fma_f16c() ? float_to_half_row_avx2 : float_to_half_row_portable;
  convert(src, dst, n);
}

}  // namespace kelvo_mlx_sys::native_internal

// Choice of the int16-activation kernels and of the activations' arithmetic (built without ISA
// flags).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kelvo_mlx_sys/cpu_features.h"

#include "int16_affine_internal.h"
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys {

namespace {

const Q4AffineKernel* best_of(const std::vector<Q4AffineVariant>& variants) {
  for (const Q4AffineVariant& v : variants) {
    if (v.runnable) return v.kernel;
  }
  return nullptr;
}

}  // namespace

namespace {

std::atomic<bool>& float_activations_flag() {
  // float32 unless KELVO_MLX_INT16_ACTIVATIONS is 1 or true: on this build's reference machine
  // (Zen 3, eight cores) the int16 kernels did not yet beat the float32 ones in the same run.
  static std::atomic<bool> on{[] {
    const char* v = std::getenv("KELVO_MLX_INT16_ACTIVATIONS");
    return !(v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0));
  }()};
  return on;
}

}  // namespace

bool float_activations() { return float_activations_flag().load(std::memory_order_relaxed); }

void set_float_activations(bool on) { float_activations_flag().store(on, std::memory_order_relaxed); }

bool i16_supports(int32_t group_size) { return group_size >= kI16Group && group_size % kI16Group == 0; }

std::vector<Q4AffineVariant> q4_affine_i16_variants(const CpuFeatures& features) {
  return {{&i16_internal::kQ4I16Avx2, features.has_avx2_fma_f16c()}, {&i16_internal::kQ4I16Reference, true}};
}

const Q4AffineKernel& q4_affine_i16_reference_kernel() { return i16_internal::kQ4I16Reference; }

std::vector<Q4AffineVariant> q6_affine_i16_variants(const CpuFeatures& features) {
  return {{&i16_internal::kQ6I16Avx2, features.has_avx2_fma_f16c()}, {&i16_internal::kQ6I16Reference, true}};
}

const Q4AffineKernel& q6_affine_i16_reference_kernel() { return i16_internal::kQ6I16Reference; }

const Q4AffineKernel& q4_affine_product_kernel(int32_t group_size) {
  static const Q4AffineKernel* const best_f32 = best_of(q4_affine_variants(cpu_features()));
  static const Q4AffineKernel* const best_i16 = best_of(q4_affine_i16_variants(cpu_features()));
  if (!float_activations() && best_i16->supports(group_size)) return *best_i16;
  return best_f32->supports(group_size) ? *best_f32 : q4_affine_reference_kernel();
}

const Q4AffineKernel* q6_affine_i16_product_kernel(int32_t group_size) {
  static const Q4AffineKernel* const best = best_of(q6_affine_i16_variants(cpu_features()));
  if (float_activations() || !best->supports(group_size)) return nullptr;
  return best;
}

}  // namespace kelvo_mlx_sys

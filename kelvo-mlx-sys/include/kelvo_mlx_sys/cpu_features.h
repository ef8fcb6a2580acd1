// What the CPU offers, read once with CPUID (and XGETBV for the OS's register saving).
#pragma once

#include <string>

namespace kelvo_mlx_sys {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;

  // The baseline the SIMD kernels need.
  bool has_avx2_fma_f16c() const { return avx2 && fma && f16c; }
  bool has_avx512() const { return has_avx2_fma_f16c() && avx512f && avx512bw && avx512vl; }
  // "avx512", "avx2" or "portable": the best level present.
  std::string best_level() const;
};

// The running CPU's features. With KELVO_MLX_FORCE_REFERENCE=1 in the environment at first
// call, every feature reads as absent, so every kernel library falls back to portable code.
const CpuFeatures& cpu_features();

// The features as CPUID reports them, ignoring the switch.
CpuFeatures detect_cpu_features();

}  // namespace kelvo_mlx_sys

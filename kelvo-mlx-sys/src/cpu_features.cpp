/*
 * Works out which vector instruction sets both the processor and the operating system support, and
 * turns that into a kernel level name. Detection runs once, on first use, and its result is
 * shared; setting the override variable to "1" or "true" puts a default-constructed feature set in
 * its place.
 */
#include "kelvo_mlx_sys/cpu_features.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvo_mlx_sys {

namespace {

// xgetbv is an illegal instruction unless OSXSAVE is set, so that bit must be tested before
// calling this.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
}

}  // namespace

std::string CpuFeatures::best_level() const {
  if (has_avx512()) return "avx512";
  if (has_avx2_fma_f16c()) return "avx2";
  return "portable";
}

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx >> 27) & 1;
  const bool avx = (ecx >> 28) & 1;
  const bool fma = (ecx >> 12) & 1;
  const bool f16c = (ecx >> 29) & 1;
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = read_xcr0();
  // 0x6 covers the XMM and YMM state, and 0xe6 adds the three AVX-512 state bits. An XCR0 of 0x7
  // therefore allows AVX2 but leaves the AVX-512 flags untouched.
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;
  const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;
  if (!ymm_saved) return f;
  f.fma = fma;
  f.f16c = f16c;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2 = (ebx >> 5) & 1;
    if (zmm_saved) {
      f.avx512f = (ebx >> 16) & 1;
      f.avx512bw = (ebx >> 30) & 1;
      f.avx512vl = (ebx >> 31) & 1;
    }
  }
  return f;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features =
      env_flag("KELVO_MLX_FORCE_REFERENCE") ? CpuFeatures{} : detect_cpu_features();
  return features;
}

}  // namespace kelvo_mlx_sys

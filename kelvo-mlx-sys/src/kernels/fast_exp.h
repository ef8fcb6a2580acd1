// exp for the kernels whose builds must agree bit for bit: Cephes' expf (range reduction by
// ln 2 in two parts, a degree-5 polynomial, about 1 ulp), the argument clamped to
// [-87.3, 88.3]. Plain float operations only (the rounding to an integer is the 1.5 * 2^23
// trick), so a loop over it vectorises and every build gives the same bits when compiled
// without contraction. Internal linkage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelvo_mlx_sys::kernel_exp {
namespace {

constexpr float kExpLo = -87.3f, kExpHi = 88.3f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: x + kRound - kRound rounds to nearest even
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kExpP0 = 1.9875691500e-4f, kExpP1 = 1.3981999507e-3f, kExpP2 = 8.3334519073e-3f,
                kExpP3 = 4.1665795894e-2f, kExpP4 = 1.6666665459e-1f, kExpP5 = 5.0000001201e-1f;

inline float fast_exp(float x) {
  x = std::min(std::max(x, kExpLo), kExpHi);
  const float n = (x * kLog2e + kRound) - kRound;
  float r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  float p = kExpP0;
  p = p * r + kExpP1;
  p = p * r + kExpP2;
  p = p * r + kExpP3;
  p = p * r + kExpP4;
  p = p * r + kExpP5;
  float y = p * (r * r);
  y = y + r;
  y = y + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

}  // namespace
}  // namespace kelvo_mlx_sys::kernel_exp

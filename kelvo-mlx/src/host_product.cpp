/*
 * Multiplies an m×k by a k×n float matrix on the host after checking buffer sizes.
 */
#include "kelvo_mlx/host_product.h"

#include "kelvo_mlx_sys/sequential_product.h"

namespace kelvo_mlx {

kelvo::Status host_matmul_f32(std::span<const float> a, std::span<const float> b, std::span<float> c, int64_t m,
                              int64_t k, int64_t n) {
  // Dividing first keeps rows * cols within int64; zero rows skip the division and need an empty
  // span.
  const auto fits = [](std::span<const float> s, int64_t rows, int64_t cols) {
    return rows >= 0 && cols >= 0 && (rows == 0 || cols <= INT64_MAX / rows) &&
           static_cast<uint64_t>(rows * cols) == s.size();
  };
  if (!fits(a, m, k) || !fits(b, k, n) || !fits(c, m, n)) return kelvo::Error::msg("host_matmul_f32 shape");
  kelvo_mlx_sys::sequential_product({a.data(), b.data(), c.data(), m, k, n});
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx

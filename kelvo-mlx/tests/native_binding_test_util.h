// Helpers of the native session binding tests: the native layer's reference weights wrapped as
// the binding takes them (float32 parameters; the binding converts them to the session's type).
#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx_sys/native_session_reference.h"

namespace kelvo_mlx::binding_testing {

inline Stream cpu() { return Stream::default_cpu(); }

// A 4-bit matrix through the binding's checks; another width skips them, so a test can hand
// the session what the binding's own checks would refuse.
inline QuantizedMatrix matrix(const kelvo_mlx_sys::ReferenceQ4Matrix& m, int32_t bits = 4) {
  if (bits != 4) {
    return QuantizedMatrix::unchecked_for_tests(Array(m.weight), Array(m.scales), Array(m.biases),
                                                m.group_size, bits);
  }
  return std::move(QuantizedMatrix::from_parts_q4_affine(Array(m.weight), Array(m.scales),
                                                         Array(m.biases), m.group_size, 4))
      .value();
}

inline Array vec(const std::vector<float>& v, std::vector<int32_t> dims) {
  return std::move(Array::from_f32_slice(v, dims)).value();
}

// One layer's weights (group size 32) beside the reference they were made from.
struct LayerWeights {
  kelvo_mlx_sys::ReferenceLayerWeights ref;
  Array attn_norm, ffn_norm, mult;
  QuantizedMatrix q, k, v, o, gate, up, down;
  LayerWeights(const kelvo_mlx_sys::ReferenceLayerShape& shape, uint32_t seed)
      : ref(kelvo_mlx_sys::make_reference_layer_weights(shape, 32, seed, cpu().raw())),
        attn_norm(ref.attn_norm),
        ffn_norm(ref.ffn_norm),
        mult(ref.ffn_multiplier),
        q(matrix(ref.q)),
        k(matrix(ref.k)),
        v(matrix(ref.v)),
        o(matrix(ref.o)),
        gate(matrix(ref.gate)),
        up(matrix(ref.up)),
        down(matrix(ref.down)) {}
};

}  // namespace kelvo_mlx::binding_testing

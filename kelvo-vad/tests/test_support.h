// Shared helpers of the detector tests: synthetic weight archives in the real layout, WAV
// fixtures, and a few verbs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelvo/json.h"

namespace kelvo_vad::testing {

struct TensorSpec {
  std::string name;
  std::vector<uint64_t> shape;
};

// The 15 tensors of the detector in header and data order.
const std::vector<TensorSpec>& detector_tensor_specs();

// A safetensors blob: 8-byte length, the header padded with spaces to a multiple of 8, data.
std::vector<uint8_t> make_safetensors(const kelvo::Json& header, const std::vector<uint8_t>& data);

// Random weights in the detector's layout, scaled by fan-in so that activations stay in the
// sigmoid's sensitive range.
struct SyntheticWeights {
  std::vector<std::vector<float>> tensors;  // in detector_tensor_specs() order
  kelvo::Json header;
  std::vector<uint8_t> data;
  std::vector<uint8_t> blob;
};
SyntheticWeights make_synthetic_weights(uint32_t seed);

// The 16-bit mono samples of a fixture WAV (PCM, 16 kHz, mono only).
std::vector<int16_t> read_fixture_wav(const std::string& name);

// Deterministic noise-like audio with loud and quiet stretches.
std::vector<int16_t> make_test_audio(size_t n, uint32_t seed);

}  // namespace kelvo_vad::testing

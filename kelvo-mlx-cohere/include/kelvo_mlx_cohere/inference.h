// Greedy token generation: the encoder, the decoder's cross-attention pairs once, the prompt fed
// one token at a time, then arg-max tokens until end-of-text or the budget. Neither entry point
// synchronises the stream or clears MLX's cache; the caller does both.
//
// The loops run against the TokenStepper seam, so scripted steppers can drive them in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/decoder.h"
#include "kelvo_mlx_cohere/encoder.h"

namespace kelvo_mlx_cohere::inference {

struct InferenceTimings {
  std::chrono::nanoseconds encoder_time{0};
  std::chrono::nanoseconds decode_time{0};
};

// One decoder step for every row at `position`: the next id per row.
class TokenStepper {
 public:
  virtual ~TokenStepper() = default;
  virtual kelvo::Result<std::vector<int32_t>> step(const std::vector<int32_t>& ids, size_t position) = 0;
};

// min(max_new_tokens, max_sequence_length - prompt length), 0 when the prompt is longer.
uint64_t token_budget(uint64_t max_new_tokens, size_t max_sequence_length, size_t prompt_length);

// The single loop: the prompt at positions 0.., then tokens until end-of-text or the budget.
// With a cancel flag, a raised flag seen before token i = 0, 8, 16, ... is appended gives
// nullopt (the tokens so far dropped).
kelvo::Result<std::optional<std::vector<uint32_t>>> greedy_single(TokenStepper& stepper,
                                                                  const std::vector<uint32_t>& prompt,
                                                                  uint32_t end_of_text, uint64_t budget,
                                                                  const std::atomic<bool>* cancel);

// The batch loop: every row fed the same prompt; a finished row is fed end-of-text until every
// row is finished or the budget ends.
kelvo::Result<std::vector<std::vector<uint32_t>>> greedy_batch(TokenStepper& stepper, size_t rows,
                                                               const std::vector<uint32_t>& prompt,
                                                               uint32_t end_of_text, uint64_t budget);

// What a caller may ask to see of one generation (developer tools).
struct GenerationTrace {
  std::vector<float> encoder_rows;              // [L, D] row after row
  std::vector<std::vector<float>> step_logits;  // the last prompt step's, then every generation step's
};

struct Generation {
  std::vector<uint32_t> tokens;
  size_t encoder_length = 0;
  InferenceTimings timings;
};

struct BatchGeneration {
  std::vector<std::vector<uint32_t>> tokens;
  std::vector<size_t> encoder_lengths;
  InferenceTimings timings;
};

// nullopt: cancelled. "Cohere prompt must not be empty"; "Cohere encoder output holds NaN or
// infinity: ..." when the encoder's output is not finite (checked once, before decoding).
kelvo::Result<std::optional<Generation>> generate_tokens_cancellable(
    const Array& features, size_t valid_frames, const encoder::ConformerEncoder& encoder,
    const decoder::TransformerDecoder& decoder, const std::vector<uint32_t>& prompt, uint32_t end_of_text,
    uint64_t max_new_tokens, const std::atomic<bool>* cancel, GenerationTrace* trace = nullptr);

// "Cohere batch and prompt must not be empty". Rows are encoded one at a time, each checked to
// be finite as in the single loop, and joined.
kelvo::Result<BatchGeneration> generate_tokens_batch(const Array& features,
                                                     const std::vector<size_t>& valid_frames,
                                                     const encoder::ConformerEncoder& encoder,
                                                     const decoder::TransformerDecoder& decoder,
                                                     const std::vector<uint32_t>& prompt,
                                                     uint32_t end_of_text, uint64_t max_new_tokens);

}  // namespace kelvo_mlx_cohere::inference

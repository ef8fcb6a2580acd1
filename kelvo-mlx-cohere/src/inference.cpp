/*
 * Turns audio features into token ids by encoding them, precomputing the cross-attention pairs
 * once, and then decoding greedily one position at a time. The greedy loops see the decoder only
 * through TokenStepper, feeding ids at rising positions and getting back the next id for each row.
 * Prompt and generated tokens share one position count, which also sizes the self-attention cache.
 * A single utterance can be cancelled and traced; a batch encodes its rows one by one, then
 * decodes them in lockstep. Failures travel as Result errors, while cancellation is an empty
 * optional.
 */
#include "kelvo_mlx_cohere/inference.h"

#include <limits>

#include "kelvo/clock.h"

namespace kelvo_mlx_cohere::inference {

using kelvo::Error;
using kelvo::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Token ids are unsigned for callers but signed for the decoder, so an id above 2147483647 is
// refused here rather than wrapping to a negative one.
Result<int32_t> to_i32(uint32_t id) {
  if (id > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return Error::msg("number too large to fit in target type");
  }
  return static_cast<int32_t>(id);
}

Result<uint32_t> to_u32(int32_t id) {
  if (id < 0) return Error::msg("out of range integral type conversion attempted");
  return static_cast<uint32_t>(id);
}

std::chrono::nanoseconds since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? std::chrono::nanoseconds(0)
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// The real stepper: the decoder over one utterance's caches.
class DecoderStepper final : public TokenStepper {
 public:
  // The decoder and cross pairs are held by reference and must outlive the stepper. The
  // self-attention cache is its own and carries state from step to step, so a stepper serves one
  // decoding run.
  DecoderStepper(const decoder::TransformerDecoder& decoder, const decoder::CrossPairs& cross,
                 size_t capacity, GenerationTrace* trace, size_t first_traced_position)
      : decoder_(decoder),
        cross_(cross),
        cache_(decoder.new_cache(capacity)),
        trace_(trace),
        first_traced_(first_traced_position) {}

  Result<std::vector<int32_t>> step(const std::vector<int32_t>& ids, size_t position) override {
    std::vector<float> logits;
    // Logits are requested only for traced positions; otherwise a null pointer is passed and
    // nothing is recorded.
    const bool keep = trace_ != nullptr && position >= first_traced_;
    KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next,
                           decoder_.step_batch(ids, position, cache_, cross_, keep ? &logits : nullptr));
    if (keep) trace_->step_logits.push_back(std::move(logits));
    return next;
  }

 private:
  const decoder::TransformerDecoder& decoder_;
  const decoder::CrossPairs& cross_;
  decoder::SelfCache cache_;
  GenerationTrace* trace_;
  size_t first_traced_;
};

// A damaged checkpoint (NaN weights) or front end (an infinite dither) makes the encoder's output
// non-finite; the decoder would then pick garbage ids to the end of its budget. One reduction over
// the encoder's L x D output per chunk finds it before any decoding.
kelvo::Status check_encoder_output(const Array& encoded, const encoder::ConformerEncoder& encoder) {
  KELVO_ASSIGN_OR_RETURN(const bool finite, ops::all_finite(encoded));
  if (!finite) {
    return Error::msg("Cohere encoder output holds NaN or infinity: the model's weights in " + encoder.weights_file() +
                      " or its audio features are not finite");
  }
  return kelvo::ok_status();
}

}  // namespace

uint64_t token_budget(uint64_t max_new_tokens, size_t max_sequence_length, size_t prompt_length) {
  // The comparison comes first because the unsigned subtraction would wrap for a prompt longer
  // than the limit. With a limit of 100 and a prompt of 10 the room is 90, so a request for 256
  // tokens is cut to 90.
  const uint64_t room = prompt_length > max_sequence_length ? 0 : max_sequence_length - prompt_length;
  return std::min(max_new_tokens, room);
}

// An empty optional means cancelled, whereas an engaged but empty vector means that nothing was
// generated. The end token is never part of the result.
Result<std::optional<std::vector<uint32_t>>> greedy_single(TokenStepper& stepper,
                                                           const std::vector<uint32_t>& prompt,
                                                           uint32_t end_of_text, uint64_t budget,
                                                           const std::atomic<bool>* cancel) {
  int32_t candidate = 0;
  // The prompt goes in one id at a time to fill the cache. Each prediction overwrites the one
  // before, so only the one after the last prompt id starts the generation.
  for (size_t j = 0; j < prompt.size(); ++j) {
    KELVO_ASSIGN_OR_RETURN(const int32_t id, to_i32(prompt[j]));
    KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, stepper.step({id}, j));
    candidate = next.front();
  }
  std::vector<uint32_t> out;
  if (budget == 0) return std::optional<std::vector<uint32_t>>(std::move(out));
  KELVO_ASSIGN_OR_RETURN(const int32_t end_id, to_i32(end_of_text));
  for (uint64_t i = 0; i < budget; ++i) {
    if (candidate == end_id) break;
    // The flag is polled at tokens 0, 8, 16 and so on, so up to eight more steps may run after it
    // is set. Tokens gathered so far are dropped.
    if (cancel != nullptr && i % 8 == 0 && cancel->load(std::memory_order_acquire)) {
      return std::optional<std::vector<uint32_t>>();
    }
    KELVO_ASSIGN_OR_RETURN(const uint32_t token, to_u32(candidate));
    out.push_back(token);
    // Generated token i sits right after the prompt: with 4 prompt ids and a budget of 3, the
    // steps use positions 4, 5 and 6. The prediction from the last of them is not used.
    KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, stepper.step({candidate}, prompt.size() + i));
    candidate = next.front();
  }
  return std::optional<std::vector<uint32_t>>(std::move(out));
}

// All rows share the same prompt and advance together, so a single position is valid for the whole
// batch. Row r of the result belongs to row r of the stepper.
Result<std::vector<std::vector<uint32_t>>> greedy_batch(TokenStepper& stepper, size_t rows,
                                                        const std::vector<uint32_t>& prompt,
                                                        uint32_t end_of_text, uint64_t budget) {
  std::vector<int32_t> predicted(rows, 0);
  for (size_t j = 0; j < prompt.size(); ++j) {
    KELVO_ASSIGN_OR_RETURN(const int32_t id, to_i32(prompt[j]));
    KELVO_ASSIGN_OR_RETURN(predicted, stepper.step(std::vector<int32_t>(rows, id), j));
  }
  std::vector<std::vector<uint32_t>> out(rows);
  if (budget == 0) return out;
  KELVO_ASSIGN_OR_RETURN(const int32_t end_id, to_i32(end_of_text));
  std::vector<bool> finished(rows, false);
  const size_t end_position = prompt.size() + budget;
  for (size_t p = prompt.size(); p < end_position; ++p) {
    // Every step needs one id per row, so finished rows are padded with the end token. With
    // predictions 7 and end, row 0 gains 7 and the ids fed are 7 and end.
    std::vector<int32_t> fed(rows, end_id);
    bool appended = false;
    for (size_t r = 0; r < rows; ++r) {
      // Finishing is permanent: whatever the decoder predicts later for a padded row is ignored.
      if (finished[r] || predicted[r] == end_id) {
        finished[r] = true;
        continue;
      }
      KELVO_ASSIGN_OR_RETURN(const uint32_t token, to_u32(predicted[r]));
      out[r].push_back(token);
      fed[r] = predicted[r];
      appended = true;
    }
    // Once no row has gained a token, all are finished and the remaining budget is skipped without
    // another decoder step.
    if (!appended) break;
    KELVO_ASSIGN_OR_RETURN(predicted, stepper.step(fed, p));
  }
  return out;
}

Result<std::optional<Generation>> generate_tokens_cancellable(
    const Array& features, size_t valid_frames, const encoder::ConformerEncoder& encoder,
    const decoder::TransformerDecoder& decoder, const std::vector<uint32_t>& prompt, uint32_t end_of_text,
    uint64_t max_new_tokens, const std::atomic<bool>* cancel, GenerationTrace* trace) {
  // The trace start below is prompt.size() - 1, which would wrap for an empty prompt.
  if (prompt.empty()) return Error::msg("Cohere prompt must not be empty");
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::optional<Generation>();
  Generation g;
  const auto encode_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(std::optional<encoder::EncoderOutput> encoded,
                         encoder.forward(features, valid_frames, cancel));
  if (!encoded) return std::optional<Generation>();
  // Evaluation is forced before the clock is read, so the encoder's work is counted as encoder
  // time and not as decode time.
  KELVO_TRY(encoded->encoded.eval());
  KELVO_TRY(check_encoder_output(encoded->encoded, encoder));
  g.timings.encoder_time = since(encode_start);
  g.encoder_length = encoded->length;
  // Copying the encoder output out for a trace falls between the two timed spans and so distorts
  // neither.
  if (trace != nullptr) {
    KELVO_ASSIGN_OR_RETURN(trace->encoder_rows, encoded->encoded.to_vec_f32());
  }

  const auto decode_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(decoder::CrossPairs cross, decoder.precompute_cross_kv(encoded->encoded));
  const uint64_t budget = token_budget(max_new_tokens, decoder.max_sequence_length(), prompt.size());
  // Prompt plus budget is exactly the number of positions greedy_single can feed, so the cache
  // needs no more. Tracing starts at the last prompt position, whose logits choose the first
  // generated token.
  DecoderStepper stepper(decoder, cross, prompt.size() + budget, trace, prompt.size() - 1);
  KELVO_ASSIGN_OR_RETURN(std::optional<std::vector<uint32_t>> tokens,
                         greedy_single(stepper, prompt, end_of_text, budget, cancel));
  if (!tokens) return std::optional<Generation>();
  g.tokens = std::move(*tokens);
  g.timings.decode_time = since(decode_start);
  return std::optional<Generation>(std::move(g));
}

Result<BatchGeneration> generate_tokens_batch(const Array& features, const std::vector<size_t>& valid_frames,
                                              const encoder::ConformerEncoder& encoder,
                                              const decoder::TransformerDecoder& decoder,
                                              const std::vector<uint32_t>& prompt, uint32_t end_of_text,
                                              uint64_t max_new_tokens) {
  if (valid_frames.empty() || prompt.empty()) return Error::msg("Cohere batch and prompt must not be empty");
  BatchGeneration g;
  const auto encode_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(const int32_t frames, features.dim(1));
  KELVO_ASSIGN_OR_RETURN(const int32_t width, features.dim(2));
  std::vector<Array> outputs;
  // Each row is encoded on its own as a batch of one, with its own valid frame count. The first
  // axis of features must therefore hold at least valid_frames.size() rows.
  for (size_t r = 0; r < valid_frames.size(); ++r) {
    const int32_t row = static_cast<int32_t>(r);
    KELVO_ASSIGN_OR_RETURN(Array slice, ops::slice(features, {row, 0, 0}, {row + 1, frames, width}));
    KELVO_ASSIGN_OR_RETURN(std::optional<encoder::EncoderOutput> encoded,
                           encoder.forward(slice, valid_frames[r]));
    KELVO_TRY(encoded->encoded.eval());
    KELVO_TRY(check_encoder_output(encoded->encoded, encoder));
    g.encoder_lengths.push_back(encoded->length);
    outputs.push_back(std::move(encoded->encoded));
  }
  std::vector<const Array*> parts;
  // Pointers are taken only after the loop above, because growing outputs could move its elements.
  for (const Array& a : outputs) parts.push_back(&a);
  KELVO_ASSIGN_OR_RETURN(Array joined, ops::cat(parts, 0));
  // The joined array is evaluated before the per-row outputs are released, and the join counts as
  // encoder time.
  KELVO_TRY(joined.eval());
  outputs.clear();
  g.timings.encoder_time = since(encode_start);

  const auto decode_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(decoder::CrossPairs cross, decoder.precompute_cross_kv(joined));
  const uint64_t budget = token_budget(max_new_tokens, decoder.max_sequence_length(), prompt.size());
  // With a null trace nothing is recorded, so the start position of 0 has no effect.
  DecoderStepper stepper(decoder, cross, prompt.size() + budget, nullptr, 0);
  KELVO_ASSIGN_OR_RETURN(g.tokens, greedy_batch(stepper, valid_frames.size(), prompt, end_of_text, budget));
  g.timings.decode_time = since(decode_start);
  return g;
}

}  // namespace kelvo_mlx_cohere::inference

/*
 * Checks a block of guessed token ids in one decoder pass and keeps the leading guesses the model
 * itself would have produced. The pad variant builds such a block from the pending id and repeated
 * pad ids, runs the general step, then adds to the counters in rt.decode. The step reads the
 * caller's caches as const and returns grown ones, trimmed back to the accepted tokens. The
 * remaining functions choose the pad id, record generated ids for that choice, and decide whether
 * pad speculation may run.
 */
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"

#include <algorithm>

#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::Stream;

namespace {

// Sticks at the maximum so that a huge position plus length cannot wrap to a small number and pass
// the row check.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An array without dimensions has no rows, and a negative dimension counts as zero before the
// unsigned cast.
uint64_t row_count(const Array& audio) {
  const auto shape = audio.shape();
  return shape.empty() ? 0 : static_cast<uint64_t>(std::max(shape[0], 0));
}

kelvo::Error rows_exceeded(uint64_t position, uint64_t n, uint64_t rows) {
  return kelvo::Error::msg(
      "speculative verify rows exceed audio embeddings: pos=" + std::to_string(position) +
      ", draft=" + std::to_string(n) + ", audio=" + std::to_string(rows));
}

}  // namespace

// draft_ids[0] is the pending id, already decided; only the ids after it are guesses. Row i of the
// block is the embedding of id i plus the audio row position + i, so audio must have two
// dimensions.
kelvo::Result<SpeculativeVerifyOutput> speculative_verify_step(
    MlxRealtimeRuntime& rt, const RuntimeQuantizedEmbeddingWeight& embedding,
    std::span<const int32_t> draft_ids, uint64_t layer_count, const Array& audio,
    const std::vector<DecoderKvCache>& caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    uint64_t position, const Stream& s) {
  const uint64_t n = draft_ids.size();
  // With fewer than two ids there is no guess to check, and n - 1 below relies on this too.
  if (n < 2) return kelvo::Error::msg("speculative verify requires draft_len >= 2");
  const std::vector<int32_t> ids(draft_ids.begin(), draft_ids.end());
  KELVO_ASSIGN_OR_RETURN(Array embedded, decoder_embedding_rows_f32(embedding, ids, s));
  const uint64_t rows = row_count(audio);
  if (add_saturating(position, n) > rows) return rows_exceeded(position, n, rows);
  const auto audio_shape = audio.shape();
  // The casts cannot lose bits: position + n is at most the row count, which itself came from a
  // 32-bit dimension.
  const int32_t p = static_cast<int32_t>(position);
  const int32_t count = static_cast<int32_t>(n);
  KELVO_ASSIGN_OR_RETURN(Array audio_rows, audio.slice({p, 0}, {p + count, audio_shape[1]}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(const DType type, embedded.dtype());
  // Audio is brought to the embedding's type so that the sum keeps that type.
  KELVO_ASSIGN_OR_RETURN(Array audio_typed, audio_rows.astype(type, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, embedded.add(audio_typed, s));
  KELVO_ASSIGN_OR_RETURN(Array hidden, sum.contiguous(false, s));

  // No window: a block needs concat-grown caches; the emulated window masks it.
  std::vector<int32_t> next_ids;
  std::vector<DecoderKvCache> grown;
  if (caches.empty()) {
    // A block from nothing: every layer starts a fresh cache.
    KELVO_ASSIGN_OR_RETURN(DecoderStackOutput out,
                           decoder_layers_logits_from_hidden_with_cache(
                               rt, layer_count, std::move(hidden), nullptr, delay_tokens,
                               cache_position_offset, std::nullopt, false, s));
    next_ids = std::move(out.probe.next_token_ids);
    grown = std::move(out.caches);
  } else {
    KELVO_ASSIGN_OR_RETURN(DecoderStackArraysOutput out,
                           decoder_layers_logits_arrays_from_hidden_with_cache(
                               rt, layer_count, std::move(hidden), caches, delay_tokens,
                               cache_position_offset, std::nullopt, s));
    KELVO_ASSIGN_OR_RETURN(next_ids, out.arrays.next_token_ids.to_vec_i32());
    // Non-finite logits fail the step before any id taken from them is accepted or traced.
    KELVO_TRY(rt.require_finite({&out.arrays.logits_finite}, "decoder logits"));
    grown = std::move(out.caches);
  }
  // The indexing below reaches up to next_ids[n - 1], so a short result must stop here.
  if (next_ids.size() != n) {
    return kelvo::Error::msg("speculative verify expected " + std::to_string(n) + " ids, got " +
                             std::to_string(next_ids.size()));
  }
  // next_ids[i] is the model's choice after ids[i], so it is compared with ids[i + 1]. For ids {5,
  // 9, 9, 9} and next_ids {9, 9, 4, 2} two guesses match: out_ids becomes {5, 9, 9} and
  // next_pending is 4, the model's own choice at the first mismatch.
  uint64_t accepted = 0;
  while (accepted < n - 1 && next_ids[accepted] == ids[accepted + 1]) ++accepted;

  const uint64_t cached_before = caches.empty() ? 0 : caches.front().cached_tokens;
  append_speculative_trace(SpeculativeTrace{position, ids[0], n, accepted, next_ids, cached_before});

  SpeculativeVerifyOutput result;
  result.out_ids.assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(accepted + 1));
  result.next_pending = next_ids[accepted];
  result.accepted = accepted;
  // The extra 1 is the pending token, which entered the caches along with the accepted guesses.
  // With 100 tokens cached before and 2 accepted, 103 are kept; a block of 4 had grown them to
  // 104.
  const uint64_t kept =
      add_saturating(add_saturating(caches.empty() ? position : cached_before, accepted), 1);
  KELVO_TRY(trim_speculative_decoder_caches(grown, kept, s));
  if (switches::env_flag_value("KELVO_DARSK_SPEC_EVAL_AFTER_TRIM").value_or(false)) {
    KELVO_TRY(eval_decoder_caches(grown));
  }
  result.caches = std::move(grown);
  return result;
}

kelvo::Result<SpeculativeVerifyOutput> speculative_pad_verify_step(
    MlxRealtimeRuntime& rt, const RuntimeQuantizedEmbeddingWeight& embedding, int32_t pending_id,
    int32_t pad_id, uint64_t n, uint64_t layer_count, const Array& audio,
    const std::vector<DecoderKvCache>& caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    uint64_t position, const Stream& s) {
  // Refused before the block is built: n comes from a switch and may be huge.
  const uint64_t rows = row_count(audio);
  if (n >= 2 && add_saturating(position, n) > rows) return rows_exceeded(position, n, rows);
  std::vector<int32_t> draft(n, pad_id);
  // For n = 4 the block is the pending id followed by three pads. An n of 0 or 1 passes through
  // and is refused by the verify step.
  if (!draft.empty()) draft[0] = pending_id;
  KELVO_ASSIGN_OR_RETURN(SpeculativeVerifyOutput out,
                         speculative_verify_step(rt, embedding, draft, layer_count, audio, caches,
                                                 delay_tokens, cache_position_offset, position, s));
  saturating_add(rt.decode.spec_verify_calls, 1);
  // The pending id is no guess, so n - 1 is counted. It cannot wrap, as the step has already
  // failed for n below 2.
  saturating_add(rt.decode.spec_drafted_tokens, n - 1);
  saturating_add(rt.decode.spec_accepted_tokens, out.accepted);
  return out;
}

std::optional<int32_t> spec_pad_token_id(const MlxRealtimeRuntime& rt) {
  return choose_spec_pad_token_id(switches::speculative_pad_token_id_override(),
                                  config::QuantizationConfig::from_model_summary(rt.config.model_config),
                                  rt.decode.generated_id_counts, rt.decode.generated_ids_observed);
}

void spec_observe_generated_ids(MlxRealtimeRuntime& rt, bool enabled, std::span<const int32_t> ids) {
  observe_generated_ids(rt.decode.generated_id_counts, rt.decode.generated_ids_observed, enabled, ids);
}

std::pair<bool, uint64_t> speculative_pad_decode_tokens_for_runtime(const MlxRealtimeRuntime& rt) {
  const std::optional<uint64_t> n = switches::speculative_pad_decode_tokens();
  const bool allowed =
      n.has_value() && is_q4_affine(config::QuantizationConfig::from_model_summary(rt.config.model_config));
  // The count is filled in even when the first member is false, so callers must test that member
  // first.
  return {allowed, n.value_or(0)};
}

}  // namespace mlx_voxtral_realtime::darsk_backend

// The final verification pass: a one-shot decode that takes the previous decode's ids as a draft
// and checks them in blocks. Where the decoder departs from the draft it searches the next 24
// draft ids for the place where they agree again; once verification ends, pad verification and
// serial steps finish the decode. The ids always equal plain serial greedy decoding.
#include <algorithm>
#include <chrono>

#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder_kv_cache.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::Stream;

namespace {

using Clock = std::chrono::steady_clock;

// This cap applies to draft blocks and pad blocks alike, whatever larger size the switches ask
// for.
constexpr uint64_t kMaxBlockTokens = 16;
// The count includes the cursor itself: with the cursor at 40, candidates run from 40 to 63, or to
// the draft's end if that is nearer.
constexpr uint64_t kResyncLookahead = 24;
constexpr uint64_t kResyncContext = 3;
// Bounds the serial work of one slice, so control returns to the caller, which updates counters
// and checks for progress, after at most this many single steps.
constexpr uint64_t kSliceSerialSteps = 8;

uint64_t elapsed_us(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// The operands are unsigned, so a plain subtraction would wrap to a huge count when b exceeds a.
// Block sizes rely on getting 0 here instead.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t audio_rows(const Array& audio) {
  const auto shape = audio.shape();
  return shape.empty() ? 0 : static_cast<uint64_t>(std::max(shape[0], 0));
}

// The offset is the number of positions the caches no longer hold: position 100 with 60 cached
// tokens gives 40. It reads the first cache as standing for all layers, so both the position and
// the caches must be up to date before the call.
void recompute_offset(FreshFinalDecodeState& st) {
  st.cache_position_offset = sub_floor(st.position, st.caches.empty() ? 0 : st.caches.front().cached_tokens);
}

// A snapshot of the state's running totals, taken before a slice so that only the slice's own
// increase is added to the runtime's counters, which span several decodes.
struct PassCounters {
  uint64_t verify_calls, proposed_comparisons, accepted_comparisons, mismatches;
  uint64_t spec_verify_calls, spec_drafted_tokens, spec_accepted_tokens;
  static PassCounters of(const FreshFinalDecodeState& st) {
    return {st.verify_calls,      st.proposed_comparisons, st.accepted_comparisons, st.mismatches,
            st.spec_verify_calls, st.spec_drafted_tokens,  st.spec_accepted_tokens};
  }
};

// Commits a verified block. The caches and the position must change before the offset is
// recomputed from them. The ids in out_ids become generated, while next_pending is predicted but
// not yet fed, so it stays out of generated_ids until a later step commits it.
void apply_verify(FreshFinalDecodeState& st, SpeculativeVerifyOutput out) {
  st.caches = std::move(out.caches);
  st.position += out.out_ids.size();
  recompute_offset(st);
  st.generated_ids.insert(st.generated_ids.end(), out.out_ids.begin(), out.out_ids.end());
  st.pending_id = out.next_pending;
}

// The draft position within [cursor, end) holding the pending id whose preceding draft ids best
// match the last generated ids; nothing when none qualifies.
std::optional<uint64_t> resync_search(const FreshFinalDecodeState& st, uint64_t end,
                                      std::optional<int32_t> pad_id) {
  // A pad id tends to recur through a draft, so a lone match on it says little about the position.
  // This flag makes the loop below ask for at least one agreeing neighbour as well.
  const bool pad_pending = pad_id && *pad_id == st.pending_id;
  const uint64_t generated = st.generated_ids.size();
  std::optional<uint64_t> best;
  uint64_t best_score = 0;
  for (uint64_t j = st.draft_cursor; j < end; ++j) {
    if (st.draft_ids[j] != st.pending_id) continue;
    uint64_t score = 0;
    // Limits the look back to the ids that exist on both sides: j = 2 in the draft allows at most
    // two neighbours, and this keeps both index subtractions below from wrapping.
    const uint64_t context = std::min({generated, kResyncContext, j});
    for (uint64_t k = 0; k < context; ++k) {
      const uint64_t draft_index = j - 1 - k;
      // The id at the cursor is the one the decoder departed from, so it is expected to differ. It
      // neither scores nor ends the comparison. With draft A X C B, the cursor on X, and generated
      // ids A Y C with B pending, C matches, X is passed over and A matches, giving a score of 2.
      if (draft_index == st.draft_cursor) continue;
      if (st.draft_ids[draft_index] != st.generated_ids[generated - 1 - k]) break;
      ++score;
    }
    if (pad_pending && score == 0) continue;
    // Only a strictly better score replaces the candidate, so among equals the earliest position
    // wins and the fewest draft ids are skipped.
    if (!best || score > best_score) {
      best = j;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

// Returns whether draft blocks may be used and the configured block size. Without a configured
// size or a known quantization the answer is no. Otherwise 4-bit weights need affine mode with a
// nonzero group size, and 8-bit weights need Mxfp8 with groups of 32 plus their own switch. Other
// bit widths leave it disabled, yet the size is still returned, so callers must test the flag
// first.
std::pair<bool, uint64_t> MlxRealtimeRuntime::final_draft_verify_tokens_for_runtime() const {
  const std::optional<uint64_t> n = switches::final_draft_verify_tokens();
  if (!n) return {false, 0};
  const auto q = config::QuantizationConfig::from_model_summary(config.model_config);
  if (!q) return {false, *n};
  bool enabled = false;
  if (q->bits == 4) {
    enabled = q->mode == config::QuantizationMode::Affine && q->group_size != 0;
  } else if (q->bits == 8) {
    enabled = q->mode == config::QuantizationMode::Mxfp8 && q->group_size == 32 &&
              switches::final_draft_verify_mxfp8_enabled();
  }
  return {enabled, *n};
}

// Feeds the pending id as one token and reads the next prediction back to the host. The id is
// appended before the decoder runs, so an error leaves the state partly advanced; callers pass the
// error up and do not retry on the same state.
kelvo::Status MlxRealtimeRuntime::checkpoint_serial_step(FreshFinalDecodeState& st, const Stream& s) {
  st.generated_ids.push_back(st.pending_id);
  KELVO_ASSIGN_OR_RETURN(Array hidden, decoder_token_embedding_with_audio_row(
                                           *this, st.pending_id, st.audio_embeddings, st.position, s));
  KELVO_ASSIGN_OR_RETURN(DecoderStackArraysOutput out,
                         decoder_layers_logits_arrays_from_hidden_with_cache(
                             *this, st.decoder_layers, std::move(hidden), st.caches, st.delay_tokens,
                             st.cache_position_offset, std::nullopt, s));
  st.caches = std::move(out.caches);
  st.position += 1;
  // Must follow both the new caches and the new position, since the next forward run is given this
  // offset.
  recompute_offset(st);
  st.last_logits_shape = out.arrays.logits_shape;
  // This path keeps no probe values, so those left by the prefill are dropped rather than reported
  // beside a later step's logits shape.
  st.last_probe_shape.clear();
  st.last_probe_values.clear();
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, out.arrays.next_token_ids.to_vec_i32());
  // Checked before the id becomes pending, because an argmax over non-finite logits would still
  // yield an id that looks ordinary.
  KELVO_TRY(require_finite({&out.arrays.logits_finite}, "decoder logits"));
  if (next.empty()) return kelvo::Error::msg("checkpoint serial step produced no token");
  st.pending_id = next.front();
  // Evaluating the caches now and then keeps MLX's lazy graph from growing across steps. An
  // interval of 4 acts after 4, 8 and 12 generated ids; unset, 0 and 1 all mean no periodic
  // evaluation.
  const std::optional<uint64_t> k = switches::decoder_cache_eval_interval();
  if (k && *k > 1 && st.generated_ids.size() % *k == 0) KELVO_TRY(eval_decoder_caches(st.caches));
  if (switches::clear_cache_each_step_enabled()) clear_mlx_buffer_cache();
  return kelvo::ok_status();
}

// Advances the decode by a bounded amount: one verified draft block, a few resync steps, one pad
// block, or up to eight serial steps. The caller repeats it until the budget is spent or the end
// id is pending. Everything that must survive between slices, such as the cursor, the shift and
// the stop reason, lives in st.
kelvo::Status MlxRealtimeRuntime::fresh_final_decode_slice(FreshFinalDecodeState& st, uint64_t& resyncs) {
  const Stream& s = draft_stream();
  std::optional<RuntimeQuantizedEmbeddingWeight> embedding;
  if (switches::gpu_token_q4_embedding_enabled()) {
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight weight, load_quantized_embedding());
    embedding = std::move(weight);
  }
  const uint64_t rows = audio_rows(st.audio_embeddings);
  const uint64_t draft_len = st.draft_ids.size();
  // Counts this slice's serial steps. Once it is above zero the slice returns instead of starting
  // a block, so serial and block work are not mixed in one slice.
  uint64_t serial_steps = 0;

  // A resync step: one serial step while looking for the draft again.
  const auto resync_step = [&]() -> kelvo::Status {
    // The shift counts the serial steps taken since the decoder left the draft, and so also tells
    // how far the draft would have moved on had the two stayed aligned.
    st.resync_shift += 1;
    saturating_add(resyncs, 1);
    KELVO_TRY(checkpoint_serial_step(st, s));
    serial_steps += 1;
    return kelvo::ok_status();
  };

  // A. Draft verification.
  while (st.draft_verification) {
    if (st.budget_reached() || st.at_eos() || st.draft_cursor >= draft_len) break;
    if (st.draft_ids[st.draft_cursor] == st.pending_id) {
      if (serial_steps > 0) return kelvo::ok_status();
      // The block may not pass the step budget, the configured size, the audio rows or the draft.
      // With 10 steps left, a block size of 16, 5 audio rows left and 40 draft ids left, n is 5.
      const uint64_t n = std::min({sub_floor(st.max_steps, st.generated_ids.size()), st.verify_block_tokens,
                                   sub_floor(rows, st.position), draft_len - st.draft_cursor});
      // The first id of a block is the pending id, which is already settled, so a block of one
      // would have nothing to check. The serial tail takes over.
      if (n < 2) {
        st.draft_verification = false;
        st.stop_reason = "block_too_small";
        break;
      }
      // fresh_final_decode turns verification on only when the embedding switch is on, so this
      // guards against a state set up in another way.
      if (!embedding) return kelvo::Error::msg("checkpoint draft verification requires token embedding");
      const std::span<const int32_t> block(st.draft_ids.data() + st.draft_cursor, n);
      KELVO_ASSIGN_OR_RETURN(
          SpeculativeVerifyOutput out,
          speculative_verify_step(*this, *embedding, block, st.decoder_layers, st.audio_embeddings, st.caches,
                                  st.delay_tokens, st.cache_position_offset, st.position, s));
      // The accepted count and the number of ids are read here because the next lines move out
      // into the state.
      const uint64_t accepted = out.accepted;
      st.draft_cursor += out.out_ids.size();
      apply_verify(st, std::move(out));
      saturating_add(st.verify_calls, 1);
      // A block of n ids makes n - 1 comparisons, as its first id is not in question. With n = 8,
      // seven accepted is a full match, and five accepted counts as one mismatch.
      saturating_add(st.proposed_comparisons, n - 1);
      saturating_add(st.accepted_comparisons, accepted);
      if (accepted + 1 < n) saturating_add(st.mismatches, 1);
      // A block that accepts nothing keeps the shift, so a chance match on a single id does not
      // grant a fresh set of resync tries.
      if (accepted > 0) st.resync_shift = 0;
      // Gives up when under half of the comparisons succeed, but not before two blocks have run.
      // After two blocks of 16 there are 30 comparisons: 14 accepted stops (28 < 30), 15 goes on.
      // The wide type keeps the doubling from overflowing.
      const bool low = st.verify_calls >= 2 &&
                       static_cast<unsigned __int128>(st.accepted_comparisons) * 2 < st.proposed_comparisons;
      if (low) {
        st.draft_verification = false;
        st.stop_reason = "low_acceptance";
      } else if (st.budget_reached()) {
        st.draft_verification = false;
        st.stop_reason = st.at_eos() ? "eos" : "budget";
      } else if (st.at_eos()) {
        st.draft_verification = false;
        st.stop_reason = "eos";
      } else if (st.draft_cursor >= draft_len) {
        st.draft_verification = false;
        st.stop_reason = "draft_exhausted";
      }
      maybe_clear_mlx_cache();
      return kelvo::ok_status();
    }
    // The decoder has left the draft.
    if (st.resync_shift == 0) {
      // On the first departure one serial step is taken before any search, so that the decoder's
      // own choice is committed and the next prediction can be compared with the draft.
      KELVO_TRY(resync_step());
      if (serial_steps == kSliceSerialSteps) return kelvo::ok_status();
      continue;
    }
    const uint64_t end = std::min(draft_len, st.draft_cursor + kResyncLookahead);
    std::optional<uint64_t> target;
    // Tries equal-length replacement first: if the decoder changed one id at draft position 40,
    // then after one serial step its pending id should equal draft id 41. The wider search handles
    // insertions and omissions.
    const uint64_t shifted = st.draft_cursor + st.resync_shift;
    if (shifted < end && st.draft_ids[shifted] == st.pending_id) {
      target = shifted;
    } else {
      target = resync_search(st, end, spec_pad_token_id(*this));
    }
    if (target) {
      // Draft ids between the old cursor and the target are skipped, not generated. The pending id
      // now equals the id at the cursor, so the next pass of the loop, or the next slice, starts a
      // block there.
      st.draft_cursor = *target;
      st.resync_shift = 0;
      saturating_add(resyncs, 1);
      if (serial_steps > 0) return kelvo::ok_status();
      continue;
    }
    // Two serial steps have each been followed by a search without success, so the draft is
    // abandoned and the rest is decoded without it.
    if (st.resync_shift > 1) {
      st.draft_verification = false;
      st.stop_reason = "resync_exhausted";
      break;
    }
    KELVO_TRY(resync_step());
    if (serial_steps == kSliceSerialSteps) return kelvo::ok_status();
  }

  // B. Tail.
  if (!st.draft_verification && st.stop_reason.empty()) {
    // Reached when verification was off from the start, since every other way of ending it has
    // already set a reason.
    st.stop_reason = draft_len > 0 ? "disabled" : "no_draft";
  } else if (st.draft_verification && st.draft_cursor >= draft_len) {
    st.draft_verification = false;
    st.stop_reason = "draft_exhausted";
  }
  // Resync steps already count as this slice's progress, so the tail is left to the next slice.
  if (st.budget_reached() || st.at_eos() || serial_steps > 0) return kelvo::ok_status();

  const std::optional<int32_t> pad = spec_pad_token_id(*this);
  // A pending pad often starts a run of pads, so a block made up of pads is proposed and checked
  // in one forward run, just like a draft block. If fewer than two ids fit, control falls through
  // to the serial steps.
  if (embedding && st.spec_pad_enabled && pad && *pad == st.pending_id) {
    const uint64_t n = std::min(
        {sub_floor(st.max_steps, st.generated_ids.size()), st.spec_pad_tokens, sub_floor(rows, st.position)});
    if (n >= 2) {
      std::vector<int32_t> block(n, *pad);
      block[0] = st.pending_id;
      KELVO_ASSIGN_OR_RETURN(
          SpeculativeVerifyOutput out,
          speculative_verify_step(*this, *embedding, block, st.decoder_layers, st.audio_embeddings, st.caches,
                                  st.delay_tokens, st.cache_position_offset, st.position, s));
      const uint64_t accepted = out.accepted;
      apply_verify(st, std::move(out));
      saturating_add(st.spec_verify_calls, 1);
      saturating_add(st.spec_drafted_tokens, n - 1);
      saturating_add(st.spec_accepted_tokens, accepted);
      if (switches::clear_cache_each_step_enabled()) clear_mlx_buffer_cache();
      return kelvo::ok_status();
    }
  }
  for (uint64_t i = 0; i < kSliceSerialSteps; ++i) {
    if (st.budget_reached() || st.at_eos()) break;
    KELVO_TRY(checkpoint_serial_step(st, s));
    if (st.spec_pad_enabled) {
      const std::optional<int32_t> next_pad = spec_pad_token_id(*this);
      // Leaves the serial loop early so that the next slice can try a whole pad block.
      if (next_pad && *next_pad == st.pending_id) break;
    }
  }
  return kelvo::ok_status();
}

// Prefills the decoder from the prompt and audio, prepares the draft, then runs slices in two
// phases: first while the draft is in use, then until the budget or the end id. It uses neither a
// stored decoder cache nor a sliding window. Timings and counters are written to the runtime's
// decode state, and the result is returned as a probe.
kelvo::Result<CachedGreedyDecodeProbe> MlxRealtimeRuntime::fresh_final_decode(
    const std::vector<int32_t>& prompt, Array audio_in, uint64_t encoder_layers, uint64_t max_steps,
    const std::optional<std::vector<int32_t>>& draft_in) {
  const Array audio = std::move(audio_in);
  RuntimeDecodeState& d = decode;
  d.emulated_decoder_window.reset();
  const Stream& s = draft_stream();
  std::vector<int32_t> draft = draft_in.value_or(std::vector<int32_t>{});
  const Clock::time_point pass_start = Clock::now();
  const Clock::time_point prefill_start = pass_start;

  const auto shape = audio.shape();
  if (shape.size() != 2)
    return kelvo::Error::msg("fresh-final audio embeddings shape mismatch: " + shape_text(shape));
  const uint64_t rows = static_cast<uint64_t>(std::max(shape[0], 0));
  const int32_t width = shape[1];
  // The prefill covers positions that have both a prompt id and an audio row: 39 prompt ids with
  // 20 rows give a prefix of 20.
  const uint64_t prefix = std::min<uint64_t>(rows, prompt.size());
  if (prefix == 0) return kelvo::Error::msg("fresh-final decode produced zero prefix tokens");
  if (!config.model_config || !config.model_config->n_layers) {
    return kelvo::Error::msg("fresh-final decode requires model_config.n_layers");
  }
  const uint64_t layers = *config.model_config->n_layers;
  // The configured delay wins. Otherwise it comes from the prompt length: 39 ids give 6, and 32 or
  // fewer give 0 instead of wrapping.
  const uint64_t delay =
      config.model_config->default_num_delay_tokens.value_or(prompt.size() > 32 ? prompt.size() - 33 : 0);

  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(Array embedded, decoder_embedding_rows_f32(embedding, prompt, s));
  const auto es = embedded.shape();
  if (es.size() != 2 || es[0] != static_cast<int32_t>(prompt.size()) || es[1] != width) {
    return kelvo::Error::msg("fresh-final prefix shape mismatch: prompt=" + shape_text(es) +
                             ", audio=" + shape_text(shape));
  }
  const int32_t p = static_cast<int32_t>(prefix);
  KELVO_ASSIGN_OR_RETURN(Array prompt_rows, embedded.slice({0, 0}, {p, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array prompt_c, prompt_rows.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array audio_rows_p, audio.slice({0, 0}, {p, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array audio_c, audio_rows_p.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(const DType type, prompt_c.dtype());
  // The audio rows take the prompt rows' type, so the sum keeps that type rather than being
  // promoted.
  KELVO_ASSIGN_OR_RETURN(Array audio_t, audio_c.astype(type, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, prompt_c.add(audio_t, s));
  KELVO_ASSIGN_OR_RETURN(Array hidden, sum.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(DecoderStackOutput prefill,
                         decoder_layers_logits_from_hidden_with_cache(
                             *this, layers, std::move(hidden), nullptr, delay, 0, std::nullopt, false, s));
  if (prefill.probe.next_token_ids.empty()) return kelvo::Error::msg("fresh-final prefill produced no token");

  KELVO_ASSIGN_OR_RETURN(const std::optional<int32_t> eos, tokenizer_eos_id());
  // Cuts the draft at its first end id, so no block feeds that id or anything after it. The end id
  // may still arise as a prediction, which stops the loops while it is pending.
  if (eos) draft.erase(std::find(draft.begin(), draft.end(), *eos), draft.end());
  const uint64_t prefill_us = elapsed_us(prefill_start);

  const auto [verify_allowed, verify_n] = final_draft_verify_tokens_for_runtime();
  const uint64_t block = verify_allowed ? std::min(verify_n, kMaxBlockTokens) : 0;
  const bool dry_run = switches::env_flag_value("KELVO_DARSK_SPEC_DRY_RUN").value_or(false);
  // Verification needs at least two ids in both the block and the draft, as well as the token
  // embedding that each slice loads under the same switch.
  const bool verification =
      block >= 2 && draft.size() >= 2 && switches::gpu_token_q4_embedding_enabled() && !dry_run;

  KELVO_ASSIGN_OR_RETURN(Array audio_handle, audio.try_clone());
  FreshFinalDecodeState st{.audio_embeddings = std::move(audio_handle)};
  if (!dry_run) {
    const auto [pad_allowed, pad_n] = speculative_pad_decode_tokens_for_runtime(*this);
    st.spec_pad_enabled = pad_allowed;
    st.spec_pad_tokens = std::min(pad_n, kMaxBlockTokens);
  }
  st.caches = std::move(prefill.caches);
  st.prefix_shape = {p, width};
  st.last_logits_shape = std::move(prefill.probe.logits_shape);
  st.last_probe_shape = std::move(prefill.probe.probe_shape);
  st.last_probe_values = std::move(prefill.probe.probe_logits);
  st.draft_ids = std::move(draft);
  st.eos_id = eos;
  st.encoder_layers = encoder_layers;
  st.max_steps = max_steps;
  st.decoder_layers = layers;
  st.delay_tokens = delay;
  // Positions 0 to prefix - 1 are in the caches, so the next id fed is paired with audio row
  // prefix.
  st.position = prefix;
  st.verify_block_tokens = block;
  st.pending_id = prefill.probe.next_token_ids.back();
  st.draft_verification = verification;
  uint64_t resyncs = 0;

  const Clock::time_point loop_start = Clock::now();
  const bool observe = speculative_pad_decode_tokens_for_runtime(*this).first;

  // Phase 1: draft verification, with the runtime's counters following the state's after every
  // slice, also a failed one.
  while (st.draft_verification && !st.budget_reached() && !st.at_eos()) {
    const PassCounters before = PassCounters::of(st);
    const uint64_t resyncs_before = resyncs;
    const size_t generated_before = st.generated_ids.size();
    // The status is held until the counters are updated, and only then checked.
    kelvo::Status sliced = fresh_final_decode_slice(st, resyncs);
    if (verification) {
      saturating_add(d.draft_verify_calls, st.verify_calls - before.verify_calls);
      saturating_add(d.draft_proposed_comparisons, st.proposed_comparisons - before.proposed_comparisons);
      saturating_add(d.draft_accepted_comparisons, st.accepted_comparisons - before.accepted_comparisons);
      saturating_add(d.draft_mismatches, st.mismatches - before.mismatches);
      saturating_add(d.draft_resyncs, resyncs - resyncs_before);
    }
    saturating_add(d.spec_verify_calls, st.spec_verify_calls - before.spec_verify_calls);
    saturating_add(d.spec_drafted_tokens, st.spec_drafted_tokens - before.spec_drafted_tokens);
    saturating_add(d.spec_accepted_tokens, st.spec_accepted_tokens - before.spec_accepted_tokens);
    KELVO_TRY(sliced);
    const std::span<const int32_t> appended(st.generated_ids.data() + generated_before,
                                            st.generated_ids.size() - generated_before);
    spec_observe_generated_ids(*this, observe, appended);
    // An empty slice would make this loop spin forever. It is accepted only if it switched
    // verification off, because the loop then ends by itself.
    if (appended.empty() && st.draft_verification) {
      return kelvo::Error::msg("fresh-final draft slice made no progress");
    }
  }
  if (verification) {
    saturating_add(d.draft_verify_us, elapsed_us(loop_start));
    if (!st.stop_reason.empty()) d.draft_bail_reason = st.stop_reason;
  }

  // Phase 2: the remainder.
  while (!st.budget_reached() && !st.at_eos()) {
    const uint64_t spec_calls = st.spec_verify_calls, spec_drafted = st.spec_drafted_tokens,
                   spec_accepted = st.spec_accepted_tokens;
    const size_t generated_before = st.generated_ids.size();
    // Verification is off by now, so each slice goes straight to its tail of pad blocks or serial
    // steps.
    kelvo::Status sliced = fresh_final_decode_slice(st, resyncs);
    saturating_add(d.spec_verify_calls, st.spec_verify_calls - spec_calls);
    saturating_add(d.spec_drafted_tokens, st.spec_drafted_tokens - spec_drafted);
    saturating_add(d.spec_accepted_tokens, st.spec_accepted_tokens - spec_accepted);
    KELVO_TRY(sliced);
    const std::span<const int32_t> appended(st.generated_ids.data() + generated_before,
                                            st.generated_ids.size() - generated_before);
    spec_observe_generated_ids(*this, observe, appended);
    if (appended.empty()) return kelvo::Error::msg("fresh-final serial slice made no progress");
  }

  // Still empty only when no slice set a reason, for instance when the prefill itself predicted
  // the end id.
  if (st.stop_reason.empty()) st.stop_reason = st.at_eos() ? "eos" : "budget";
  if (verification) d.draft_bail_reason = st.stop_reason;
  const uint64_t total_us = elapsed_us(pass_start);
  d.final_decoder_last_us = total_us;
  saturating_add(d.final_decoder_total_us, total_us);
  d.final_decoder_prefill_last_us = prefill_us;
  d.final_decoder_token_loop_last_us = elapsed_us(loop_start);
  if (st.caches.empty()) return kelvo::Error::msg("fresh-final decode produced no caches");

  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = st.prefix_shape;
  probe.generated_ids = std::move(st.generated_ids);
  probe.final_cache_k_shape = st.caches.front().k.shape();
  probe.final_cache_v_shape = st.caches.front().v.shape();
  probe.last_logits_shape = std::move(st.last_logits_shape);
  probe.last_probe_shape = std::move(st.last_probe_shape);
  probe.last_probe_values = std::move(st.last_probe_values);
  probe.encoder_layers_ran = encoder_layers;
  probe.decoder_layers_ran = layers;
  // Equals the prefix plus the number of generated ids, as the position grows by one for each id
  // committed; the pending id is not counted.
  probe.final_context_tokens = st.position;
  probe.cache_layers = st.caches.size();
  return probe;
}

}  // namespace mlx_voxtral_realtime::darsk_backend

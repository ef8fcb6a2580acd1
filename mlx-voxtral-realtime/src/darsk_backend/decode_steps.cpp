// Decode steps: streaming ingest, the one-shot decode of a whole chunk (with its sequential
// reference path), and partial and final decodes over the streamed audio rows. A step never
// fails; its outcome is a reason code and, for errors, the error's outermost message.
#include <algorithm>
#include <chrono>

#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::Stream;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not run backwards, but the negative case is still mapped to 0: cast to
// unsigned, -1 would become a huge time and push the saturating totals to their limit.
uint64_t elapsed_us(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// Decides decode_ready. Bytes are compared as unsigned char against the six ASCII blanks, so any
// byte of a multi-byte UTF-8 character counts as text. An empty string gives false.
bool has_non_whitespace(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}

// Converts id by id. An id above INT32_MAX turns negative here, which the range check in the 4-bit
// branch of decoder_embedding_rows_f32 then rejects.
std::vector<int32_t> signed_ids(const std::vector<uint32_t>& prompt) {
  return std::vector<int32_t>(prompt.begin(), prompt.end());
}

// Infers the reason from counts alone. With a budget of 8, five ids mean the decode stopped early
// at the end token; eight ids mean the budget ran out, even if the next token would have been the
// end token.
const char* stop_reason_for(size_t generated, uint64_t budget) {
  return generated < budget ? "lm_l0_eos" : "lm_l0_budget_exhausted";
}

}  // namespace

// Copies the outcome into the decode state, so the last step can be read there after the caller
// has consumed the output. It leaves last_error alone: a successful ingest clears last_step_error,
// while an older last_error stays until the next decode resets it.
RuntimeStepOutput MlxRealtimeRuntime::store_decode_step_output(RuntimeStepOutput output) {
  RuntimeDecodeState& d = decode;
  d.last_decode_reason = output.decode_reason;
  d.last_transcript = output.transcript;
  d.last_step_error = output.error;
  d.prompt_tokens_used = output.prompt_tokens_used;
  d.attempted_decode = output.attempted_decode;
  d.decode_ready = output.decode_ready;
  return output;
}

// With full unset the chunk is only ingested and max_new_tokens is ignored; with full set the
// chunk is encoded and decoded from scratch, apart from the rows streamed so far. Each path ends
// in store_decode_step_output, so state and return value agree.
RuntimeStepOutput MlxRealtimeRuntime::decode_step(const MelChunk& chunk, bool full, uint64_t max_new_tokens,
                                                  const std::optional<std::vector<uint32_t>>& prompt) {
  RuntimeDecodeState& d = decode;
  saturating_add(d.decode_calls, 1);
  RuntimeStepOutput out;
  out.prompt_tokens_used = prompt ? prompt->size() : 0;

  if (!full) {
    kelvo::Status ingested = ingest_realtime_mel(chunk);
    if (!ingested.ok()) {
      d.last_error = ingested.error().message();
      out.error = ingested.error().message();
      out.decode_reason = "realtime_ingest_failed";
    } else {
      // Ingest also runs for a chunk without frames. Its success is then reported under a separate
      // reason, so a caller can tell an empty chunk from one that added audio.
      out.decode_reason = chunk.frames > 0 ? "realtime_ingested" : "not_final_chunk_no_mel_frames";
    }
    return store_decode_step_output(std::move(out));
  }

  saturating_add(d.final_decode_calls, 1);
  out.attempted_decode = true;
  // The ids of the previous decode become the draft for this one, so they are taken before the
  // record is wiped; clear() follows because a moved-from vector has unspecified contents. If this
  // step ends early or fails, the draft is gone and the next full decode starts with an empty one.
  std::vector<int32_t> draft = std::move(d.last_generated_token_ids);
  d.last_generated_token_ids.clear();
  d.last_decode_budget = 0;
  d.last_stop_reason = "none";
  d.last_transcript_len = 0;
  d.last_error.reset();
  d.greedy_probe.reset();
  // This comes before the checks below, so even a step turned down for want of a prompt drops the
  // realtime decoder cache.
  invalidate_realtime_decoder_cache("final_mel_decode_reset");

  // The first failed check names the reason, and an empty reason means that decoding may go on.
  // These outcomes leave out.error unset, since nothing has failed: there is just nothing to
  // decode.
  if (!config.model_config) {
    out.decode_reason = "missing_model_config";
  } else if (!prompt || prompt->empty()) {
    out.decode_reason = "missing_prompt_tokens";
  } else if (chunk.frames == 0) {
    out.decode_reason = "no_mel_frames";
  } else if (max_new_tokens == 0) {
    out.decode_reason = "no_decodable_tokens";
  }
  if (!out.decode_reason.empty()) return store_decode_step_output(std::move(out));

  const std::vector<int32_t> prompt_ids = signed_ids(*prompt);
  // The lambda is called on the spot. The KELVO macros return on error, and here they return into
  // decoded, where the error becomes a reason code; decode_step itself has no Result to return.
  auto decoded = [&]() -> kelvo::Result<CachedGreedyDecodeProbe> {
    KELVO_TRY(ensure_loaded());
    d.decoder_cache.reset();
    d.native_decoder_cache.reset();
    const Stream& s = draft_stream();
    MeasuredDraftSpeed& speed = measured_speed;
    saturating_add(speed.streaming.attention_us, take_attention_us());  // a streaming run's, if pending
    const Clock::time_point encoder_start = Clock::now();
    KELVO_ASSIGN_OR_RETURN(
        EncoderAudioEmbeddingsArrays encoded,
        encoder_audio_embeddings_arrays_from_mel_values(chunk.values, chunk.bins, chunk.frames, s));
    // The reference path leaves before the timing below, so it adds nothing to the whole-chunk or
    // verify speeds, and the draft goes unused.
    if (switches::final_sequential_decode_enabled()) {
      return sequential_final_decode(prompt_ids, std::move(encoded.audio_embeddings), encoded.layers_ran,
                                     max_new_tokens);
    }
    const uint64_t encoder_us = elapsed_us(encoder_start);
    d.final_encoder_last_us = encoder_us;
    saturating_add(d.final_encoder_total_us, encoder_us);
    // The counter was drained just before the encoder started, so this reading holds the attention
    // time of this encoder run and not that of earlier streaming.
    const uint64_t attention_us = take_attention_us();
    // Work is counted in halved frames, an odd last one being dropped. The pairs are each frame
    // with itself and every earlier one: 3000 mel frames give 1500 stem frames and 1500 * 1501 / 2
    // = 1125750 pairs.
    const uint64_t stem_frames = chunk.frames / 2;
    saturating_add(speed.whole.frames, stem_frames);
    saturating_add(speed.whole.pairs, stem_frames * (stem_frames + 1) / 2);
    saturating_add(speed.whole.attention_us, attention_us);
    // The two times come from separate measurements, so attention may exceed the encoder's total;
    // the test keeps the unsigned subtraction from wrapping.
    saturating_add(speed.whole.other_us, encoder_us > attention_us ? encoder_us - attention_us : 0);
    const Clock::time_point verify_start = Clock::now();
    KELVO_ASSIGN_OR_RETURN(CachedGreedyDecodeProbe probe,
                           cached_greedy_decode_from_audio_embeddings(prompt_ids, std::move(encoded.audio_embeddings),
                                                                      encoded.layers_ran, max_new_tokens, false, false,
                                                                      false, std::move(draft)));
    // Time and id count are added together and only after a successful decode, so their ratio
    // stays a true time per id.
    saturating_add(speed.verify.us, elapsed_us(verify_start));
    saturating_add(speed.verify.ids, probe.generated_ids.size());
    return probe;
  }();
  // A decode error is passed on as the text's error, so one branch below handles both a failed
  // decode and a failed id-to-text conversion. In either case the record keeps the reset values
  // set above.
  kelvo::Result<std::string> text = decoded.ok() ? decode_generated_token_ids(decoded->generated_ids)
                                                 : kelvo::Result<std::string>(decoded.error());
  if (!text.ok()) {
    d.last_error = text.error().message();
    out.error = text.error().message();
    out.decode_reason = "runtime_decode_failed";
    return store_decode_step_output(std::move(out));
  }
  CachedGreedyDecodeProbe probe = std::move(decoded).value();
  // Copied before the probe is moved into the state. These ids are also the draft of the next full
  // decode.
  d.last_generated_token_ids = probe.generated_ids;
  d.last_decode_budget = max_new_tokens;
  d.last_stop_reason = stop_reason_for(probe.generated_ids.size(), max_new_tokens);
  d.last_transcript_len = text->size();
  d.last_error.reset();
  d.greedy_probe = std::move(probe);
  // A transcript of blanks alone is still returned, but with decode_ready false and the no-tokens
  // reason.
  out.decode_ready = has_non_whitespace(*text);
  out.decode_reason = out.decode_ready ? "runtime_forward_tokenizer" : "runtime_forward_no_tokens";
  out.transcript = std::move(text).value();
  return store_decode_step_output(std::move(out));
}

// Reference decoding without cache reuse or verification: the prefix, then one host-read step
// per token.
kelvo::Result<CachedGreedyDecodeProbe> MlxRealtimeRuntime::sequential_final_decode(
    const std::vector<int32_t>& prompt, Array audio_in, uint64_t encoder_layers, uint64_t max_steps) {
  const Array audio = std::move(audio_in);
  // The layer count has no fallback, unlike the delay below, because the stack cannot be run
  // without it.
  if (!config.model_config || !config.model_config->n_layers) {
    return kelvo::Error::msg("darsk cached greedy probe requires model_config.n_layers");
  }
  const uint64_t layers = *config.model_config->n_layers;
  const Stream& s = draft_stream();
  const auto shape = audio.shape();
  if (shape.size() != 2) return kelvo::Error::msg("audio embeddings shape mismatch: " + shape_text(shape));
  if (shape[0] <= 0) return kelvo::Error::msg("cached greedy decode probe produced zero prefix tokens");
  const int32_t width = shape[1];
  // The prefix covers the positions that have both a prompt token and an audio row. A prompt of 39
  // with 200 rows gives 39; with 20 rows it gives 20, and the other 19 prompt tokens go unused.
  // The result fits int32_t because it cannot exceed shape[0].
  const int32_t prefix =
      static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(shape[0]), prompt.size()));
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(Array embedded, decoder_embedding_rows_f32(embedding, prompt, s));
  const auto es = embedded.shape();
  // Checked before slicing, since both slices use the audio's width and the addition needs equal
  // rows.
  if (es.size() != 2 || es[1] != width) {
    return kelvo::Error::msg("cached greedy prefix shape mismatch: prompt=" + shape_text(es) +
                             ", audio=" + shape_text(shape));
  }
  KELVO_ASSIGN_OR_RETURN(Array prompt_rows, embedded.slice({0, 0}, {prefix, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array audio_rows, audio.slice({0, 0}, {prefix, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(const DType type, prompt_rows.dtype());
  KELVO_ASSIGN_OR_RETURN(Array audio_typed, audio_rows.astype(type, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, prompt_rows.add(audio_typed, s));
  KELVO_ASSIGN_OR_RETURN(Array hidden, sum.contiguous(false, s));
  // A configured delay wins. Otherwise it is the prompt length beyond 33: a prompt of 39 gives 6,
  // one of 33 or fewer gives 0, and the comparison keeps the unsigned subtraction from wrapping.
  // The steps below must use this same value, as it conditions every layer.
  const uint64_t delay =
      config.model_config->default_num_delay_tokens.value_or(prompt.size() > 33 ? prompt.size() - 33 : 0);
  // A null cache makes this one causal pass over the whole prefix; it returns the caches that the
  // loop extends.
  KELVO_ASSIGN_OR_RETURN(DecoderStackOutput out,
                         decoder_layers_logits_from_hidden_with_cache(
                             *this, layers, std::move(hidden), nullptr, delay, 0, std::nullopt, true, s));
  KELVO_ASSIGN_OR_RETURN(const std::optional<int32_t> eos, tokenizer_eos_id());
  if (out.probe.next_token_ids.empty())
    return kelvo::Error::msg("cached greedy decode produced no argmax ids");
  // The stack returns one argmax id per row, and only the last row predicts the token after the
  // prefix.
  int32_t token = out.probe.next_token_ids.back();
  uint64_t position = static_cast<uint64_t>(prefix);
  std::vector<int32_t> generated;
  // A token is kept first and then fed back at its position, so the step after the last kept token
  // also runs and its prediction is dropped: four ids take the prefix pass plus four steps.
  // Without an end id the loop runs to max_steps.
  for (uint64_t i = 0; i < max_steps; ++i) {
    if (eos && token == *eos) break;
    generated.push_back(token);
    KELVO_ASSIGN_OR_RETURN(Array row,
                           decoder_token_embedding_with_audio_row(*this, token, audio, position, s));
    // The offset stays 0 because attention adds the cache's own token count to it. The step reads
    // the old caches through a pointer into out, so out is replaced only after the step has been
    // built.
    KELVO_ASSIGN_OR_RETURN(DecoderStackOutput step,
                           decoder_layers_logits_from_hidden_with_cache(
                               *this, layers, std::move(row), &out.caches, delay, 0, std::nullopt, true, s));
    out = std::move(step);
    position += 1;
    if (out.probe.next_token_ids.empty())
      return kelvo::Error::msg("cached greedy decode produced no argmax ids");
    token = out.probe.next_token_ids.back();
  }
  if (out.caches.empty()) return kelvo::Error::msg("cached greedy decode produced no caches");
  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = {prefix, width};
  probe.generated_ids = std::move(generated);
  probe.final_cache_k_shape = out.caches.front().k.shape();
  probe.final_cache_v_shape = out.caches.front().v.shape();
  probe.last_logits_shape = std::move(out.probe.logits_shape);
  probe.last_probe_shape = std::move(out.probe.probe_shape);
  probe.last_probe_values = std::move(out.probe.probe_logits);
  probe.encoder_layers_ran = encoder_layers;
  probe.decoder_layers_ran = layers;
  // Prefix plus kept ids: a prefix of 39 and 5 generated ids give 44.
  probe.final_context_tokens = position;
  probe.cache_layers = out.caches.size();
  return probe;
}

// Decodes the rows gathered by earlier ingest calls. A final step drops the realtime decoder cache
// on every way out, failures included, so the next audio does not continue on it; a partial step
// leaves it for later steps.
RuntimeStepOutput MlxRealtimeRuntime::decode_realtime_audio_embeddings_step(
    uint64_t max_new_tokens, const std::optional<std::vector<uint32_t>>& prompt, bool final) {
  RuntimeDecodeState& d = decode;
  saturating_add(d.decode_calls, 1);
  if (final) saturating_add(d.final_decode_calls, 1);
  RuntimeStepOutput out;
  out.attempted_decode = true;
  out.prompt_tokens_used = prompt ? prompt->size() : 0;
  d.last_generated_token_ids.clear();
  d.last_decode_budget = 0;
  d.last_stop_reason = "none";
  d.last_transcript_len = 0;
  d.last_error.reset();
  d.greedy_probe.reset();

  // Shared exit for the checks below. It moves out away, so it must be the last thing done before
  // returning.
  const auto end_with = [&](const char* reason, const char* reset_reason) {
    out.decode_reason = reason;
    if (final) invalidate_realtime_decoder_cache(reset_reason);
    return store_decode_step_output(std::move(out));
  };
  if (!config.model_config) return end_with("missing_model_config", "final_reset_missing_model_config");
  if (!prompt || prompt->empty())
    return end_with("missing_prompt_tokens", "final_reset_missing_prompt_tokens");
  if (max_new_tokens == 0) return end_with("no_decodable_tokens", "final_reset_no_decodable_tokens");
  if (!d.realtime_audio_embeddings && d.realtime_audio_embedding_segments.empty()) {
    return end_with("realtime_no_audio_embeddings", "final_reset_no_audio_embeddings");
  }
  const uint64_t rows = d.realtime_audio_embedding_shape.empty()
                            ? 0
                            : static_cast<uint64_t>(std::max(d.realtime_audio_embedding_shape[0], 0));
  // The prompt itself takes up one audio row per token, so decoding needs more rows than prompt
  // tokens: 39 rows for a prompt of 39 leave nothing to generate. This also keeps the next
  // subtraction from wrapping.
  if (d.realtime_audio_embedding_shape.empty() || rows <= prompt->size()) {
    return end_with("realtime_no_available_decode_tokens", "final_reset_no_available_decode_tokens");
  }

  // One token per spare row: 50 rows and a prompt of 39 allow 11 tokens, or 8 if max_new_tokens is
  // 8.
  const uint64_t budget = std::min<uint64_t>(rows - prompt->size(), max_new_tokens);
  kelvo::Result<RealtimeFinalOutput> decoded = transcribe_realtime_final(signed_ids(*prompt), budget);
  if (!decoded.ok()) {
    d.last_error = decoded.error().message();
    out.error = decoded.error().message();
    out.decode_reason = "runtime_decode_failed";
  } else {
    if (final) maybe_log_generated_token_histogram(decoded->generated_ids);
    out.decode_ready = has_non_whitespace(decoded->text);
    out.decode_reason = out.decode_ready ? "runtime_forward_tokenizer" : "runtime_forward_no_tokens";
    out.transcript = std::move(decoded->text);
  }
  if (final) invalidate_realtime_decoder_cache("final_reset_after_decode");
  return store_decode_step_output(std::move(out));
}

// Serves partial and final steps alike; the caller alone decides about the cache reset. On an
// error the last_* fields keep the values the caller has just reset.
kelvo::Result<RealtimeFinalOutput> MlxRealtimeRuntime::transcribe_realtime_final(
    const std::vector<int32_t>& prompt, uint64_t budget) {
  RuntimeDecodeState& d = decode;
  KELVO_TRY(ensure_loaded());
  const Stream& s = draft_stream();
  const Clock::time_point start = Clock::now();
  std::optional<Array> audio;
  if (switches::native_decoder_live_enabled() && switches::native_decoder_embedding_enabled()) {
    // The native decoder reads the rows in its session type: converted once per row here, where
    // a joined float32 buffer would be copied and converted whole at every call.
    KELVO_ASSIGN_OR_RETURN(Array typed, realtime_audio_embeddings_as(switches::native_decoder_session_dtype(), s));
    audio = std::move(typed);
  } else {
    if (switches::segment_realtime_audio_embeddings_enabled() && !d.realtime_audio_embedding_segments.empty()) {
      KELVO_ASSIGN_OR_RETURN(std::optional<Array> joined, materialize_realtime_audio_embeddings(s));
      // The join is lazy. Evaluating it here computes it once, before the decode builds on it, and
      // the buffer cache is emptied afterwards.
      if (switches::eval_realtime_audio_embeddings_each_append_enabled() && joined) {
        KELVO_TRY(Array::eval_many({&*joined}));
        clear_mlx_buffer_cache();
      }
      if (joined) d.realtime_audio_embedding_shape = joined->shape();
    } else if (!d.realtime_audio_embeddings) {
      return kelvo::Error::msg("darsk realtime final requires audio embeddings");
    }
    // The decode consumes its audio argument, so it gets a clone and the state keeps its array for
    // the next partial step.
    KELVO_ASSIGN_OR_RETURN(Array joined, d.realtime_audio_embeddings->try_clone());
    audio = std::move(joined);
  }
  KELVO_ASSIGN_OR_RETURN(CachedGreedyDecodeProbe probe, cached_greedy_decode_from_audio_embeddings(
                                                            prompt, std::move(*audio), d.encoder_layers_ran,
                                                            budget, true, true, true, std::nullopt));
  // MLX works asynchronously; without this wait the clock could stop before the decode has
  // finished.
  KELVO_TRY(s.synchronize());
  // The decode waited for the streaming encoder's pending work too: the engine's time.
  saturating_add(measured_speed.realtime.us, elapsed_us(start));
  saturating_add(measured_speed.realtime.ids, probe.generated_ids.size());
  saturating_add(measured_speed.streaming.attention_us, take_attention_us());
  KELVO_ASSIGN_OR_RETURN(std::string text, decode_generated_token_ids(probe.generated_ids));
  d.last_generated_token_ids = probe.generated_ids;
  d.last_decode_budget = budget;
  // The budget was already cut to the spare audio rows, so the exhausted reason also covers a
  // decode that used up the audio.
  d.last_stop_reason = stop_reason_for(probe.generated_ids.size(), budget);
  d.last_transcript_len = text.size();
  d.last_error.reset();
  d.greedy_probe = probe;
  RealtimeFinalOutput result;
  result.text = std::move(text);
  result.generated_ids = probe.generated_ids;
  result.probe = std::move(probe);
  return result;
}

}  // namespace mlx_voxtral_realtime::darsk_backend

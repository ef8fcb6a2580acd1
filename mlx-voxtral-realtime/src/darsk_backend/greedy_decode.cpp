// Cached greedy decoding: the tokenizer operations, the realtime mode (reuse check, prefill, host
// loop, device path) and the final verification pass.
#include <algorithm>
#include <chrono>

#include "kelvo/json_decode.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder_kv_cache.h"
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::Stream;

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_us(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The first layer's count stands for all layers, which are extended and trimmed together.
uint64_t first_cache_tokens(const std::vector<DecoderKvCache>& caches) {
  return caches.empty() ? 0 : caches.front().cached_tokens;
}

// position − the first cache's tokens, floored at 0.
uint64_t cache_offset(uint64_t position, const std::vector<DecoderKvCache>& caches) {
  // With position 1000 and 750 tokens cached the offset is 250; with no caches it equals the
  // position.
  return sub_floor(position, first_cache_tokens(caches));
}

// The delay value fed to the decoder's adaptive norm.
uint64_t delay_value(const config::ModelConfigSummary& summary, size_t prompt_len) {
  // A configured value of 0 counts as set and is used as it is. The fallback turns 39 prompt ids
  // into 6.
  if (summary.default_num_delay_tokens) return *summary.default_num_delay_tokens;
  return prompt_len > 32 ? prompt_len - 33 : 0;
}

bool is_mxfp8_embedding(const RuntimeQuantizedEmbeddingWeight& embedding) {
  return std::holds_alternative<kelvo_mlx::Mxfp8Matrix>(embedding.matrix);
}

// Prompt embedding rows plus audio rows [0, prefix), contiguous float32 [prefix, width].
kelvo::Result<Array> prefix_hidden(MlxRealtimeRuntime& rt, const std::vector<int32_t>& prompt,
                                   const Array& audio, int32_t prefix, int32_t width, const std::string& what,
                                   const Stream& s) {
  // The whole prompt is embedded and then cut to the prefix. The name passed in what only labels
  // the error.
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, rt.load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(Array embedded, decoder_embedding_rows_f32(embedding, prompt, s));
  const auto es = embedded.shape();
  // Prompt and audio rows are added element by element, so both must have the same width; the
  // check also confirms one row for each prompt id before the slice.
  if (es.size() != 2 || es[0] != static_cast<int32_t>(prompt.size()) || es[1] != width) {
    return kelvo::Error::msg(what + " prefix shape mismatch: prompt=" + shape_text(es) +
                             ", audio=" + shape_text(audio.shape()));
  }
  KELVO_ASSIGN_OR_RETURN(Array p, embedded.slice({0, 0}, {prefix, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array pc, p.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array a, audio.slice({0, 0}, {prefix, width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array ac, a.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(const DType type, pc.dtype());
  // Casting the audio to the prompt rows' type keeps the sum in that type.
  KELVO_ASSIGN_OR_RETURN(Array at, ac.astype(type, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, pc.add(at, s));
  return sum.contiguous(false, s).into_result();
}

// True on every k-th generated id. An interval of 4 is due at 4, 8 and 12; unset, 0 and 1 are
// never due.
bool cache_eval_due(uint64_t count) {
  const std::optional<uint64_t> k = switches::decoder_cache_eval_interval();
  return k && *k > 1 && count % *k == 0;
}

// Everything one realtime decode carries from step to step.
struct GreedyRun {
  // Ids already fed to the decoder. The pending one is not among them, so position equals the
  // prefix plus this size between steps.
  std::vector<int32_t> generated;
  std::vector<DecoderKvCache> caches;
  std::vector<int32_t> last_logits_shape;
  std::vector<int32_t> last_probe_shape;
  std::vector<float> last_probe_values;
  uint64_t position = 0;
  // Positions that have left the caches. It goes stale whenever the position or the caches change,
  // so each step and each trim recomputes it.
  uint64_t offset = 0;
  // The next id to feed, as known on the host. While the device chain runs, the current prediction
  // is held on the device and this value lags behind.
  int32_t pending = 0;
  std::optional<Array> pending_gpu;  // brought by a hit, or the chain's last prediction

  void recompute_offset() { offset = cache_offset(position, caches); }
};

}  // namespace

// ---- Tokenizer ---------------------------------------------------------------------------------

kelvo::Result<const tekken::Tekkenizer*> MlxRealtimeRuntime::ensure_tokenizer_loaded() {
  // Loads the tokenizer on first use and keeps it in the runtime. The returned pointer refers to
  // that member, so it holds only as long as the member is not replaced.
  if (tokenizer) return &*tokenizer;
  if (!config.tokenizer_path) return kelvo::Error::msg("darsk backend requires a Tekken tokenizer path");
  KELVO_ASSIGN_OR_RETURN(tekken::Tekkenizer loaded, tekken::Tekkenizer::from_file(*config.tokenizer_path));
  // Assigned only after a successful load, so a failure leaves the member empty and the next call
  // tries again.
  tokenizer = std::move(loaded);
  return &*tokenizer;
}

kelvo::Result<std::optional<int32_t>> MlxRealtimeRuntime::tokenizer_eos_id() {
  // With neither a path nor a loaded tokenizer there is no end id, and the decode runs until its
  // step budget is spent.
  if (!config.tokenizer_path && !tokenizer) return std::optional<int32_t>();
  KELVO_ASSIGN_OR_RETURN(const tekken::Tekkenizer* tok, ensure_tokenizer_loaded());
  // A tokenizer without its end token would let every decode run past the speech to its budget.
  auto id = tok->get_control_token("</s>");
  if (!id.ok()) {
    const std::string file = config.tokenizer_path ? kelvo::display_path(*config.tokenizer_path) : "tekken.json";
    return kelvo::Error::msg(file + ": tekken special token </s> not found: the decoder would not know where to stop");
  }
  // Ids are compared as int32_t in the decode loops, so a larger value would turn negative in the
  // cast and never match.
  if (*id > static_cast<uint32_t>(INT32_MAX)) {
    return kelvo::Error::msg("EOS token id out of i32 range: " + std::to_string(*id));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*id));
}

kelvo::Result<std::string> MlxRealtimeRuntime::decode_generated_token_ids(const std::vector<int32_t>& ids) {
  std::vector<uint32_t> unsigned_ids;
  unsigned_ids.reserve(ids.size());
  for (int32_t id : ids) {
    // Rejected before the cast, which would turn -1 into 4294967295 and hand the tokenizer a
    // meaningless id.
    if (id < 0) return kelvo::Error::msg("generated token id out of range: " + std::to_string(id));
    unsigned_ids.push_back(static_cast<uint32_t>(id));
  }
  KELVO_ASSIGN_OR_RETURN(const tekken::Tekkenizer* tok, ensure_tokenizer_loaded());
  auto text = tok->decode(unsigned_ids, tekken::SpecialTokenPolicy::Ignore);
  if (!text.ok()) return kelvo::Error::msg("darsk tokenizer decode failed: " + text.error().to_string());
  return std::move(text).value();
}

// ---- Realtime mode -----------------------------------------------------------------------------

namespace {

// The first failed reuse test of a stored record against this call, or nothing for a hit.
struct ReuseCall {
  // Held by reference, so a ReuseCall must not outlive the prompt it was built from.
  const std::vector<int32_t>& prompt;
  uint64_t layers;
  uint64_t delay;
  uint64_t encoder_layers;
  uint64_t prefix;
  std::optional<uint64_t> window;  // W when the window is enabled
  uint64_t width;
  uint64_t max_steps;
  uint64_t rows;
};

// The tests run in a fixed order and the first failure names the miss, which ends up in the last
// cache event. Null means that all passed.
const char* reuse_miss_reason(const RealtimeDecoderCache& c, const ReuseCall& call) {
  if (c.prompt_ids != call.prompt) return "prompt_mismatch";
  if (c.decoder_layers != call.layers) return "decoder_layers_mismatch";
  if (c.delay_tokens != call.delay) return "delay_tokens_mismatch";
  if (c.encoder_layers != call.encoder_layers) return "encoder_layers_mismatch";
  if (c.prefix_tokens != call.prefix) return "prefix_tokens_mismatch";
  // Compares optionals, so a record made without a window matches only a call without one, and two
  // windows must have the same size.
  if (c.decoder_sliding_window_tokens != call.window) return "decoder_sliding_window_mismatch";
  if (c.context_tokens < c.cache_position_offset) return "cache_position_offset_mismatch";
  if (c.audio_dim != call.width) return "audio_dim_mismatch";
  if (c.caches.size() != call.layers) return "cache_layer_mismatch";
  // Each generated id takes one position after the prefix: a prefix of 39 with 100 ids must give a
  // context of 139.
  if (c.context_tokens != c.generated_ids.size() + call.prefix) return "context_token_mismatch";
  // A stored decode longer than the request cannot be shortened, as its caches already include the
  // extra ids. An equal length is a hit that needs no further step.
  if (call.max_steps < c.generated_ids.size()) return "requested_shorter_decode";
  // Rows added later do no harm if the record already had a row for every position it consumed.
  // With a context of 139, 150 stored rows pass. With 130 stored rows, positions 130 to 138 ran
  // without a row of their own, so the record fits only while the count is still 130. Counts are
  // compared, not contents, so the caller must leave consumed rows unchanged.
  if (!(c.audio_tokens_available >= c.context_tokens || c.audio_tokens_available == call.rows)) {
    return "audio_rows_changed_after_context";
  }
  return nullptr;
}

}  // namespace

// Chooses among three routes: the final pass, the native decoder, or the loops below. Here a
// stored record is either resumed or replaced by a prefill, ids are generated on the host or as a
// chain on the device, and the end state may be stored so that the next call continues from it
// with more audio.
kelvo::Result<CachedGreedyDecodeProbe> MlxRealtimeRuntime::cached_greedy_decode_from_audio_embeddings(
    const std::vector<int32_t>& prompt, Array audio_in, uint64_t encoder_layers, uint64_t max_steps,
    bool reuse_cache, bool store_cache, bool use_decoder_window,
    const std::optional<std::vector<int32_t>>& draft_ids) {
  RuntimeDecodeState& d = decode;
  if (!reuse_cache) {
    // Done before any check, so a call without reuse discards both records even if it then fails.
    d.decoder_cache.reset();
    d.native_decoder_cache.reset();
  }
  if (max_steps == 0) return kelvo::Error::msg("cached greedy decode requires max_steps > 0");
  // The final pass is taken only when all three flags are off. It is also the one route that uses
  // draft_ids.
  if (!reuse_cache && !store_cache && !use_decoder_window) {
    return fresh_final_decode(prompt, std::move(audio_in), encoder_layers, max_steps, draft_ids);
  }
  const Array audio = std::move(audio_in);

  // Setup.
  if (!config.model_config || !config.model_config->n_layers) {
    return kelvo::Error::msg("darsk cached greedy requires model_config.n_layers");
  }
  const uint64_t layers = *config.model_config->n_layers;
  const Stream& s = draft_stream();
  const auto shape = audio.shape();
  if (shape.size() != 2) return kelvo::Error::msg("audio embeddings shape mismatch: " + shape_text(shape));
  const uint64_t rows = static_cast<uint64_t>(std::max(shape[0], 0));
  const int32_t width = shape[1];
  const uint64_t prefix = std::min<uint64_t>(rows, prompt.size());
  if (prefix == 0) return kelvo::Error::msg("cached greedy decode produced zero prefix tokens");
  const uint64_t delay = delay_value(*config.model_config, prompt.size());
  const bool window_enabled = use_decoder_window && d.decoder_window_tokens.has_value();
  // Keeps its value even when the window is not enabled for this call, so the uses below also
  // depend on window_enabled or emulated.
  const uint64_t window_w = d.decoder_window_tokens.value_or(0);
  const auto [spec_allowed, n_pad] = speculative_pad_decode_tokens_for_runtime(*this);
  const bool spec = spec_allowed;
  // Speculation must know the pending id on the host to compare it with the pad id, so the two
  // features exclude each other.
  const bool pending_cache = switches::gpu_pending_token_cache_enabled() && !spec;
  const bool gpu_token = switches::gpu_token_q4_embedding_enabled();
  // In this mode the decoder is told of no window. The caches are trimmed between steps instead,
  // which leaves the known-id phase, open only without a decoder window, available.
  const bool emulated = spec && gpu_token && window_enabled && window_w > 0;
  std::optional<uint64_t> decoder_window;
  if (emulated) {
    d.emulated_decoder_window = window_w;
  } else {
    d.emulated_decoder_window.reset();
    if (window_enabled) decoder_window = window_w;
  }
  // This branch comes before the reuse check, so the record in decoder_cache is neither read nor
  // cleared here.
  if (switches::native_decoder_live_enabled() && reuse_cache && store_cache && use_decoder_window) {
    // The native result, success or error, is the call's: there is no MLX fallback.
    return native_cached_greedy_decode_from_audio_embeddings(*this, prompt, audio, encoder_layers, max_steps, layers,
                                                             prefix, delay, rows, width, s);
  }
  const Clock::time_point t0 = Clock::now();

  // Reuse check.
  GreedyRun run;
  bool hit = false;
  uint64_t prefill_us = 0;
  if (reuse_cache) {
    // The record leaves the runtime before it is tested or used. If this call fails midway no
    // half-advanced record remains, and a new one is written only at the end.
    std::optional<RealtimeDecoderCache> stored = std::move(d.decoder_cache);
    d.decoder_cache.reset();
    const char* miss = "empty";
    if (stored) {
      // Named rather than built in the braces, where GCC 12 takes an empty optional's payload for
      // one read uninitialised.
      const std::optional<uint64_t> window =
          window_enabled ? std::optional<uint64_t>(window_w) : std::nullopt;
      const ReuseCall call{prompt,
                           layers,
                           delay,
                           encoder_layers,
                           prefix,
                           window,
                           static_cast<uint64_t>(std::max(width, 0)),
                           max_steps,
                           rows};
      miss = reuse_miss_reason(*stored, call);
    }
    if (!miss) {
      hit = true;
      saturating_add(d.decoder_cache_hits, 1);
      d.decoder_cache_last_event = "hit";
      run.generated = std::move(stored->generated_ids);
      run.caches = std::move(stored->caches);
      // The record keeps the id as unsigned; this reverses the cast made when it was stored.
      run.pending = static_cast<int32_t>(stored->pending_id);
      run.pending_gpu = std::move(stored->pending_gpu_token);
      run.position = stored->context_tokens;
      run.offset = stored->cache_position_offset;
      run.last_logits_shape = std::move(stored->last_logits_shape);
      run.last_probe_shape = std::move(stored->last_probe_shape);
      run.last_probe_values = std::move(stored->last_probe_values);
    } else {
      saturating_add(d.decoder_cache_misses, 1);
      d.decoder_cache_last_event = std::string("miss_") + miss;
    }
  }

  // Prefill.
  if (!hit) {
    const Clock::time_point prefill_start = Clock::now();
    KELVO_ASSIGN_OR_RETURN(Array hidden, prefix_hidden(*this, prompt, audio, static_cast<int32_t>(prefix),
                                                       width, "cached greedy", s));
    KELVO_ASSIGN_OR_RETURN(DecoderStackOutput out, decoder_layers_logits_from_hidden_with_cache(
                                                       *this, layers, std::move(hidden), nullptr, delay, 0,
                                                       decoder_window, false, s));
    if (out.probe.next_token_ids.empty())
      return kelvo::Error::msg("cached greedy decode produced no argmax ids");
    // The last id is the prediction that follows the final prefix position. It is pending, not yet
    // generated.
    run.pending = out.probe.next_token_ids.back();
    run.position = prefix;
    run.offset = 0;
    // The cap of 1048576 entries keeps a very large max_steps from reserving memory that may never
    // be needed; the vector can still grow past it.
    run.generated.reserve(static_cast<size_t>(std::min<uint64_t>(max_steps, 1u << 20)));
    run.caches = std::move(out.caches);
    run.last_logits_shape = std::move(out.probe.logits_shape);
    run.last_probe_shape = std::move(out.probe.probe_shape);
    run.last_probe_values = std::move(out.probe.probe_logits);
    prefill_us = elapsed_us(prefill_start);
  }

  KELVO_ASSIGN_OR_RETURN(const std::optional<int32_t> eos, tokenizer_eos_id());
  // Looks at the host's copy of the pending id, so it means something only where that copy is
  // current: in the host loop, in the known-id phase and before the chain starts.
  const auto at_eos = [&] { return eos.has_value() && *eos == run.pending; };
  const auto budget_left = [&] { return run.generated.size() < max_steps; };
  const Clock::time_point loop_start = Clock::now();
  bool store = store_cache;

  if (!gpu_token) {
    // Host loop: each prediction read back before the next step.
    run.pending_gpu.reset();
    // The end id is left pending and is not generated. Unlike the device path, this loop leaves
    // store as it was, so a later hit on the record stops at once.
    while (budget_left() && !at_eos()) {
      run.generated.push_back(run.pending);
      KELVO_ASSIGN_OR_RETURN(
          Array hidden, decoder_token_embedding_with_audio_row(*this, run.pending, audio, run.position, s));
      KELVO_ASSIGN_OR_RETURN(DecoderStackOutput out, decoder_layers_logits_from_hidden_with_cache(
                                                         *this, layers, std::move(hidden), &run.caches, delay,
                                                         run.offset, decoder_window, false, s));
      run.caches = std::move(out.caches);
      run.position += 1;
      // Uses the caches and position set just above and supplies the offset for the next forward
      // run.
      run.recompute_offset();
      if (cache_eval_due(run.generated.size())) KELVO_TRY(eval_decoder_caches(run.caches));
      if (out.probe.next_token_ids.empty())
        return kelvo::Error::msg("cached greedy decode produced no argmax ids");
      run.pending = out.probe.next_token_ids.back();
      run.last_logits_shape = std::move(out.probe.logits_shape);
      run.last_probe_shape = std::move(out.probe.probe_shape);
      run.last_probe_values = std::move(out.probe.probe_logits);
      maybe_clear_mlx_cache();
    }
  } else {
    // Device path.
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, load_quantized_embedding());
    const bool mxfp8 = is_mxfp8_embedding(embedding);
    const std::optional<uint64_t> async_interval = switches::decode_async_eval_interval();
    // One place is kept free for the token about to be fed: a window of 750 trims to 749, and the
    // step fills it again. The floor of 1 keeps at least one cached token when the window is 1.
    const uint64_t trim_window = std::max<uint64_t>(window_w > 0 ? window_w - 1 : 0, 1);
    const auto trim = [&]() -> kelvo::Status {
      if (!emulated) return kelvo::ok_status();
      KELVO_TRY(left_trim_decoder_caches_to_window(run.caches, trim_window, s));
      // Trimming drops the oldest tokens while the position stays, so the offset grows: at
      // position 1000, trimming to 749 tokens gives 251.
      run.recompute_offset();
      return kelvo::ok_status();
    };
    const auto save_last = [&](const DecoderStackArraysOutput& out) {
      // The device steps bring back no probe values, so older ones are cleared rather than paired
      // with this step's logits shape.
      run.last_logits_shape = out.arrays.logits_shape;
      run.last_probe_shape.clear();
      run.last_probe_values.clear();
    };
    // The newest prediction, still on the device. Reading it back at each step would make the host
    // wait for the device, which the chain is built to avoid.
    std::optional<Array> g;
    // The logits flags of the steps whose ids stay on the device, checked when the ids are read.
    std::vector<Array> device_flags;
    const auto check_device_flags = [&]() -> kelvo::Status {
      std::vector<const Array*> flags;
      // These pointers refer to elements of device_flags, so the vector must not grow or be
      // cleared until the check has returned.
      for (const Array& f : device_flags) flags.push_back(&f);
      KELVO_TRY(require_finite(flags, "decoder logits"));
      device_flags.clear();
      return kelvo::ok_status();
    };
    bool finished = !budget_left();
    bool chain_from_stored = false;
    // A hit that brought a device token goes straight to the chain. The host copy of its id may be
    // out of date, so the end test is skipped and an end id is found when the chain is read back.
    if (!finished && pending_cache && hit && run.pending_gpu) {
      KELVO_ASSIGN_OR_RETURN(Array stored_token, run.pending_gpu->try_clone());
      g = std::move(stored_token);
      chain_from_stored = true;
    }
    if (!finished && !chain_from_stored) {
      // Known-id phase.
      const bool dry_run = switches::env_flag_value("KELVO_DARSK_SPEC_DRY_RUN").value_or(false);
      // Here each prediction is read back, so the host can spot a pad and check a block of pads in
      // one run. A dry run skips the phase.
      if (spec && (!decoder_window.has_value()) && !dry_run) {
        while (budget_left()) {
          if (at_eos()) {
            // After the end id there is nothing to continue, so no record is kept.
            store = false;
            break;
          }
          KELVO_TRY(trim());
          // With 100 steps left, a pad block of 8 and 5 audio rows left, n is 5. Once the rows run
          // out it is 0, and single steps carry on.
          const uint64_t n =
              std::min({sub_floor(max_steps, run.generated.size()), n_pad, sub_floor(rows, run.position)});
          const std::optional<int32_t> pad = spec_pad_token_id(*this);
          if (n >= 2 && pad && *pad == run.pending) {
            KELVO_ASSIGN_OR_RETURN(
                SpeculativeVerifyOutput out,
                speculative_pad_verify_step(*this, embedding, run.pending, *pad, n, layers, audio, run.caches,
                                            delay, run.offset, run.position, s));
            run.caches = std::move(out.caches);
            run.position += out.out_ids.size();
            run.recompute_offset();
            spec_observe_generated_ids(*this, true, out.out_ids);
            run.generated.insert(run.generated.end(), out.out_ids.begin(), out.out_ids.end());
            run.pending = out.next_pending;
            continue;
          }
          // Observed before the step, which replaces run.pending with the next prediction.
          spec_observe_generated_ids(*this, true, std::span<const int32_t>(&run.pending, 1));
          run.generated.push_back(run.pending);
          KELVO_ASSIGN_OR_RETURN(Array hidden, decoder_token_embedding_with_audio_row(
                                                   *this, run.pending, audio, run.position, s));
          KELVO_ASSIGN_OR_RETURN(
              DecoderStackArraysOutput out,
              decoder_layers_logits_arrays_from_hidden_with_cache(
                  *this, layers, std::move(hidden), run.caches, delay, run.offset, std::nullopt, s));
          run.caches = std::move(out.caches);
          run.position += 1;
          run.recompute_offset();
          save_last(out);
          KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, out.arrays.next_token_ids.to_vec_i32());
          // Checked before the id is used, since argmax gives an ordinary-looking id even for
          // non-finite logits.
          KELVO_TRY(require_finite({&out.arrays.logits_finite}, "decoder logits"));
          if (next.empty()) return kelvo::Error::msg("cpu-known decode produced no argmax id");
          run.pending = next.front();
          if (cache_eval_due(run.generated.size())) KELVO_TRY(eval_decoder_caches(run.caches));
          maybe_clear_mlx_cache();
        }
      }
      if (at_eos()) {
        store = false;
        finished = true;
      } else if (!budget_left()) {
        finished = true;
      }
      if (!finished) {
        // One step fed from the host.
        run.generated.push_back(run.pending);
        KELVO_TRY(trim());
        KELVO_ASSIGN_OR_RETURN(
            Array hidden, decoder_token_embedding_with_audio_row(*this, run.pending, audio, run.position, s));
        KELVO_ASSIGN_OR_RETURN(
            DecoderStackArraysOutput out,
            decoder_layers_logits_arrays_from_hidden_with_cache(*this, layers, std::move(hidden), run.caches,
                                                                delay, run.offset, decoder_window, s));
        run.caches = std::move(out.caches);
        run.position += 1;
        run.recompute_offset();
        save_last(out);
        g = std::move(out.arrays.next_token_ids);
        // Checking now would force a read back, so the flag waits until the ids are read.
        device_flags.push_back(std::move(out.arrays.logits_finite));
        // Starts the device on this step without waiting, while the host goes on to build the next
        // one.
        if (mxfp8 && async_interval) KELVO_TRY(Array::async_eval_many({&*g}));
      }
    }
    if (!finished) {
      // Token chain: each prediction feeds the next step on the device.
      std::vector<Array> chain;
      // Each pass records the id it feeds and leaves the following prediction in g. With max_steps
      // 5 and one id already generated, the chain takes ids 2 to 5, and g ends as the sixth, still
      // pending.
      while (chain.size() + run.generated.size() < max_steps) {
        // A second handle goes into the chain, because g is still needed for the lookup below and
        // is then replaced.
        KELVO_ASSIGN_OR_RETURN(Array fed, g->try_clone());
        chain.push_back(std::move(fed));
        KELVO_TRY(trim());
        KELVO_ASSIGN_OR_RETURN(Array hidden,
                               embedding.lookup_gpu_token_with_audio_row(*g, audio, run.position, s));
        KELVO_ASSIGN_OR_RETURN(
            DecoderStackArraysOutput out,
            decoder_layers_logits_arrays_from_hidden_with_cache(*this, layers, std::move(hidden), run.caches,
                                                                delay, run.offset, decoder_window, s));
        run.caches = std::move(out.caches);
        run.position += 1;
        run.recompute_offset();
        // Includes the id fed in this pass, so the intervals follow the total number of generated
        // ids and not the length of the chain.
        const uint64_t count = chain.size() + run.generated.size();
        if (cache_eval_due(count)) KELVO_TRY(eval_decoder_caches(run.caches));
        g = std::move(out.arrays.next_token_ids);
        device_flags.push_back(std::move(out.arrays.logits_finite));
        save_last(out);
        if (mxfp8 && async_interval && *async_interval > 0 && count % *async_interval == 0) {
          KELVO_TRY(Array::async_eval_many({&*g}));
        }
        maybe_clear_mlx_cache();
      }
      if (!chain.empty()) {
        std::vector<const Array*> parts;
        for (const Array& a : chain) parts.push_back(&a);
        // Joining the ids first means a single read back for the whole chain instead of one for
        // each token.
        KELVO_ASSIGN_OR_RETURN(Array joined, Array::concatenate_impl(parts, 0, s));
        KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> fed_ids, joined.to_vec_i32());
        KELVO_TRY(check_device_flags());
        spec_observe_generated_ids(*this, spec, fed_ids);
        if (eos) {
          // The chain cannot see an end id while it runs, so it may have gone past it. Read back
          // as 5, 9, end, 7, only 5 and 9 are kept. The caches and the position still include the
          // later steps, which is why the record is not stored.
          const auto it = std::find(fed_ids.begin(), fed_ids.end(), *eos);
          if (it != fed_ids.end()) {
            fed_ids.erase(it, fed_ids.end());
            run.pending = *eos;
            store = false;
          }
        }
        run.generated.insert(run.generated.end(), fed_ids.begin(), fed_ids.end());
      }
      // The pending id's step too, whether it is read now or kept on the device.
      KELVO_TRY(check_device_flags());
      if (!store) {
        g.reset();
      } else if (!pending_cache) {
        // Without the device token cache the record must carry the pending id as a host value, so
        // it is read back here.
        KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, g->to_vec_i32());
        if (next.empty()) return kelvo::Error::msg("GPU token chain produced no pending id");
        run.pending = next.front();
        g.reset();
        run.pending_gpu.reset();
      } else {
        // The token stays on the device for the next call. An end id in it is not noticed now; the
        // next hit feeds it first and then drops it on read back.
        run.pending_gpu = std::move(g);
      }
    }
  }

  // Finish.
  const uint64_t loop_us = elapsed_us(loop_start);
  const uint64_t total_us = elapsed_us(t0);
  // Realtime calls and calls without reuse report to separate timers. On a hit the prefill time is
  // 0.
  if (reuse_cache) {
    d.decoder_last_us = total_us;
    saturating_add(d.decoder_total_us, total_us);
    d.decoder_prefill_last_us = prefill_us;
    saturating_add(d.decoder_prefill_total_us, prefill_us);
    d.decoder_token_loop_last_us = loop_us;
    saturating_add(d.decoder_token_loop_total_us, loop_us);
  } else {
    d.final_decoder_last_us = total_us;
    saturating_add(d.final_decoder_total_us, total_us);
    d.final_decoder_prefill_last_us = prefill_us;
    d.final_decoder_token_loop_last_us = loop_us;
  }
  if (run.caches.empty()) return kelvo::Error::msg("cached greedy decode produced no caches");

  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = {static_cast<int32_t>(prefix), width};
  // Copied, not moved, because the record below takes the originals afterwards.
  probe.generated_ids = run.generated;
  probe.final_cache_k_shape = run.caches.front().k.shape();
  probe.final_cache_v_shape = run.caches.front().v.shape();
  probe.last_logits_shape = run.last_logits_shape;
  probe.last_probe_shape = run.last_probe_shape;
  probe.last_probe_values = run.last_probe_values;
  probe.encoder_layers_ran = encoder_layers;
  probe.decoder_layers_ran = layers;
  probe.final_context_tokens = run.position;
  probe.cache_layers = run.caches.size();

  if (!store) {
    // The old record was already taken out or reset at the start, so the next call with reuse
    // finds none and prefills again.
    if (reuse_cache) d.decoder_cache_last_event = "gpu_token_q4_embedding_eos_no_cache";
    run.pending_gpu.reset();
  } else {
    RealtimeDecoderCache record;
    // Stores the requested window even when it was emulated by trimming, because the reuse check
    // builds its value in the same way.
    record.decoder_sliding_window_tokens = window_enabled ? std::optional<uint64_t>(window_w) : std::nullopt;
    if (pending_cache) record.pending_gpu_token = std::move(run.pending_gpu);
    record.prompt_ids = prompt;
    record.generated_ids = std::move(run.generated);
    record.caches = std::move(run.caches);
    record.last_logits_shape = std::move(run.last_logits_shape);
    record.last_probe_shape = std::move(run.last_probe_shape);
    record.last_probe_values = std::move(run.last_probe_values);
    record.decoder_layers = layers;
    record.delay_tokens = delay;
    record.encoder_layers = encoder_layers;
    record.prefix_tokens = prefix;
    record.context_tokens = run.position;
    record.cache_position_offset = run.offset;
    // The row count at this moment, which the reuse check later compares with the context to
    // decide whether added audio would have changed positions already decoded.
    record.audio_tokens_available = rows;
    record.audio_dim = static_cast<uint32_t>(std::max(width, 0));
    record.pending_id = static_cast<uint32_t>(run.pending);
    d.decoder_cache = std::move(record);
  }
  return probe;
}

}  // namespace mlx_voxtral_realtime::darsk_backend

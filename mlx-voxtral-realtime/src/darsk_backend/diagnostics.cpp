// Diagnostics: the runtime's full and summary objects, built on request from the current state,
// and the token histogram of a final decode.
#include <fcntl.h>
#include <mlx/memory.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include "kelvo/info.h"
#include "kelvo/utf8.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo::Json;

namespace {

// An empty vector gives an empty array, not null, so a reader can iterate over the value without a
// check.
Json int_list(const std::vector<int32_t>& values) {
  Json out = Json::array();
  for (int32_t v : values) out.push_back(v);
  return out;
}

// Separate from int_list so that 64-bit counts and timings reach the report without being
// narrowed.
Json u64_list(const std::vector<uint64_t>& values) {
  Json out = Json::array();
  for (uint64_t v : values) out.push_back(v);
  return out;
}

// Takes a callable instead of a number so that the query itself runs inside the try block. A query
// that throws is reported as 0, which keeps the rest of the report available but looks the same as
// a true 0.
template <typename F>
uint64_t memory_figure(F query) {
  try {
    return static_cast<uint64_t>(query());
  } catch (const std::exception&) {
    return 0;
  }
}

// Null stands for an absent text, which keeps it distinct from a text that is present but empty.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// When there is no plan the object holds "present": false and nothing else, so a reader must test
// that key before the others. The two cache objects below follow the same rule.
Json native_plan_object(const std::optional<RuntimeNativeDecoderPlan>& plan) {
  Json o = Json::object();
  o["present"] = plan.has_value();
  if (!plan) return o;
  o["layers"] = plan->layers;
  o["delayTokens"] = plan->delay_tokens;
  o["dtype"] = kelvo_mlx::dtype_name(plan->dtype);
  o["hiddenDim"] = plan->hidden_dim;
  o["ffnDim"] = plan->ffn_dim;
  o["nHeads"] = plan->n_heads;
  o["nKvHeads"] = plan->n_kv_heads;
  o["headDim"] = plan->head_dim;
  // Counts the layers that carry the optional ffn_multiplier, so the figure can lie anywhere from
  // 0 to the number of layer_weights entries.
  o["adaLayers"] =
      static_cast<uint64_t>(std::count_if(plan->layer_weights.begin(), plan->layer_weights.end(),
                                          [](const auto& l) { return l.ffn_multiplier.has_value(); }));
  return o;
}

// Reports sizes and positions, not array contents. The generated ids appear as a count, and the
// pending GPU token as a flag telling whether one is held.
Json decoder_cache_object(const std::optional<RealtimeDecoderCache>& cache) {
  Json o = Json::object();
  o["present"] = cache.has_value();
  if (!cache) return o;
  o["prefixTokens"] = cache->prefix_tokens;
  o["contextTokens"] = cache->context_tokens;
  o["audioTokensAvailable"] = cache->audio_tokens_available;
  o["generatedTokens"] = static_cast<uint64_t>(cache->generated_ids.size());
  o["cachePositionOffset"] = cache->cache_position_offset;
  // Null means that no sliding window is set, which a reader can tell apart from a window of 0.
  o["decoderSlidingWindowTokens"] =
      cache->decoder_sliding_window_tokens ? Json(*cache->decoder_sliding_window_tokens) : Json(nullptr);
  // The first layer's cache supplies the figure for the whole object, and the next row does the
  // same for the ring size. The empty test is needed because front() on an empty vector is
  // undefined; both rows then show 0. A ring size of 0 also describes a cache grown by
  // concatenation.
  o["cachedTokens"] = cache->caches.empty() ? 0 : cache->caches.front().cached_tokens;
  o["ringCapacityTokens"] = cache->caches.empty() ? 0 : cache->caches.front().ring_capacity;
  o["cacheLayers"] = static_cast<uint64_t>(cache->caches.size());
  o["pendingGpuToken"] = cache->pending_gpu_token.has_value();
  return o;
}

// The pending id and its logit are plain values in this cache, so they are reported directly,
// unlike the GPU token above, which shows up as a flag.
Json native_cache_object(const std::optional<NativeRealtimeDecoderCache>& cache) {
  Json o = Json::object();
  o["present"] = cache.has_value();
  if (!cache) return o;
  o["prefixTokens"] = cache->prefix_tokens;
  o["contextTokens"] = cache->context_tokens;
  o["maxTokens"] = cache->max_tokens;
  o["audioTokensAvailable"] = cache->audio_tokens_available;
  o["generatedTokens"] = static_cast<uint64_t>(cache->generated_ids.size());
  o["pendingId"] = cache->pending_id;
  const double logit = static_cast<double>(cache->pending_logit_value);
  // JSON has no NaN or infinity, so a logit that is not finite is written as null.
  o["pendingLogitValue"] = std::isfinite(logit) ? Json(logit) : Json(nullptr);
  o["nKvHeads"] = cache->n_kv_heads;
  o["headDim"] = cache->head_dim;
  o["vocabSize"] = cache->vocab_size;
  o["decoderLayers"] = cache->decoder_layers;
  o["delayTokens"] = cache->delay_tokens;
  o["encoderLayersRan"] = cache->encoder_layers;
  o["audioDim"] = cache->audio_dim;
  return o;
}

// The "realtime" object, one row per key in report order. Counters and timings read their field
// of the decode state; the other rows compute their value.
using RealtimeGetter = Json (*)(const MlxRealtimeRuntime&);
// Exactly one of counter and get is set in a row. The two macros below keep that rule, and
// debug_stats depends on it: it reads the counter when there is one and otherwise calls get
// without a null test.
struct RealtimeField {
  // Points to a string literal, so it stays valid for the life of the program.
  const char* key;
  // A pointer to member names the field without binding it to an object, so one static table
  // serves any runtime. The type admits uint64_t fields alone; a field of another type has to go
  // through a computed row.
  uint64_t RuntimeDecodeState::*counter;  // a counter or timing, else null
  RealtimeGetter get;                     // the other rows
};

// For a plain uint64_t field of the decode state. Such a row is also listed by
// realtime_counter_fields, which a computed row is not, so the choice of macro affects more than
// this report.
#define KELVO_FIELD(key, field) \
  RealtimeField { key, &RuntimeDecodeState::field, nullptr }
// The expression is evaluated at each report, with r as the runtime being described. The outer
// lambda captures nothing, which is what lets it convert to the plain function pointer in
// RealtimeGetter; an expression can therefore use r and globals but no surrounding local.
#define KELVO_COMPUTED(key, expr)                                        \
  RealtimeField {                                                        \
    key, nullptr, [](const MlxRealtimeRuntime& r) { return Json(expr); } \
  }

// The table is built once, on the first call, and holds no values: each row says where to read. A
// new row needs just one entry here to reach the report, and its place in the list sets its place
// in the row order.
const std::vector<RealtimeField>& realtime_fields() {
  static const std::vector<RealtimeField> fields = {
      KELVO_FIELD("ingestCalls", ingest_calls),
      KELVO_FIELD("melChunks", mel_chunks),
      KELVO_FIELD("melFrames", mel_frames),
      KELVO_FIELD("melValues", mel_values),
      KELVO_FIELD("melBins", mel_bins),
      KELVO_COMPUTED("accumulatedMelValues", static_cast<uint64_t>(r.decode.realtime_mel_values.size())),
      KELVO_COMPUTED("incrementalEncoderEnabled", switches::realtime_incremental_encoder_enabled()),
      KELVO_COMPUTED("mmapWeightsEnabled",
                     switches::mmap_weights_mode() != switches::MmapWeightsMode::Disabled),
      KELVO_COMPUTED("mmapWeightsMode",
                     std::string(switches::mmap_weights_mode_text(switches::mmap_weights_mode()))),
      KELVO_COMPUTED("mmapWeightsLoaded", r.mmap_weights.has_value()),
      KELVO_COMPUTED("mmapWeightsPath", r.mmap_weights_path
                                            ? Json(kelvo::utf8_lossy(r.mmap_weights_path->native()))
                                            : Json(nullptr)),
      KELVO_FIELD("conv1TailFrames", conv1_tail_frames),
      KELVO_FIELD("conv2TailFrames", conv2_tail_frames),
      KELVO_FIELD("conv2TotalConv1Frames", conv2_total_conv1_frames),
      KELVO_FIELD("encoderDsBufFrames", encoder_ds_buf_frames),
      KELVO_COMPUTED("encoderCacheLayersWithKv",
                     static_cast<uint64_t>(
                         std::count_if(r.decode.encoder_kv_caches.begin(), r.decode.encoder_kv_caches.end(),
                                       [](const EncoderKvCache& c) { return c.filled(); }))),
      KELVO_COMPUTED("encoderCacheTokensPerLayer",
                     [&] {
                       // The lambda that is called on the spot lets a loop stand where the macro
                       // takes a single expression. Each cache adds an entry, filled or not, so an
                       // index in the list matches the index in encoder_kv_caches.
                       std::vector<uint64_t> v;
                       for (const EncoderKvCache& c : r.decode.encoder_kv_caches) v.push_back(c.tokens);
                       return u64_list(v);
                     }()),
      KELVO_COMPUTED("encoderCachePosOffsetsPerLayer",
                     [&] {
                       // Uses the same indexing as the token list above, so entry i of both rows
                       // describes the same cache.
                       std::vector<uint64_t> v;
                       for (const EncoderKvCache& c : r.decode.encoder_kv_caches) v.push_back(c.pos_offset);
                       return u64_list(v);
                     }()),
      KELVO_COMPUTED("segmentAudioEmbeddings", switches::segment_realtime_audio_embeddings_enabled()),
      KELVO_COMPUTED("mlxCacheLimitMb", switches::mlx_cache_limit_mb().value_or(0)),
      KELVO_COMPUTED("audioEmbeddingShape", int_list(r.decode.realtime_audio_embedding_shape)),
      KELVO_COMPUTED("audioEmbeddingTokens",
                     r.decode.realtime_audio_embedding_shape.empty()
                         ? uint64_t{0}
                         : static_cast<uint64_t>(std::max(r.decode.realtime_audio_embedding_shape[0], 0))),
      KELVO_COMPUTED("audioEmbeddingPendingSegments",
                     static_cast<uint64_t>(r.decode.realtime_audio_embedding_segments.size())),
      KELVO_FIELD("audioEmbeddingPendingTokens", realtime_audio_embedding_pending_tokens),
      KELVO_COMPUTED("audioEmbeddingMaterialized", r.decode.realtime_audio_embeddings.has_value()),
      KELVO_COMPUTED("evalAudioEmbeddingsEachAppend",
                     switches::eval_realtime_audio_embeddings_each_append_enabled()),
      KELVO_FIELD("encoderLayersRan", encoder_layers_ran),
      KELVO_FIELD("encoderLastUs", encoder_last_us),
      KELVO_FIELD("encoderTotalUs", encoder_total_us),
      KELVO_FIELD("finalEncoderLastUs", final_encoder_last_us),
      KELVO_FIELD("finalEncoderTotalUs", final_encoder_total_us),
      KELVO_FIELD("finalDecoderLastUs", final_decoder_last_us),
      KELVO_FIELD("finalDecoderTotalUs", final_decoder_total_us),
      KELVO_FIELD("finalDecoderPrefillLastUs", final_decoder_prefill_last_us),
      KELVO_FIELD("finalDecoderTokenLoopLastUs", final_decoder_token_loop_last_us),
      KELVO_FIELD("draftVerifyCalls", draft_verify_calls),
      KELVO_FIELD("draftProposedComparisons", draft_proposed_comparisons),
      KELVO_FIELD("draftAcceptedComparisons", draft_accepted_comparisons),
      KELVO_FIELD("draftMismatches", draft_mismatches),
      KELVO_FIELD("draftResyncs", draft_resyncs),
      KELVO_FIELD("draftVerifyUs", draft_verify_us),
      KELVO_COMPUTED("draftBailReason", r.decode.draft_bail_reason),
      KELVO_FIELD("decoderLastUs", decoder_last_us),
      KELVO_FIELD("decoderTotalUs", decoder_total_us),
      KELVO_FIELD("decoderPrefillLastUs", decoder_prefill_last_us),
      KELVO_FIELD("decoderPrefillTotalUs", decoder_prefill_total_us),
      KELVO_FIELD("decoderTokenLoopLastUs", decoder_token_loop_last_us),
      KELVO_FIELD("decoderTokenLoopTotalUs", decoder_token_loop_total_us),
      KELVO_COMPUTED("decoderOpProfilingEnabled", switches::decoder_op_profiling_enabled()),
      KELVO_COMPUTED("nativeDecoderEnabled", switches::native_decoder_enabled()),
      KELVO_COMPUTED("nativeDecoderAttentionEnabled", switches::native_decoder_attention_enabled()),
      KELVO_COMPUTED("nativeDecoderLayerStepEnabled", switches::native_decoder_layer_step_enabled()),
      KELVO_COMPUTED("nativeDecoderLogitsEnabled", switches::native_decoder_logits_enabled()),
      KELVO_COMPUTED("nativeDecoderLiveEnabled", switches::native_decoder_live_enabled()),
      KELVO_COMPUTED("nativeDecoderPrebindEnabled", switches::native_decoder_prebind_enabled()),
      KELVO_COMPUTED("nativeDecoderFusedTokenEnabled", switches::native_decoder_fused_token_enabled()),
      KELVO_COMPUTED("nativeDecoderEmbeddingEnabled", switches::native_decoder_embedding_enabled()),
      KELVO_COMPUTED("nativeDecoderMultiTokenEnabled", switches::native_decoder_multi_token_enabled()),
      KELVO_COMPUTED("nativeDecoderChainedMultiTokenEnabled",
                     switches::native_decoder_chained_multi_token_enabled()),
      KELVO_COMPUTED("gpuTokenQ4EmbeddingEnabled", switches::gpu_token_q4_embedding_enabled()),
      KELVO_COMPUTED("gpuPendingTokenCacheEnabled", switches::gpu_pending_token_cache_enabled()),
      KELVO_COMPUTED("nativeDecoderPrewarmEnabled", switches::native_decoder_prewarm_enabled()),
      KELVO_COMPUTED("nativeMetalAvailable", switches::native_metal_available()),
      KELVO_COMPUTED("nativeDecoderPlan", native_plan_object(r.native_plan)),
      KELVO_COMPUTED("decoderLayerEvalInterval", switches::decoder_layer_eval_interval().value_or(0)),
      KELVO_COMPUTED("decoderCacheEvalEachToken", switches::eval_decoder_cache_each_token_enabled()),
      KELVO_COMPUTED("decoderCacheEvalInterval", switches::decoder_cache_eval_interval().value_or(0)),
      KELVO_FIELD("decoderProfiledTokens", decoder_profiled_tokens),
      KELVO_FIELD("decoderEmbeddingLastUs", decoder_embedding_last_us),
      KELVO_FIELD("decoderEmbeddingTotalUs", decoder_embedding_total_us),
      KELVO_FIELD("decoderLayerLastUs", decoder_layer_last_us),
      KELVO_FIELD("decoderLayerTotalUs", decoder_layer_total_us),
      KELVO_FIELD("decoderAttentionLastUs", decoder_attention_last_us),
      KELVO_FIELD("decoderAttentionTotalUs", decoder_attention_total_us),
      KELVO_FIELD("decoderQkvTotalUs", decoder_qkv_total_us),
      KELVO_FIELD("decoderAttentionCoreTotalUs", decoder_attention_core_total_us),
      KELVO_FIELD("decoderWoTotalUs", decoder_wo_total_us),
      KELVO_FIELD("decoderFfnLastUs", decoder_ffn_last_us),
      KELVO_FIELD("decoderFfnTotalUs", decoder_ffn_total_us),
      KELVO_FIELD("decoderFfnGateUpTotalUs", decoder_ffn_gate_up_total_us),
      KELVO_FIELD("decoderFfnDownTotalUs", decoder_ffn_down_total_us),
      KELVO_FIELD("decoderLogitsLastUs", decoder_logits_last_us),
      KELVO_FIELD("decoderLogitsTotalUs", decoder_logits_total_us),
      KELVO_COMPUTED("decoderLayerTotalUsByLayer", u64_list(r.decode.decoder_layer_total_us_by_layer)),
      KELVO_COMPUTED("decoderAttentionTotalUsByLayer",
                     u64_list(r.decode.decoder_attention_total_us_by_layer)),
      KELVO_COMPUTED("decoderQkvTotalUsByLayer", u64_list(r.decode.decoder_qkv_total_us_by_layer)),
      KELVO_COMPUTED("decoderAttentionCoreTotalUsByLayer",
                     u64_list(r.decode.decoder_attention_core_total_us_by_layer)),
      KELVO_COMPUTED("decoderWoTotalUsByLayer", u64_list(r.decode.decoder_wo_total_us_by_layer)),
      KELVO_COMPUTED("decoderFfnTotalUsByLayer", u64_list(r.decode.decoder_ffn_total_us_by_layer)),
      KELVO_COMPUTED("decoderFfnGateUpTotalUsByLayer",
                     u64_list(r.decode.decoder_ffn_gate_up_total_us_by_layer)),
      KELVO_COMPUTED("decoderFfnDownTotalUsByLayer", u64_list(r.decode.decoder_ffn_down_total_us_by_layer)),
      KELVO_COMPUTED("decoderCache", decoder_cache_object(r.decode.decoder_cache)),
      KELVO_COMPUTED("nativeDecoderCache", native_cache_object(r.decode.native_decoder_cache)),
      KELVO_FIELD("decoderCacheHits", decoder_cache_hits),
      KELVO_FIELD("decoderCacheMisses", decoder_cache_misses),
      KELVO_FIELD("decoderCacheResets", decoder_cache_resets),
      KELVO_FIELD("specVerifyCalls", spec_verify_calls),
      KELVO_FIELD("specDraftedTokens", spec_drafted_tokens),
      KELVO_FIELD("specAcceptedTokens", spec_accepted_tokens),
      KELVO_COMPUTED("decoderCacheLastEvent", r.decode.decoder_cache_last_event),
  };
  return fields;
}

#undef KELVO_FIELD
#undef KELVO_COMPUTED

}  // namespace

// Derives its list from the same table as the report, so the keys and fields of the two cannot
// drift apart. Order is kept and computed rows are left out.
const std::vector<RealtimeCounterField>& realtime_counter_fields() {
  // The static is initialized by the lambda once, on first use; later calls return a reference to
  // the same vector, which stays valid for callers to hold.
  static const std::vector<RealtimeCounterField> counters = [] {
    std::vector<RealtimeCounterField> out;
    for (const RealtimeField& f : realtime_fields()) {
      // A null pointer to member tests as false, and that is how computed rows are skipped.
      if (f.counter) out.push_back({f.key, f.counter});
    }
    return out;
  }();
  return counters;
}

namespace {

// One decimal, rounded half to even on the exact binary value (glibc formats exactly).
std::string one_decimal(double value) {
  // Ample for the percentages and mean run lengths formatted here; snprintf would cut a longer
  // text off instead of writing past the end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Appends the whole line; a write interrupted by a signal is repeated, any other failure or a
// write of 0 bytes gives up. Failures are dropped.
void append_line(const std::string& path, const std::string& line) {
  // O_APPEND places each write at the current end of the file, so existing lines are kept even
  // when another process appends too. The file is created if needed, with 0666 reduced by the
  // umask, and O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    // A write may take fewer bytes than asked, so each pass continues from the first byte not yet
    // written.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // This test must precede the next one: an interrupted write also returns a negative value and
    // would otherwise end the loop with part of the line missing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// Builds the full report from the decode state, the switches and MLX's memory counters without
// changing the runtime. Nested objects are filled first and then moved into place. Optional parts
// appear as null or as a "present" flag, so the top-level keys are the same for each call.
Json MlxRealtimeRuntime::debug_stats() const {
  const RuntimeDecodeState& d = decode;
  Json o = Json::object();
  o["backend"] = "darsk";
  o["decodeCalls"] = d.decode_calls;
  o["finalDecodeCalls"] = d.final_decode_calls;
  Json memory = Json::object();
  // These figures come from MLX's allocator and cover the whole process, not this runtime alone.
  // Active memory is held by live arrays, while cache memory has been freed by arrays and kept for
  // reuse.
  memory["activeBytes"] = memory_figure([] { return mlx::core::get_active_memory(); });
  memory["cacheBytes"] = memory_figure([] { return mlx::core::get_cache_memory(); });
  memory["peakBytes"] = memory_figure([] { return mlx::core::get_peak_memory(); });
  o["mlxMemory"] = std::move(memory);
  Json step = Json::object();
  step["attemptedDecode"] = d.attempted_decode;
  step["decodeReady"] = d.decode_ready;
  step["decodeReason"] = d.last_decode_reason;
  step["promptTokensUsed"] = d.prompt_tokens_used;
  // Tells just whether a transcript exists; its recorded length appears further down as
  // lastTranscriptLen.
  step["transcriptEmitted"] = d.last_transcript.has_value();
  step["error"] = optional_text(d.last_step_error);
  o["lastStep"] = std::move(step);
  Json checkpoint = Json::object();
  checkpoint["slicesRun"] = d.checkpoint_slices_run;
  checkpoint["suspends"] = d.checkpoint_suspends;
  checkpoint["encoderUs"] = d.checkpoint_encoder_us;
  checkpoint["decodeUs"] = d.checkpoint_decode_us;
  checkpoint["verifyProposed"] = d.checkpoint_verify_proposed;
  checkpoint["verifyAccepted"] = d.checkpoint_verify_accepted;
  checkpoint["resyncs"] = d.checkpoint_resyncs;
  checkpoint["bailReason"] = d.checkpoint_bail_reason;
  o["checkpoint"] = std::move(checkpoint);
  o["lastGeneratedTokens"] = static_cast<uint64_t>(d.last_generated_token_ids.size());
  o["lastGeneratedTokenIds"] = int_list(d.last_generated_token_ids);
  o["lastDecodeBudget"] = d.last_decode_budget;
  // An empty reason is replaced by "unknown", so the key holds a readable text even when no reason
  // has been recorded. summary_stats applies the same replacement.
  o["lastStopReason"] = d.last_stop_reason.empty() ? std::string("unknown") : d.last_stop_reason;
  o["lastTranscriptLen"] = d.last_transcript_len;
  Json realtime = Json::object();
  for (const RealtimeField& field : realtime_fields()) {
    // Member access binds tighter than .*, so field.counter is fetched first and then applied to
    // d. Computed rows receive the whole runtime because some of them read state outside decode,
    // such as the native plan and the mapped weights.
    realtime[field.key] = field.counter ? Json(d.*field.counter) : field.get(*this);
  }
  o["realtime"] = std::move(realtime);
  o["lastError"] = optional_text(d.last_error);
  // The probe is optional, so the shapes and layer counts appear only when one is stored; the
  // other branch writes null to keep the key in place.
  if (d.greedy_probe) {
    const CachedGreedyDecodeProbe& p = *d.greedy_probe;
    Json last = Json::object();
    last["encoderLayersRan"] = p.encoder_layers_ran;
    last["decoderLayersRan"] = p.decoder_layers_ran;
    last["prefixShape"] = int_list(p.prefix_shape);
    last["finalContextTokens"] = p.final_context_tokens;
    last["cacheLayers"] = p.cache_layers;
    last["finalCacheKShape"] = int_list(p.final_cache_k_shape);
    last["finalCacheVShape"] = int_list(p.final_cache_v_shape);
    last["lastLogitsShape"] = int_list(p.last_logits_shape);
    o["lastDecode"] = std::move(last);
  } else {
    o["lastDecode"] = nullptr;
  }
  return o;
}

// A shorter report for frequent or compact use of the same state: memory, checkpoint, realtime and
// error entries are left out. Several values carry other keys than in debug_stats, for example
// lastDecodeBudget becomes lastForwardDecodeBudget, so a reader of one report cannot assume the
// keys of the other.
Json MlxRealtimeRuntime::summary_stats() const {
  const RuntimeDecodeState& d = decode;
  Json o = Json::object();
  o["decodeCalls"] = d.decode_calls;
  o["finalDecodeCalls"] = d.final_decode_calls;
  o["lastForwardDecodeBudget"] = d.last_decode_budget;
  o["lastForwardGeneratedTokens"] = static_cast<uint64_t>(d.last_generated_token_ids.size());
  const auto& ids = d.last_generated_token_ids;
  // Limits the list to the last 24 ids. With 30 ids the copy starts at index 6; with 10 ids tail
  // is 10 and the copy starts at the beginning, so the iterator never moves before begin(). The
  // full count is still given in lastForwardGeneratedTokens.
  const size_t tail = std::min<size_t>(ids.size(), 24);
  o["lastForwardGeneratedTokenIdsTail"] =
      int_list(std::vector<int32_t>(ids.end() - static_cast<ptrdiff_t>(tail), ids.end()));
  o["lastForwardStopReason"] = d.last_stop_reason.empty() ? std::string("unknown") : d.last_stop_reason;
  Json step = Json::object();
  step["attemptedDecode"] = d.attempted_decode;
  step["decodeReady"] = d.decode_ready;
  step["decodeReason"] = d.last_decode_reason;
  step["promptTokensUsed"] = d.prompt_tokens_used;
  step["transcriptEmitted"] = d.last_transcript.has_value();
  o["lastStep"] = std::move(step);
  return o;
}

// Counts the ids, describes the eight most frequent and the runs of the top one, then writes a
// record to the optional file and a shorter one to the log. For ids 5 7 5 5 7 9 the top text is
// "5x3(50.0%) 7x2(33.3%) 9x1(16.7%)" and the runs text is "id=5 runs=2 mean=1.5 p50=2 p90=2
// max=2".
void MlxRealtimeRuntime::maybe_log_generated_token_histogram(std::span<const int32_t> ids) const {
  // An unset flag counts as off, and the test comes before any counting so that a disabled
  // histogram costs no pass over the ids.
  if (!switches::env_flag_value("KELVO_DARSK_LOG_TOKEN_HISTOGRAM").value_or(false)) return;
  const uint64_t total = ids.size();
  // Counted in id order, then a stable sort by count: equal counts stay smallest id first, so
  // the line repeats from run to run.
  std::map<int32_t, uint64_t> counts;
  for (int32_t id : ids) ++counts[id];
  // A map stays ordered by its key, so the pairs are copied to a vector that can be sorted by
  // count.
  std::vector<std::pair<int32_t, uint64_t>> pairs(counts.begin(), counts.end());
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const uint64_t unique = pairs.size();

  std::string top;
  for (size_t i = 0; i < std::min<size_t>(8, pairs.size()); ++i) {
    if (i > 0) top += ' ';
    // The share is taken of all ids, not of the eight shown, so the printed percentages can add up
    // to less than 100.
    const double share =
        static_cast<double>(pairs[i].second) * 100.0 / static_cast<double>(std::max<uint64_t>(total, 1));
    top += std::to_string(pairs[i].first) + "x" + std::to_string(pairs[i].second) + "(" + one_decimal(share) +
           "%)";
  }

  std::string runs;
  // Without ids there is no top id and the text stays empty. With at least one, the top id occurs
  // somewhere, so lengths has an entry and the divisions and indexing below are valid.
  if (unique > 0) {
    const int32_t top_id = pairs.front().first;
    std::vector<uint64_t> lengths;
    uint64_t current = 0;
    for (int32_t id : ids) {
      // Consecutive equal ids extend the current run, and a different id closes it. The test on
      // current keeps a stretch of other ids from adding runs of length 0.
      if (id == top_id) {
        ++current;
      } else if (current > 0) {
        lengths.push_back(current);
        current = 0;
      }
    }
    // A run that reaches the end of the ids has no following id to close it, so it is added here.
    if (current > 0) lengths.push_back(current);
    // The percentiles and the maximum are read by position, which needs ascending order.
    std::sort(lengths.begin(), lengths.end());
    const size_t n = lengths.size();
    double sum = 0;
    for (uint64_t l : lengths) sum += static_cast<double>(l);
    // Both percentile indices round down and stay below n for any n of at least 1. With 4 runs p50
    // reads index 2, the upper of the two middle values, and with 10 runs p90 reads index 9, the
    // same entry as max.
    runs = "id=" + std::to_string(top_id) + " runs=" + std::to_string(n) +
           " mean=" + one_decimal(sum / static_cast<double>(n)) + " p50=" + std::to_string(lengths[n / 2]) +
           " p90=" + std::to_string(lengths[n * 9 / 10]) + " max=" + std::to_string(lengths[n - 1]);
  }

  // All ids are written, in generation order and without a limit, so this text grows with the
  // length of the decode.
  std::string ids_text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) ids_text += ',';
    ids_text += std::to_string(ids[i]);
  }

  Json line = Json::object();
  line["total"] = total;
  line["unique"] = unique;
  line["top"] = top;
  line["runs"] = runs;
  // The three speculation counters are read from the decode state and are not derived from the ids
  // passed in.
  line["specVerifies"] = decode.spec_verify_calls;
  line["specDrafted"] = decode.spec_drafted_tokens;
  line["specAccepted"] = decode.spec_accepted_tokens;
  line["ids"] = ids_text;
  // The compact JSON takes one line, since line breaks inside strings are escaped in JSON, and the
  // added newline separates it from the next record. Without a configured path this step is
  // skipped and the log entry below is still made.
  if (const std::optional<std::string> path = switches::token_histogram_file()) {
    append_line(*path, kelvo::write_json_compact(line) + "\n");
  }
  // The log entry leaves out the full id list and the speculation counters, which appear in the
  // file record alone.
  kelvo::info("generated token histogram", {{"total_generated", std::to_string(total)},
                                                {"unique_ids", std::to_string(unique)},
                                                {"top_ids", top},
                                                {"top_runs", runs}});
}

}  // namespace mlx_voxtral_realtime::darsk_backend
